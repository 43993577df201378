#include "gnutella/host_catcher_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "ui/model/dialog.h"

namespace qv::gnutella {
namespace {

using Entries = std::vector<std::string>;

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
            (Entries{"203.0.113.5:6346", "gnutella.example.org:6346", "", "203.0.113.5:6346"}));
  ASSERT_TRUE(saveHostCatcher(box.file("gnutella.net"), list));
  EXPECT_EQ(box.read("gnutella.net"), lines);
}

TEST_F(HostCatcherFileTest, LoadAppendsAndMissingFileAddsNothing) {
  list.addItem("already:1");
  loadHostCatcher(box.file("missing.net"), list);
  EXPECT_EQ(list.items(), Entries{"already:1"});
  box.write("gnutella.net", "a:1\nb:2");
  loadHostCatcher(box.file("gnutella.net"), list);
  EXPECT_EQ(list.items(), (Entries{"already:1", "a:1", "b:2"}));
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

// A huge file is read only up to the last line break within the limit, so
// it cannot grow the list without bound and no line comes in cut short.
TEST_F(HostCatcherFileTest, HugeFileIsReadUpToTheLimitInWholeLines) {
  const std::string line = "203.0.113.5:6346\r\n";  // 18 bytes
  const std::size_t lines = kHostCatcherReadLimit / line.size() + 100;
  std::string text;
  text.reserve(lines * line.size());
  for (std::size_t i = 0; i < lines; ++i) text += line;
  box.write("gnutella.net", text);
  loadHostCatcher(box.file("gnutella.net"), list);
  EXPECT_EQ(static_cast<std::size_t>(list.itemCount()), kHostCatcherReadLimit / line.size());
  EXPECT_EQ(list.items().back(), "203.0.113.5:6346");
}

}  // namespace
}  // namespace qv::gnutella
