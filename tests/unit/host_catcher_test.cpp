#include "net/host_catcher.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// The file is read as the network is: only entries that pass the rules,
// each endpoint once in its one spelling; and only such entries are written.
TEST_F(HostCatcherTest, LoadAndSaveKeepOnlyEntriesThatPassTheRules) {
  box.write("gnutella.net",
            "203.0.113.5:6346\r\n"
            "gnutella.example.org:6346\r\n"
            "\r\n"
            "203.0.113.5:6346\r\n"
            "203.0.113.005:6346\r\n"
            "0313.0.113.5:6346\r\n"
            "224.0.0.1:6346\r\n"
            "127.0.0.1:22\r\n"
            "203.0.113.6:0\r\n"
            "198.51.100.7:6347\r\n");
  list.load(box.file("gnutella.net"));
  EXPECT_EQ(list.entries(), (Items{"203.0.113.5:6346", "198.51.100.7:6347"}));

  list.add("gnutella.example.org:6346");  // as the user may name a host
  list.add("169.254.169.254:80");
  ASSERT_TRUE(list.save(box.file("gnutella.net")));
  EXPECT_EQ(box.read("gnutella.net"), "203.0.113.5:6346\r\n198.51.100.7:6347\r\n");
}

TEST_F(HostCatcherTest, LoadAppendsAndMissingFileAddsNothing) {
  list.add("already:1");
  list.load(box.file("missing.net"));
  EXPECT_EQ(list.entries(), Items{"already:1"});
  box.write("gnutella.net", "203.0.113.1:1\n203.0.113.2:2");
  list.load(box.file("gnutella.net"));
  EXPECT_EQ(list.entries(), (Items{"already:1", "203.0.113.1:1", "203.0.113.2:2"}));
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

// "11.a.b.c:6346" for n = a * 65536 + b * 256 + c, distinct for each n.
std::string address(std::size_t n) {
  return "11." + std::to_string(n >> 16 & 0xFF) + "." + std::to_string(n >> 8 & 0xFF) + "." +
         std::to_string(n & 0xFF) + ":6346";
}

// Of a huge file only the last lines within the limit are read, and no line
// comes in cut short; of what is read, the cap keeps the last lines: the
// list ends with the file's last entry.
TEST_F(HostCatcherTest, HugeFileGivesItsLastWholeLinesWithinTheLimit) {
  // 16 characters and CR LF: 18 bytes a line, each line its own address,
  // each octet written with three digits.
  const auto line = [](std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "11.%03zu.%03zu.%03zu:1", n >> 16 & 0xFF, n >> 8 & 0xFF,
                  n & 0xFF);
    return std::string(text);
  };
  const auto entry = [](std::size_t n) {
    return "11." + std::to_string(n >> 16 & 0xFF) + "." + std::to_string(n >> 8 & 0xFF) + "." +
           std::to_string(n & 0xFF) + ":1";
  };
  const std::size_t whole = kHostCatcherReadLimit / 18;  // lines within the limit
  std::string text;
  text.reserve((whole + 100) * 18);
  for (std::size_t i = 0; i < whole + 100; ++i) text += line(i) + "\r\n";
  box.write("gnutella.net", text);
  list.load(box.file("gnutella.net"));
  ASSERT_EQ(list.size(), kHostCatcherCap);
  EXPECT_EQ(list.entries().back(), entry(whole + 99));
  EXPECT_EQ(list.entries().front(), entry(whole + 100 - kHostCatcherCap));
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
  for (int i = 0; i < kHostCatcherCap + extra; ++i) text += address(i) + "\r\n";
  box.write("gnutella.net", text);
  list.add("before:1");
  list.load(box.file("gnutella.net"));
  ASSERT_EQ(list.size(), kHostCatcherCap);
  EXPECT_EQ(list.entries().front(), address(extra));
  EXPECT_EQ(list.entries().back(), address(kHostCatcherCap + extra - 1));
  EXPECT_FALSE(list.contains("before:1"));
  EXPECT_TRUE(list.contains(address(extra)));
  EXPECT_FALSE(list.contains(address(extra - 1)));

  // A short file on a full list pushes out as many top entries as it brings;
  // one endpoint, however often and however spelt, is one entry.
  box.write("gnutella.net", "11.200.0.1:6346\r\n11.200.0.1:6346\r\n11.200.000.001:06346\r\n");
  list.load(box.file("gnutella.net"));
  ASSERT_EQ(list.size(), kHostCatcherCap);
  EXPECT_EQ(list.entries().front(), address(extra + 1));
  EXPECT_EQ(list.entries()[kHostCatcherCap - 2], address(kHostCatcherCap + extra - 1));
  EXPECT_EQ(list.entries().back(), "11.200.0.1:6346");
}

// Hosts the network names pass the rules from where this servent is, and
// enter in their one spelling, once.
TEST_F(HostCatcherTest, NetworkHostsPassTheRulesFromWhereWeAre) {
  const auto at = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
    return platform::Endpoint{platform::addressFromOctets(a, b, c, d), port};
  };
  const HostSource peer = HostSource::peer(at(127, 0, 0, 2, 0).address);
  EXPECT_FALSE(list.offer(at(127, 0, 0, 1, 6346), peer)) << "nothing known: no loopback";
  EXPECT_TRUE(list.offer(at(203, 0, 113, 9, 6346), peer));
  EXPECT_FALSE(list.offer(at(203, 0, 113, 9, 6346), peer)) << "listed already";

  SelfAddress self{at(127, 0, 0, 1, 0).address, 7000};
  list.setSelf([&self] { return self; });
  EXPECT_TRUE(list.offer(at(127, 0, 0, 1, 6346), peer));
  EXPECT_FALSE(list.offer(at(127, 0, 0, 3, 7000), peer)) << "our port on loopback is us";
  self.address = at(192, 168, 1, 5, 0).address;  // the forced address changed
  EXPECT_FALSE(list.offer(at(127, 0, 0, 4, 6346), peer));
  EXPECT_TRUE(list.offer(at(192, 168, 7, 7, 6346), peer));
  EXPECT_FALSE(list.offer(at(10, 0, 0, 7, 6346), peer));
  EXPECT_EQ(list.entries(), (Items{"203.0.113.9:6346", "127.0.0.1:6346", "192.168.7.7:6346"}));
  EXPECT_EQ(list.heldBy(peer), 3);
}

// One source holds at most kHostsPerSource entries: past that its newest
// replace its oldest. A full list gives up the oldest entry of the source
// holding the most, so sources that flood replace their own entries.
TEST_F(HostCatcherTest, EachSourceHoldsAtMostItsShare) {
  const auto endpoint = [](int n) {
    return platform::Endpoint{
        platform::addressFromOctets(203, 0, static_cast<std::uint8_t>(n / 250),
                                    static_cast<std::uint8_t>(1 + n % 250)),
        6346};
  };
  const HostSource flood = HostSource::peer(platform::addressFromOctets(198, 51, 0, 1));
  for (int n = 0; n < 2 * kHostsPerSource; ++n) list.offer(endpoint(n), flood);
  EXPECT_EQ(list.size(), kHostsPerSource);
  EXPECT_EQ(list.entries().front(), platform::formatEndpoint(endpoint(kHostsPerSource)));
  EXPECT_EQ(list.heldBy(HostSource::peer(platform::addressFromOctets(198, 51, 200, 9))),
            kHostsPerSource)
      << "one /16 is one source";

  // Twenty other sources fill the list; then the flood goes on and others
  // come: each time the largest source gives way.
  list.clear();
  int n = 0;
  for (; list.size() < kHostCatcherCap; ++n) {
    list.offer(endpoint(n), HostSource::cache(static_cast<std::size_t>(n % 20)));
  }
  for (int i = 0; i < 3 * kHostsPerSource; ++i, ++n) list.offer(endpoint(n), flood);
  EXPECT_LE(list.heldBy(flood), kHostsPerSource);
  EXPECT_GE(list.heldBy(flood), kHostCatcherCap / 21 - 1);
  for (std::size_t cache = 0; cache < 20; ++cache) {
    EXPECT_GE(list.heldBy(HostSource::cache(cache)), (kHostCatcherCap - kHostsPerSource) / 20 - 1)
        << cache;
  }
  EXPECT_EQ(list.size(), kHostCatcherCap);
}

}  // namespace
}  // namespace qv::net
