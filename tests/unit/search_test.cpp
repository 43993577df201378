// The user's search: the query's bytes and where it goes, hits unpacked into
// result rows, sorting, and the Search page's download and stream commands.
// Links are socket pairs adopted by the servent; what a link "receives" is
// fed to the link layer as one read.
#include "gnutella/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/servent.h"
#include "dialog/ids.h"
#include "gnutella/route_table.h"
#include "node/settings.h"
#include "pages/search_page.h"
#include "support/fake_links.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using dialog::Notify;
using gnutella::SearchResult;
using test::HitResult;

// The host every built hit names; records are checked against it, and the stream addresses below
// print it as 10.1.2.3.
constexpr std::uint32_t kHost = platform::addressFromOctets(10, 1, 2, 3);

// "Stream selected files" hands its addresses here.
struct FakePlayer final : pages::MediaPlayer {
  // Records each address in call order, so the streaming test can check both which rows were
  // opened and that they went top down.
  void open(const std::string& uri) override { opened.push_back(uri); }
  std::vector<std::string> opened;
};

class SearchTest : public ::testing::Test {
 protected:
  // The harness's own pages are released before the replacement is built on the same dialogs, and
  // the servent is started only once the replacement is in place, so every Search page command
  // here reaches this fixture's player.
  SearchTest() {
    s.pages.reset();  // pages that stream to the fake player instead
    s.pages = std::make_unique<pages::Pages>(*s, s.dialogs(), &player);
    s->start();
  }

  using Link = test::PairLink;
  // A link is adopted already handshaken unless told otherwise; a link still in its handshake lets
  // the tests show that queries skip it.
  Link addLink(bool handshaken = true) { return test::adoptPairLink(loop, *s, handshaken); }
  std::string sent(const Link& l) { return test::sentOn(loop, l); }
  void receive(const Link& l, const std::string& bytes) { test::receiveOn(*s, l, bytes); }

  dialog::Dialog& page() { return s.dialogs().search; }
  dialog::Control& results() { return *page().findByName(ids::search::kResultList); }
  std::string status() { return page().at(ids::search::kStatus).text(); }
  // Sets both fields, then presses Enter in the query box, which is what starts the search; the
  // minimum speed stays text here and is read by the page.
  void search(const std::string& text, const std::string& minSpeed = "0") {
    page().at(ids::search::kQuery).setText(text);
    page().at(ids::search::kMinSpeed).setText(minSpeed);
    page().notify(page().at(ids::search::kQuery), Notify::EnterReleased);
  }
  // Builds a whole hit message, header included, from kHost port 6346 that ends in the servent id
  // testId(99); the speed defaults to 56, which the row checks expect in the Speed column.
  std::string hit(const platform::Guid& id, const std::vector<HitResult>& files,
                  std::uint32_t speed = 56) {
    return test::makeQueryHit(id, 5, 0, kHost, 6346, speed, files, test::testId(99)).bytes();
  }
  // Column `c` of every row, top first.
  std::vector<std::string> column(int c) {
    std::vector<std::string> out;
    // Reads through the list control, so the order is the one shown after any sort.
    for (int row = 0; row < results().rowCount(); ++row) out.push_back(results().cell(row, c));
    return out;
  }
  // Sends the click as a page notification carrying the column number, the same path a user's
  // click on the header takes.
  void clickHeader(int c) { page().notify(results(), Notify::ColumnClicked, c); }

  platform::EventLoop loop;
  FakePlayer player;
  // myttl2=6 is why the queries these tests expect carry a TTL of 6; declared after loop and
  // player, so both exist when the harness is built, since members are initialised in declaration
  // order.
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\nmyttl2=6\n"};
};

// Worked size: a 23-byte header, then a 10-byte payload of two field bytes, the seven letters of
// beatles and a closing zero, gives 33; the header ends at index 22, so q[23] and q[24] are the
// field, 56 then 0.
TEST(SearchFormat, TheQueryForBeatlesWithMinimumSpeed56) {
  const platform::Guid id = test::testId(7);
  const std::vector<std::uint8_t> q = gnutella::makeQuery(id, 6, gnutella::speedField(56), "beatles");
  const std::string want = test::makeQuery(id, 6, 0, "beatles", 56).bytes();
  ASSERT_EQ(q.size(), 33u);
  EXPECT_EQ(std::string(q.begin(), q.end()), want);
  EXPECT_EQ(q[19], 10) << "payload length";
  EXPECT_EQ(q[23], 56);
  EXPECT_EQ(q[24], 0);
  EXPECT_EQ(q.back(), 0);
}

// Read most significant byte first, bit 15 makes the field flags; without it
// the field is the classic little-endian minimum speed.
TEST(SearchFormat, TheFieldBeforeTheTextIsFlagsOrASpeed) {
  // flagsField sets bit 15 on top of its argument and writes high byte first: 0x4000 | 10 becomes
  // 0xC00A, stored as C0 0A; speedField writes the low byte first.
  EXPECT_EQ(gnutella::flagsField(0), (gnutella::QueryField{0x80, 0x00}));
  EXPECT_EQ(gnutella::flagsField(0x4000 | 10), (gnutella::QueryField{0xC0, 0x0A}));
  EXPECT_EQ(gnutella::speedField(56), (gnutella::QueryField{56, 0}));
  // The expected maxHits of the flagged cases agree with the low nine bits of the flags: 0x81FF
  // gives 511, 0xC00A gives 10 and 0xFE05 gives 5; unflagged fields read low byte first, so 38 00
  // is 56 and 7F FF is 0xFF7F.
  const struct {
    std::vector<std::uint8_t> bytes;
    bool flagged;
    std::uint16_t flags;
    std::uint32_t minSpeed, maxHits;
  } cases[] = {
      {{0x80, 0x00}, true, 0x8000, 0, 0},
      {{0xC0, 0x0A}, true, 0xC00A, 0, 10},
      {{0x81, 0xFF}, true, 0x81FF, 0, 511},
      {{0xFE, 0x05}, true, 0xFE05, 0, 5},
      {{0x38, 0x00}, false, 0, 56, 0},
      {{0x00, 0x80}, false, 0, 32768, 0},  // a classic speed with its high byte set
      {{0x7F, 0xFF}, false, 0, 0xFF7F, 0},
      {{0x80}, false, 0, 0, 0},  // too short to hold the field
  };
  for (const auto& c : cases) {
    const gnutella::QueryHead head = gnutella::readQueryHead(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(head.flagged, c.flagged) << int(c.bytes[0]);
    EXPECT_EQ(head.flags, c.flags) << int(c.bytes[0]);
    EXPECT_EQ(head.minSpeed, c.minSpeed) << int(c.bytes[0]);
    EXPECT_EQ(head.maxHits(), c.maxHits) << int(c.bytes[0]);
  }
}

TEST(SearchFormat, HitPayloadsYieldOnlyTheirWholeResults) {
  // head is 11 bytes and its first byte is the result count, 2; the "count says fewer" case puts 1
  // there to show the count caps how many results are read even when more whole ones follow.
  const std::string head = std::string("\x02\xBA\x18\x0A\x01\x02\x03\x38\x00\x00\x00", 11);
  // Each result is 8 bytes, which give index 1 and size 16 for a as the checks below expect, then
  // the name and two zeros, 15 bytes for a.mp3; b cut to 12 leaves its name unfinished, to 13
  // drops its zero, and to 14 keeps one zero, which is enough.
  const std::string a =
      std::string("\x01\x00\x00\x00\x10\x00\x00\x00", 8) + "a.mp3" + std::string(2, '\0');
  const std::string b =
      std::string("\x02\x00\x00\x00\x20\x00\x00\x00", 8) + "b.mp3" + std::string(2, '\0');
  // A name over the limit is cut to 259 characters rather than dropped, so its result is still
  // read.
  const std::string longName(300, 'n');
  const struct Case {
    const char* what;
    std::string payload;
    std::vector<std::string> names;
  } cases[] = {
      {"two whole results", head + a + b, {"a.mp3", "b.mp3"}},
      {"the second runs past the end", head + a + b.substr(0, 12), {"a.mp3"}},
      {"a name without its zero byte", head + a + b.substr(0, 13), {"a.mp3"}},
      {"the last name's zero is the last byte", head + a + b.substr(0, 14), {"a.mp3", "b.mp3"}},
      {"shorter than its head", head.substr(0, 10), {}},
      {"the count says fewer", std::string("\x01", 1) + head.substr(1) + a + b, {"a.mp3"}},
      {"a 300-character name",
       std::string("\x01", 1) + head.substr(1) + a.substr(0, 8) + longName + std::string(2, '\0'),
       {longName.substr(0, 259)}},
  };
  for (const Case& c : cases) {
    const auto results = gnutella::readQueryHit(
        reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size());
    std::vector<std::string> names;
    for (const SearchResult& r : results) names.push_back(r.fileName);
    EXPECT_EQ(names, c.names) << c.what;
    // The host fields come from the shared head, so they are checked on the first result only, and
    // only when one was read.
    if (!results.empty()) {
      EXPECT_EQ(results[0].hostAddress, kHost) << c.what;
      EXPECT_EQ(results[0].hostPort, 6330) << c.what;
      EXPECT_EQ(results[0].hostSpeed, 56u) << c.what;
      EXPECT_EQ(results[0].fileIndex, 1u) << c.what;
      EXPECT_EQ(results[0].fileSize, 16u) << c.what;
    }
  }
}

TEST_F(SearchTest, TheQueryGoesOnEveryHandshakenLinkAfterTheListIsCleared) {
  // A leftover row and status text let the test show that a search clears the list but leaves the
  // status alone when there is no link to send on.
  results().insertRow(0, 0, {"old", "1", "1"});
  page().at(ids::search::kStatus).setText("kept");
  search("beatles");
  EXPECT_EQ(results().rowCount(), 0);
  EXPECT_EQ(status(), "kept") << "no link: nothing sent, the status stays";

  // Two handshaken links and one still in its handshake; the query must reach exactly the first
  // two.
  const Link a = addLink(true), b = addLink(true), pending = addLink(false);
  results().insertRow(0, 0, {"old", "1", "1"});
  search("beatles", "56");
  EXPECT_EQ(results().rowCount(), 0);
  EXPECT_EQ(status(), "Searching...");
  // The expected bytes use the id this search just chose, TTL 6 from the fixture's myttl2, and
  // minimum speed 56.
  const std::string want = test::makeQuery(s->search().ourQueryId(), 6, 0, "beatles", 56).bytes();
  EXPECT_EQ(sent(a), want);
  EXPECT_EQ(sent(b), want);
  EXPECT_EQ(sent(pending), "") << "a link in its handshake gets nothing";
  // The slot's sentCount shows the query was counted as one send on that link, not only written to
  // its socket.
  EXPECT_EQ(s->links().connections().slotFor(a.ours)->sentCount, 1u);

  // A copy of our own query coming back over another link is a duplicate.
  const int searches = s->counters().localSearches;
  receive(b, want);
  EXPECT_EQ(s->counters().localSearches, searches);
}

TEST_F(SearchTest, HitsForTheCurrentSearchBecomeRowsOnTop) {
  const Link link = addLink(true);
  // Before any search the id is one nobody matches: an all-zero hit is no answer.
  receive(link, hit(platform::Guid{}, {{1, 10, "zero.mp3"}}));
  EXPECT_EQ(results().rowCount(), 0);

  // The search takes a new id; only hits that carry it become rows from here on.
  search("song");
  const platform::Guid first = s->search().ourQueryId();
  receive(link, hit(first, {{1, 100, "one.mp3"}, {2, 200, "two.mp3"}, {3, 300, "three.mp3"}}));
  EXPECT_EQ(results().rowCount(), 3);
  // The status counts results, not hits: three results in one hit give 3, and a further one-result
  // hit brings it to 4.
  EXPECT_EQ(status(), "3 item(s) found...");
  receive(link, hit(first, {{1, 100, "one.mp3"}}));
  EXPECT_EQ(status(), "4 item(s) found...") << "a second hit counts on";
  const std::vector<std::string> names = column(0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "one.mp3"), 2)
      << "the same file twice gives two rows";

  // Rows keep their records through any order: row data k is record k.
  for (const dialog::ListRow& row : results().rows()) {
    const SearchResult* r = s->search().result(row.data);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(row.texts,
              (std::vector<std::string>{r->fileName, std::to_string(r->fileSize), "56"}));
    EXPECT_EQ(r->hostAddress, kHost);
    EXPECT_EQ(r->hostPort, 6346);
  }

  // The new search takes a new id and clears the list, so the late hit for the old id has nothing
  // to join.
  search("other");
  receive(link, hit(first, {{9, 9, "late.mp3"}}));
  EXPECT_EQ(results().rowCount(), 0) << "a hit for the previous search adds nothing";
}

// A flagged query asks for no speed: the minimum speed is kept on our side.
// What a hit's trailer says of its servent stays with each of its results.
TEST_F(SearchTest, SlowerHostsThanTheMinimumAreLeftOutAndTrailersKept) {
  const Link link = addLink(true);
  // With a minimum of 56, a host of 28 is left out and one of exactly 56 is kept, so the test is
  // "at least".
  search("song", "56");
  const platform::Guid id = s->search().ourQueryId();
  receive(link, hit(id, {{1, 100, "slow.mp3"}}, 28));
  // This hit carries a trailer after its results; the hits before and after it have none.
  receive(link, test::makeQueryHit(id, 5, 0, kHost, 6346, 56, {{2, 200, "fast.mp3"}},
                                   test::testId(99), std::string("LIME\x02\x1C\x19", 7))
                    .bytes());
  receive(link, hit(id, {{3, 300, "classic.mp3"}}, 100));
  // slow.mp3, from the host of speed 28, has no row at all.
  EXPECT_EQ(column(0), (std::vector<std::string>{"classic.mp3", "fast.mp3"}));
  ASSERT_EQ(s->search().resultCount(), 2u);
  // Records keep arrival order: key 0 is fast.mp3, the first one kept, and key 1 is classic.mp3.
  const SearchResult* fast = s->search().result(0);
  ASSERT_TRUE(fast->trailer.has_value());
  EXPECT_EQ(fast->trailer->vendor, "LIME");
  EXPECT_EQ(fast->trailer->push, false);
  EXPECT_EQ(fast->trailer->busy, false);
  EXPECT_EQ(fast->trailer->uploaded, true);
  EXPECT_FALSE(s->search().result(1)->trailer.has_value()) << "a lone zero is no trailer";
}

TEST_F(SearchTest, TheResultTableHoldsAtMost4096) {
  // kResultCount + 1 records are offered; the last is refused, so the top row is key 4095, the
  // 4096th record.
  for (std::uint32_t i = 0; i < gnutella::kResultCount + 1; ++i) {
    s->search().addSearchResult(SearchResult{kHost, 1, "f", i, i, 1});
  }
  EXPECT_EQ(s->search().resultCount(), 4096u);
  EXPECT_EQ(results().rowCount(), 4096);
  EXPECT_EQ(status(), "4096 item(s) found...");
  EXPECT_EQ(results().rows().front().data, 4095) << "the newest row is on top";
}

TEST(CompareResults, ByNameSizeAndSpeed) {
  // Only name, size and speed are set; the column argument picks which one is compared.
  const auto r = [](std::string name, std::uint32_t size, std::uint32_t speed) {
    return SearchResult{0, 0, std::move(name), 0, size, speed};
  };
  const struct Case {
    SearchResult a, b;
    int column;
    int sign;
  } cases[] = {
      {r("_x", 0, 0), r("Zz", 0, 0), 0, -1},  // 95 below the folded 'z' (122)
      {r("ABC", 0, 0), r("abc", 0, 0), 0, 0},
      {r("ab", 0, 0), r("abc", 0, 0), 0, -1},  // the name that ends first
      {r("\xE9", 0, 0), r("z", 0, 0), 0, 1},   // bytes compare unsigned
      {r("a", 5, 0), r("a", 3000000000u, 0), 1, -1},
      {r("a", 0, 3000000000u), r("a", 0, 5), 2, 1},
      {r("a", 1, 1), r("b", 2, 2), 3, 0},
  };
  // Only the sign is checked; column 3 compares nothing and gives 0 even for different records,
  // and sizes and speeds compare unsigned, so 3000000000 stays above 5.
  for (const Case& c : cases) {
    const int got = pages::compareResults(c.a, c.b, c.column);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a.fileName << " / " << c.b.fileName;
  }
}

TEST_F(SearchTest, HeaderClicksSortAndAReadThatAddsRowsKeepsTheRule) {
  const Link link = addLink(true);
  search("x");
  const platform::Guid id = s->search().ourQueryId();
  // The size 3000000000 makes the Size sort compare unsigned; the next hit's host speed of 3 gives
  // the Speed sort a distinct lowest value.
  receive(link, hit(id, {{1, 5, "b"}, {2, 3000000000u, "_x"}, {3, 40, "Zz"}}, 10));
  receive(link, hit(id, {{4, 7, "a"}}, 3));
  // The header shows the rule the rows are sorted by: File, A to Z, at first.
  EXPECT_EQ(results().sortIndicator(), (dialog::SortIndicator{0, true}));
  const struct Step {
    int header;
    int column;
    std::vector<std::string> order;
    bool ascending;
  } steps[] = {
      {0, 0, {"Zz", "b", "a", "_x"}, false},          // the first click on File: Z to A
      {1, 1, {"5", "7", "40", "3000000000"}, true},   // Size: small to large
      {1, 1, {"3000000000", "40", "7", "5"}, false},  // again: large to small
      {2, 2, {"3", "10", "10", "10"}, true},          // Speed: small to large
  };
  // Clicking the column already in use reverses it, and a new column starts ascending; the first
  // click on File therefore gives Z to A, since File ascending is already the rule.
  for (const Step& step : steps) {
    clickHeader(step.header);
    EXPECT_EQ(column(step.column), step.order) << "header " << step.header;
    EXPECT_EQ(results().sortIndicator(), (dialog::SortIndicator{step.header, step.ascending}))
        << "header " << step.header;
  }
  // Coming from Speed, one click on Size starts it ascending again.
  clickHeader(1);  // Size, ascending
  receive(link, hit(id, {{5, 6, "six"}, {6, 1, "one"}}));
  EXPECT_EQ(column(1), (std::vector<std::string>{"1", "5", "6", "7", "40", "3000000000"}))
      << "the read that added rows sorted them by the current rule";
}

TEST_F(SearchTest, StreamingHandsEachSelectedRowsAddressToThePlayerTopDown) {
  s->search().addSearchResult({kHost, 6346, "song.mp3", 17, 1, 1});
  s->search().addSearchResult({kHost, 6347, "a b#?%.mp3", 3, 1, 1});
  s->search().addSearchResult({kHost, 6348, "none.mp3", 4, 1, 1});
  // Nothing is selected yet, so the click must open nothing.
  page().notify(page().at(ids::search::kStream), Notify::Clicked);
  EXPECT_TRUE(player.opened.empty()) << "nothing selected";
  // The three records were added outside any read with the newest on top, so row 0 is record 2,
  // none.mp3, which stays unselected.
  results().setRowSelected(1, true);  // record 1
  results().setRowSelected(2, true);  // record 0
  page().notify(page().at(ids::search::kStream), Notify::Clicked);
  EXPECT_EQ(player.opened,
            (std::vector<std::string>{"http://10.1.2.3:6347/get/3/a%20b%23%3F%25.mp3",
                                      "http://10.1.2.3:6346/get/17/song.mp3"}));
}

TEST_F(SearchTest, DoubleClickDownloadsShowsTheDownloadsPageAndSortsByItsColumn) {
  s->search().addSearchResult({kHost, 1, "b.mp3", 1, 20, 1});
  s->search().addSearchResult({kHost, 1, "a.mp3", 2, 10, 1});
  const int row = 1;  // b.mp3, record 0
  results().clearRowSelection();
  results().setRowSelected(row, true);
  // The activated column, 1, is the Size column the list is then sorted by, ascending.
  page().notify(results(), Notify::RowActivated, row, 1);
  // Activation queues the selected record and switches to the Downloads page, whose list then
  // holds its name and size.
  EXPECT_EQ(s.pages->currentPage(), &s.dialogs().downloads);
  const dialog::Control& downloads =
      *s.dialogs().downloads.findByName(ids::downloads::kDownloadList);
  ASSERT_EQ(downloads.rowCount(), 1);
  EXPECT_EQ(downloads.cell(0, 0), "b.mp3");
  EXPECT_EQ(downloads.cell(0, 1), "20");
  EXPECT_EQ(column(1), (std::vector<std::string>{"10", "20"})) << "sorted by Size, ascending";

  // "Download selected files" with nothing selected changes nothing.
  s.dialogs().main.at(ids::main::kPageList).setSelectedItem(3);
  s.dialogs().main.notify(s.dialogs().main.at(ids::main::kPageList), Notify::SelectionChanged);
  results().clearRowSelection();
  // With no row selected the command adds no download and switches no page.
  page().notify(page().at(ids::search::kDownload), Notify::Clicked);
  EXPECT_EQ(s.pages->currentPage(), &s.dialogs().search);
  EXPECT_EQ(downloads.rowCount(), 1);
}

// The search built on its own, over fake links and a route table: what it
// sends, what it records, and what its observer hears, in order.
class SearchAloneTest : public ::testing::Test, gnutella::SearchObserver {
 protected:
  SearchAloneTest() {
    // myttl2 4 sets the TTL of the queries; socket 11 takes the classic form and socket 12 the
    // flagged form, as the first test's checks show.
    settings.myttl2 = 4;
    links.links = {{11, false}, {12, true}};
    search.setObserver(this);
  }

  // Each state becomes one word; Found also carries its count.
  void statusChanged(const gnutella::SearchStatus& status) override {
    switch (status.state) {
      case gnutella::SearchStatus::State::Idle:
        heard.push_back("idle");
        return;
      case gnutella::SearchStatus::State::Searching:
        heard.push_back("searching");
        return;
      case gnutella::SearchStatus::State::Found:
        heard.push_back("found " + std::to_string(status.found));
        return;
    }
  }
  void resultAdded(std::int64_t key) override {
    // Looks the record up by the key just given, so each entry also shows the record exists by the
    // time the observer hears of it.
    heard.push_back("added " + std::to_string(key) + " " + search.result(key)->fileName);
  }
  void resultsCleared() override { heard.push_back("cleared"); }
  void resultsAdded() override { heard.push_back("end of read"); }

  // A hit for `id` from a host of `speed`, as the dispatcher hands it over.
  void hit(const platform::Guid& id, std::uint32_t speed, const std::vector<HitResult>& files) {
    // Splits off the message header and passes its parsed form with the payload, as the dispatcher
    // does; no link is named here.
    const std::string bytes =
        test::makeQueryHit(id, 5, 0, kHost, 6346, speed, files, test::testId(99)).bytes();
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
    search.handleQueryHit(gnutella::readHeader(raw), raw + gnutella::kHeaderSize,
                          bytes.size() - gnutella::kHeaderSize);
  }

  // Declared before search so they exist when search is built from them.
  node::Settings settings;
  test::FakeLinks links;
  gnutella::RouteTable routes;
  gnutella::Search search{links, routes, settings};
  std::vector<std::string> heard;
};

TEST_F(SearchAloneTest, TheQueryGoesOnEachLinkInItsFormAndIsRecordedAsOurs) {
  search.start();
  const platform::Guid before = search.ourQueryId();
  search.queryAll("jazz", 56);
  const platform::Guid id = search.ourQueryId();
  // Each queryAll takes a fresh id, different from the one in place after start().
  EXPECT_NE(id, before);

  ASSERT_EQ(links.sent.size(), 2u);
  EXPECT_EQ(links.sent[0].socket, 11);
  EXPECT_EQ(links.sent[0].bytes, test::makeQuery(id, 4, 0, "jazz", 56).bytes()) << "0.4: speed";
  EXPECT_EQ(links.sent[1].socket, 12);
  EXPECT_EQ(links.sent[1].bytes, test::makeQuery(id, 4, 0, "jazz", test::queryFlags(0)).bytes())
      << "0.6: flags";
  // One query per link, in the order the links are listed, each sent as a request.
  for (const auto& sent : links.sent) EXPECT_EQ(sent.what, net::SendClass::Request);
  // The route table marks the id as our own whatever the socket callback says.
  EXPECT_TRUE(routes.replyRoute(id, [](platform::Socket) { return true; }).own);
  EXPECT_EQ(heard, (std::vector<std::string>{"searching", "searching"}));

  // A query no link took is still ours: a copy coming back is a duplicate.
  links.full = true;
  // With links.full set no link takes the query, yet the id is still recorded.
  links.sent.clear();
  search.queryAll("blues", 0);
  EXPECT_TRUE(links.sent.empty());
  EXPECT_TRUE(routes.replyRoute(search.ourQueryId(), [](platform::Socket) { return true; }).own);
}

TEST_F(SearchAloneTest, HitsBecomeRecordsTheObserverHearsOfInOrder) {
  search.queryAll("song", 50);
  const platform::Guid id = search.ourQueryId();
  heard.clear();

  // 64 is above the minimum of 50, 49 is below it and dropped, and a hit for another id is
  // ignored.
  hit(id, 64, {{1, 100, "one.mp3"}, {2, 200, "two.mp3"}});
  hit(id, 49, {{3, 300, "slow.mp3"}});
  hit(test::testId(5), 64, {{4, 400, "other.mp3"}});
  search.endOfRead();
  search.endOfRead();  // a read that added nothing says nothing
  // Each record is announced with its key and name and followed by the new count; the read ends
  // with a single "end of read".
  EXPECT_EQ(heard, (std::vector<std::string>{"added 0 one.mp3", "found 1", "added 1 two.mp3",
                                             "found 2", "end of read"}));
  ASSERT_EQ(search.resultCount(), 2u);
  EXPECT_EQ(search.result(1)->fileSize, 200u);
  // The keys are 0 and 1; key 2 has no record and gives nullptr.
  EXPECT_EQ(search.result(2), nullptr);
  EXPECT_EQ(search.status(), (gnutella::SearchStatus{gnutella::SearchStatus::State::Found, 2}));

  heard.clear();
  search.clearResults();
  EXPECT_EQ(heard, std::vector<std::string>{"cleared"}) << "the status stays";
  EXPECT_EQ(search.resultCount(), 0u);
  EXPECT_EQ(search.status().found, 2u);
}

// Firewalled, our query says so where it can: in the flags of the 0.6
// form; the classic form has no room for it and keeps the minimum speed.
TEST_F(SearchAloneTest, AFirewalledSearchSetsTheFlagOnlyInTheFlaggedForm) {
  bool firewalled = true;
  // The callback is asked at each query, so flipping the captured bool changes the next query
  // without setting the callback again.
  search.setFirewalled([&] { return firewalled; });
  search.queryAll("jazz", 56);
  ASSERT_EQ(links.sent.size(), 2u);
  EXPECT_EQ(links.sent[0].bytes, test::makeQuery(search.ourQueryId(), 4, 0, "jazz", 56).bytes());
  // Firewalled, the flags form carries 0x4000; the classic form on socket 11 is unchanged, still
  // with speed 56.
  EXPECT_EQ(links.sent[1].bytes,
            test::makeQuery(search.ourQueryId(), 4, 0, "jazz", test::queryFlags(0x4000)).bytes());

  firewalled = false;
  links.sent.clear();
  search.queryAll("jazz", 56);
  ASSERT_EQ(links.sent.size(), 2u);
  // Only the flags form is checked again, now with no flag set.
  EXPECT_EQ(links.sent[1].bytes,
            test::makeQuery(search.ourQueryId(), 4, 0, "jazz", test::queryFlags(0)).bytes());
}

// A result remembers whose it is (the id that ends the hit) and the link
// the hit came in on: a push for it needs both.
TEST_F(SearchAloneTest, AResultKeepsItsServentIdAndLink) {
  search.queryAll("song", 0);
  const std::string bytes = test::makeQueryHit(search.ourQueryId(), 5, 0, kHost, 6346, 64,
                                               {{1, 100, "one.mp3"}}, test::testId(99))
                                .bytes();
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The last argument is the link the hit came in on, 12; it is stored in the record next to the
  // servent id testId(99) that closes the hit.
  search.handleQueryHit(gnutella::readHeader(raw), raw + gnutella::kHeaderSize,
                        bytes.size() - gnutella::kHeaderSize, 12);
  ASSERT_EQ(search.resultCount(), 1u);
  EXPECT_EQ(search.result(0)->servent, test::testId(99));
  EXPECT_EQ(search.result(0)->link, 12);
}

TEST(SearchStatusText, EachStateAsTheStatusLineShowsIt) {
  using State = gnutella::SearchStatus::State;
  const struct {
    gnutella::SearchStatus status;
    std::optional<std::string> text;
  } cases[] = {
      {{State::Idle, 0}, std::nullopt},
      {{State::Searching, 0}, "Searching..."},
      {{State::Searching, 7}, "Searching..."},
      {{State::Found, 1}, "1 item(s) found..."},
      {{State::Found, 4096}, "4096 item(s) found..."},
  };
  // Idle has no text; Searching shows the same text whatever its count, and Found puts its count
  // in.
  for (const auto& c : cases) EXPECT_EQ(pages::searchStatusText(c.status), c.text);
}

}  // namespace
}  // namespace qv
