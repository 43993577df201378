#include "gnutella/host_catcher_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "ui/model/dialog.h"

namespace qv::gnutella {
namespace {

using Entries = std::vector<std::string>;
using Items = ui::ListItems;

TEST(ParseHostCatcher, PiecesOfTwentyNineWithTheBreakCountingOne) {
  const std::string s28(28, 'a'), s29(29, 'b'), s40 = std::string(29, 'c') + std::string(11, 'd');
  struct Case {
    std::string name, text;
    Entries expected;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"two lines", "1.2.3.4:6346\r\n5.6.7.8:6347\r\n", {"1.2.3.4:6346", "5.6.7.8:6347"}},
      {"lone LF", "a\nb\n", {"a", "b"}},
      {"last line without break", "a\r\nb", {"a", "b"}},
      {"empty lines", "\r\n\na\r\n\r\n", {"", "", "a", ""}},
      {"duplicates kept", "h:1\r\nh:1\r\n", {"h:1", "h:1"}},
      {"28 characters", s28 + "\r\n", {s28}},
      {"28 characters, LF", s28 + "\n", {s28}},
      {"29 characters", s29 + "\r\n", {s29, ""}},
      {"29 characters, no break", s29, {s29}},
      {"40 characters", s40 + "\r\nx\r\n", {std::string(29, 'c'), std::string(11, 'd'), "x"}},
      {"59 characters",
       std::string(59, 'e') + "\n",
       {std::string(29, 'e'), std::string(29, 'e'), "e"}},
      {"lone CR is a character", "a\rb\r\r\n", {"a\rb\r"}},
      {"CR at the end of the file", "a\r", {"a\r"}},
      {"zero byte ends the text", std::string("ab\0cd\r\nef\r\n", 11), {"ab", "ef"}},
      {"zero byte still counts", std::string("\0", 1) + s29 + "\r\n", {"", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHostCatcher(c.text), c.expected) << c.name;
}

TEST(FormatHostCatcher, EachItemThenCrLf) {
  EXPECT_EQ(formatHostCatcher({}), "");
  EXPECT_EQ(formatHostCatcher({"a:1", "", "b:2"}), "a:1\r\n\r\nb:2\r\n");
  EXPECT_EQ(formatHostCatcher({std::string("ab\0cd", 5)}), "ab\r\n");
  const std::string longItem(40, 'z');  // written whole; only reading cuts it
  EXPECT_EQ(formatHostCatcher({longItem}), longItem + "\r\n");
}

class HostCatcherFileTest : public ::testing::Test {
 protected:
  ui::Dialog page{1, "gnutellaNet", "gnutellaNet", 100, 100};
  ui::Control& list = page.add(ui::ControlKind::ListBox, 10, "", ui::Rect{}, 0);
  test::Sandbox box;
};

TEST_F(HostCatcherFileTest, LoadThenSaveWritesTheSameLines) {
  const std::string lines =
      "203.0.113.5:6346\r\n"
      "gnutella.example.org:6346\r\n"
      "\r\n"
      "203.0.113.5:6346\r\n";
  box.write("gnutella.net", lines);
  loadHostCatcher(box.file("gnutella.net"), list);
  EXPECT_EQ(list.items(),
            (Items{"203.0.113.5:6346", "gnutella.example.org:6346", "", "203.0.113.5:6346"}));
  ASSERT_TRUE(saveHostCatcher(box.file("gnutella.net"), list));
  EXPECT_EQ(box.read("gnutella.net"), lines);
}

TEST_F(HostCatcherFileTest, LoadAppendsAndMissingFileAddsNothing) {
  list.addItem("already:1");
  loadHostCatcher(box.file("missing.net"), list);
  EXPECT_EQ(list.items(), Items{"already:1"});
  box.write("gnutella.net", "a:1\nb:2");
  loadHostCatcher(box.file("gnutella.net"), list);
  EXPECT_EQ(list.items(), (Items{"already:1", "a:1", "b:2"}));
  loadHostCatcher(box.path(), list);  // a folder is no host list
  EXPECT_EQ(list.itemCount(), 3);
}

TEST_F(HostCatcherFileTest, EmptyListLeavesAnEmptyFile) {
  box.write("gnutella.net", "old:1\r\n");
  ASSERT_TRUE(saveHostCatcher(box.file("gnutella.net"), list));
  EXPECT_TRUE(box.exists("gnutella.net"));
  EXPECT_EQ(box.read("gnutella.net"), "");
  EXPECT_FALSE(saveHostCatcher(box.file("no/folder/gnutella.net"), list));
}

// A huge file is read only up to the last line break within the limit, and
// no line comes in cut short; of what is read, the cap keeps the last lines.
TEST_F(HostCatcherFileTest, HugeFileIsReadUpToTheLimitInWholeLines) {
  // 16 digits and CR LF: 18 bytes a line, each line its own number.
  const auto line = [](std::size_t n) {
    std::string digits = std::to_string(n);
    return std::string(16 - digits.size(), '0') + digits;
  };
  const std::size_t whole = kHostCatcherReadLimit / 18;  // lines within the limit
  std::string text;
  text.reserve((whole + 100) * 18);
  for (std::size_t i = 0; i < whole + 100; ++i) text += line(i) + "\r\n";
  box.write("gnutella.net", text);
  loadHostCatcher(box.file("gnutella.net"), list);
  ASSERT_EQ(list.itemCount(), kHostCatcherCap);
  EXPECT_EQ(list.items().back(), line(whole - 1));
  EXPECT_EQ(list.items().front(), line(whole - kHostCatcherCap));
}

// "h<n>:6346", distinct for each n.
std::string host(int n) { return "h" + std::to_string(n) + ":6346"; }

// The cap drops the oldest (top) entries; the duplicate check follows every
// removal, whoever made it, so a host that left the list can come back.
TEST_F(HostCatcherFileTest, CatchHostListsEachHostOnceWithinTheCap) {
  for (int i = 0; i < kHostCatcherCap; ++i) ASSERT_TRUE(catchHost(list, host(i)));
  EXPECT_FALSE(catchHost(list, host(0)));
  EXPECT_FALSE(catchHost(list, host(kHostCatcherCap - 1)));
  EXPECT_EQ(list.itemCount(), kHostCatcherCap);

  EXPECT_TRUE(catchHost(list, "new:1"));
  EXPECT_EQ(list.itemCount(), kHostCatcherCap);
  EXPECT_EQ(list.items().front(), host(1));
  EXPECT_EQ(list.items().back(), "new:1");
  EXPECT_TRUE(catchHost(list, host(0))) << "dropped by the cap, so no longer known";
  EXPECT_EQ(list.items().front(), host(2));

  list.deleteItem(1);  // as keep-up takes an entry
  EXPECT_EQ(list.itemCount(), kHostCatcherCap - 1);
  EXPECT_TRUE(catchHost(list, host(3)));
  EXPECT_EQ(list.items().front(), host(2)) << "below the cap nothing is dropped";
  list.clearItems();
  EXPECT_TRUE(catchHost(list, host(2)));
  EXPECT_EQ(list.items(), Items{host(2)});
}

// A file longer than the cap keeps its last entries (the newest, in file
// order); a list that already holds entries gives up its top ones first.
TEST_F(HostCatcherFileTest, LoadKeepsTheFilesLastEntriesWithinTheCap) {
  std::string text;
  const int extra = 25;
  for (int i = 0; i < kHostCatcherCap + extra; ++i) text += host(i) + "\r\n";
  box.write("gnutella.net", text);
  list.addItem("before:1");
  loadHostCatcher(box.file("gnutella.net"), list);
  ASSERT_EQ(list.itemCount(), kHostCatcherCap);
  EXPECT_EQ(list.items().front(), host(extra));
  EXPECT_EQ(list.items().back(), host(kHostCatcherCap + extra - 1));
  EXPECT_FALSE(list.hasItem("before:1"));
  EXPECT_TRUE(list.hasItem(host(extra)));
  EXPECT_FALSE(list.hasItem(host(extra - 1)));

  // A short file on a full list pushes out as many top entries as it brings.
  box.write("gnutella.net", "a:1\r\na:1\r\n");
  loadHostCatcher(box.file("gnutella.net"), list);
  ASSERT_EQ(list.itemCount(), kHostCatcherCap);
  EXPECT_EQ(list.items().front(), host(extra + 2));
  EXPECT_EQ(list.items()[kHostCatcherCap - 2], "a:1") << "repeats in the file load as they are";
  EXPECT_EQ(list.items().back(), "a:1");
}

}  // namespace
}  // namespace qv::gnutella
