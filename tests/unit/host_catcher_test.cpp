#include "net/host_catcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "support/sandbox.h"

namespace qv::net {
namespace {

using Entries = std::vector<std::string>;
using Items = std::vector<std::string>;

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

// Every test's host catcher is mirrored, edit by edit, into a list box as the
// gnutellaNet page mirrors it; at the end the box must read as the list.
class HostCatcherTest : public ::testing::Test, HostCatcher::Observer {
 protected:
  HostCatcherTest() { list.setObserver(this); }
  void TearDown() override {
    EXPECT_EQ(Items(box_.items().begin(), box_.items().end()), list.entries());
  }
  void hostsChanged(const HostEdit& edit) override {
    switch (edit.kind) {
      case HostEdit::Kind::Added:
        EXPECT_EQ(edit.index, box_.itemCount());
        box_.addItem(list.entries().at(static_cast<std::size_t>(edit.index)));
        return;
      case HostEdit::Kind::Removed:
        EXPECT_TRUE(box_.deleteItem(edit.index));
        return;
      case HostEdit::Kind::Cleared:
        box_.clearItems();
        return;
    }
  }

  HostCatcher list;
  test::Sandbox box;

 private:
  dialog::Dialog page_{1, "gnutellaNet", "gnutellaNet", 100, 100};
  dialog::Control& box_ = page_.add(dialog::ControlKind::ListBox, 10, "", dialog::Rect{}, 0);
};

TEST_F(HostCatcherTest, LoadThenSaveWritesTheSameLines) {
  const std::string lines =
      "203.0.113.5:6346\r\n"
      "gnutella.example.org:6346\r\n"
      "\r\n"
      "203.0.113.5:6346\r\n";
  box.write("gnutella.net", lines);
  list.load(box.file("gnutella.net"));
  EXPECT_EQ(list.entries(),
            (Items{"203.0.113.5:6346", "gnutella.example.org:6346", "", "203.0.113.5:6346"}));
  ASSERT_TRUE(list.save(box.file("gnutella.net")));
  EXPECT_EQ(box.read("gnutella.net"), lines);
}

TEST_F(HostCatcherTest, LoadAppendsAndMissingFileAddsNothing) {
  list.add("already:1");
  list.load(box.file("missing.net"));
  EXPECT_EQ(list.entries(), Items{"already:1"});
  box.write("gnutella.net", "a:1\nb:2");
  list.load(box.file("gnutella.net"));
  EXPECT_EQ(list.entries(), (Items{"already:1", "a:1", "b:2"}));
  list.load(box.path());  // a folder is no host list
  EXPECT_EQ(list.size(), 3);
}

TEST_F(HostCatcherTest, EmptyListLeavesAnEmptyFile) {
  box.write("gnutella.net", "old:1\r\n");
  ASSERT_TRUE(list.save(box.file("gnutella.net")));
  EXPECT_TRUE(box.exists("gnutella.net"));
  EXPECT_EQ(box.read("gnutella.net"), "");
  EXPECT_FALSE(list.save(box.file("no/folder/gnutella.net")));
}

// A huge file is read only up to the last line break within the limit, and
// no line comes in cut short; of what is read, the cap keeps the last lines.
TEST_F(HostCatcherTest, HugeFileIsReadUpToTheLimitInWholeLines) {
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
  list.load(box.file("gnutella.net"));
  ASSERT_EQ(list.size(), kHostCatcherCap);
  EXPECT_EQ(list.entries().back(), line(whole - 1));
  EXPECT_EQ(list.entries().front(), line(whole - kHostCatcherCap));
}

// "h<n>:6346", distinct for each n.
std::string host(int n) { return "h" + std::to_string(n) + ":6346"; }

// The cap drops the oldest (top) entries; the duplicate check follows every
// removal, whoever made it, so a host that left the list can come back.
TEST_F(HostCatcherTest, CatchHostListsEachHostOnceWithinTheCap) {
  for (int i = 0; i < kHostCatcherCap; ++i) ASSERT_TRUE(list.offer(host(i)));
  EXPECT_FALSE(list.offer(host(0)));
  EXPECT_FALSE(list.offer(host(kHostCatcherCap - 1)));
  EXPECT_EQ(list.size(), kHostCatcherCap);

  EXPECT_TRUE(list.offer("new:1"));
  EXPECT_EQ(list.size(), kHostCatcherCap);
  EXPECT_EQ(list.entries().front(), host(1));
  EXPECT_EQ(list.entries().back(), "new:1");
  EXPECT_TRUE(list.offer(host(0))) << "dropped by the cap, so no longer known";
  EXPECT_EQ(list.entries().front(), host(2));

  list.remove(1);  // as the user takes an entry
  EXPECT_EQ(list.size(), kHostCatcherCap - 1);
  EXPECT_TRUE(list.offer(host(3)));
  EXPECT_EQ(list.entries().front(), host(2)) << "below the cap nothing is dropped";
  list.clear();
  EXPECT_TRUE(list.offer(host(2)));
  EXPECT_EQ(list.entries(), Items{host(2)});
}

// A file longer than the cap keeps its last entries (the newest, in file
// order); a list that already holds entries gives up its top ones first.
TEST_F(HostCatcherTest, LoadKeepsTheFilesLastEntriesWithinTheCap) {
  std::string text;
  const int extra = 25;
  for (int i = 0; i < kHostCatcherCap + extra; ++i) text += host(i) + "\r\n";
  box.write("gnutella.net", text);
  list.add("before:1");
  list.load(box.file("gnutella.net"));
  ASSERT_EQ(list.size(), kHostCatcherCap);
  EXPECT_EQ(list.entries().front(), host(extra));
  EXPECT_EQ(list.entries().back(), host(kHostCatcherCap + extra - 1));
  EXPECT_FALSE(list.contains("before:1"));
  EXPECT_TRUE(list.contains(host(extra)));
  EXPECT_FALSE(list.contains(host(extra - 1)));

  // A short file on a full list pushes out as many top entries as it brings.
  box.write("gnutella.net", "a:1\r\na:1\r\n");
  list.load(box.file("gnutella.net"));
  ASSERT_EQ(list.size(), kHostCatcherCap);
  EXPECT_EQ(list.entries().front(), host(extra + 2));
  EXPECT_EQ(list.entries()[kHostCatcherCap - 2], "a:1") << "repeats in the file load as they are";
  EXPECT_EQ(list.entries().back(), "a:1");
}

}  // namespace
}  // namespace qv::net
