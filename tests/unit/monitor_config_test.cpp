// The Monitor page (searches passing through, a double-click searching
// again) and the Config page (values taken in as they change, Update, Add
// directory and the download folder through a folder browser, defaults).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/servent.h"
#include "dialog/ids.h"
#include "pages/config_page.h"
#include "platform/paths.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using dialog::Notify;

// Answers folder requests when the test says so.
struct FakeFolderBrowser final : pages::FolderBrowser {
  void chooseFolder(const std::string& title, const std::string&, Done done) override {
    titles.push_back(title);
    pending = std::move(done);
  }
  void answer(const std::optional<std::string>& folder) {
    ASSERT_TRUE(pending);
    Done done = std::move(pending);
    pending = nullptr;
    done(folder);
  }
  std::vector<std::string> titles;
  Done pending;
};

class PagesTest : public ::testing::Test {
 protected:
  // Starts the servent with the given settings text after installing the fake folder browser. The
  // default sets `port` and `keepupnet` to 0, and `DefaultsTest` passes an empty string so the
  // built-in values show instead.
  explicit PagesTest(const std::string& settings = "port=0\nkeepupnet=0\n") : s(loop, settings) {
    s.pages->setFolderBrowser(&browser);
    s->start();
  }
  using Link = test::PairLink;
  Link addLink() { return test::adoptPairLink(loop, *s); }
  std::string sent(const Link& l) { return test::sentOn(loop, l); }
  void receive(const Link& l, const std::string& bytes) { test::receiveOn(*s, l, bytes); }
  // Another servent's search passing through.
  void searchSeen(const Link& l, const std::string& text) {
    // Each call pre-increments `queries`, so the first search gets `testId(1)`, the next
    // `testId(2)`, and no two share an id. The query arrives with TTL 1 and hops 0.
    receive(l, test::makeQuery(test::testId(++queries), 1, 0, text).bytes());
  }
  dialog::Control& monitorList() { return s.dialogs().monitor.at(ids::monitor::kList); }
  dialog::Control& config(int id) { return s.dialogs().config.at(id); }
  void press(dialog::Dialog& page, int id) { page.notify(page.at(id), Notify::Clicked); }
  // Lets the pages' 100 ms timers run.
  void aTimerLater() { test::runFor(loop, 150); }

  // Declaration order matters: `loop` and `browser` are built before `s`, whose constructor takes
  // `loop` and whose pages get `&browser`.
  platform::EventLoop loop;
  FakeFolderBrowser browser;
  test::ServentHarness s;
  std::uint32_t queries = 0;
};

class MonitorTest : public PagesTest {};

TEST_F(MonitorTest, ListsTheLastNSearchesNewestFirstWhileEnabled) {
  const Link link = addLink();
  dialog::Dialog& page = s.dialogs().monitor;
  // The monitor box is still unchecked here, so this search must not reach the list.
  searchSeen(link, "before");
  EXPECT_EQ(monitorList().itemCount(), 0) << "the box starts unchecked";

  page.at(ids::monitor::kEnabled).setChecked(true);
  page.at(ids::monitor::kCount).setText("3");
  aTimerLater();
  for (const char* text : {"A", "B", "C", "D", "E"}) searchSeen(link, text);
  // With the count at 3, the five searches A to E leave only the three newest, E first.
  EXPECT_EQ(monitorList().items(), (dialog::ListItems{"E", "D", "C"}));

  // A lowered count trims at the next search, not at once.
  page.at(ids::monitor::kCount).setText("32");
  aTimerLater();
  // Forty searches against a count of 32 fill the list to exactly 32: s39 down to s8.
  for (int i = 0; i < 40; ++i) searchSeen(link, "s" + std::to_string(i));
  EXPECT_EQ(monitorList().itemCount(), 32);
  page.at(ids::monitor::kCount).setText("5");
  aTimerLater();
  EXPECT_EQ(monitorList().itemCount(), 32);
  searchSeen(link, "next");
  // Lowering the count to 5 left 32 items until this search. Then "next" went on top and the list
  // was cut to five: next plus s39 to s36.
  EXPECT_EQ(monitorList().items(), (dialog::ListItems{"next", "s39", "s38", "s37", "s36"}));

  page.at(ids::monitor::kCount).setText("0");
  aTimerLater();
  searchSeen(link, "gone");
  // A count of 0 takes effect at the next search, and that search clears the list instead of
  // adding to it.
  EXPECT_EQ(monitorList().itemCount(), 0) << "N = 0 empties the list";

  page.at(ids::monitor::kEnabled).setChecked(false);
  page.at(ids::monitor::kCount).setText("9");
  aTimerLater();
  searchSeen(link, "unlisted");
  // Once unchecked, searches are not listed whatever the count says. The unchecked box also
  // reaches the settings as `searchmon` false.
  EXPECT_EQ(monitorList().itemCount(), 0);
  EXPECT_FALSE(s->settings().searchmon);
}

TEST_F(MonitorTest, AnyCountListsAtMostAThousandSearchesOfAtMost255Characters) {
  // Over several links: each takes at most 200 queries a second.
  std::vector<Link> links;
  for (int i = 0; i < 6; ++i) links.push_back(addLink());
  dialog::Dialog& page = s.dialogs().monitor;
  page.at(ids::monitor::kEnabled).setChecked(true);
  page.at(ids::monitor::kCount).setText("100000");
  aTimerLater();
  const std::string longText(4000, 'x');
  // Spreading the 1100 searches as i % 6 puts about 184 on each link, under the 200-per-second
  // limit noted above.
  for (int i = 0; i < 1100; ++i) searchSeen(links[i % 6], std::to_string(i) + longText);
  ASSERT_EQ(monitorList().itemCount(), 1000);
  EXPECT_EQ(monitorList().items().front(), ("1099" + longText).substr(0, 255));
  // Even a count of 100000 is capped at 1000 items. The oldest kept is search 1099 − 999 = 100,
  // and every item is cut to its first 255 characters.
  EXPECT_EQ(monitorList().items().back(), ("100" + longText).substr(0, 255));
}

TEST_F(MonitorTest, ADoubleClickSearchesAgainAndShowsTheSearchPage) {
  const Link link = addLink();
  s.dialogs().monitor.at(ids::monitor::kEnabled).setChecked(true);
  searchSeen(link, "old");
  searchSeen(link, "jazz  piano");
  // Drains what was already sent on the link, so the next call returns only the query made by the
  // double-click.
  sent(link);  // what was answered so far
  s->search().addSearchResult({1, 1, "earlier.mp3", 1, 1, 1});
  s.dialogs().search.at(ids::search::kMinSpeed).setText("8");

  monitorList().setSelectedItem(0);
  s.dialogs().monitor.notify(monitorList(), Notify::DoubleClicked);
  EXPECT_EQ(s->search().resultCount(), 0u);
  // The repeated search keeps the text exactly, double space included. It goes out with TTL 7,
  // hops 0 and the Search page's minimum speed of 8. The earlier result was cleared first.
  EXPECT_EQ(sent(link), test::makeQuery(s->search().ourQueryId(), 7, 0, "jazz  piano", 8).bytes());
  EXPECT_EQ(s.dialogs().search.at(ids::search::kQuery).text(), "jazz  piano");
  EXPECT_EQ(s.pages->currentPage(), &s.dialogs().search);
}

class ConfigTest : public PagesTest {};

TEST_F(ConfigTest, TtlsSpeedResultLimitAndForcedAddressTakeEffectWithin100ms) {
  const Link from = addLink(), to = addLink();
  config(ids::config::kMaxTtl).setText("3");
  // "2 hops" still sets `myttl2` to 2, as checked below.
  config(ids::config::kMyTtl).setText("2 hops");
  config(ids::config::kSpeed).setText("56");
  config(ids::config::kResultLimit).setText("9");
  config(ids::config::kThrottle).setChecked(true);
  config(ids::config::kForcedAddress).setText("1.2.3.4");
  config(ids::config::kForceIp).setChecked(true);
  aTimerLater();
  const node::Settings& settings = s->settings();
  EXPECT_EQ(settings.maxttl2, 3);
  EXPECT_EQ(settings.myttl2, 2);
  EXPECT_EQ(settings.conspeed, 56);
  EXPECT_EQ(settings.maxlsres, 9);
  EXPECT_TRUE(settings.throttle);
  EXPECT_EQ(s->identity().advertisedAddress(), platform::addressFromOctets(1, 2, 3, 4));

  // A forwarded query's TTL is cut to the new maximum.
  const test::Descriptor query = test::makeQuery(test::testId(1), 7, 0, "x");
  receive(from, query.bytes());
  // The incoming TTL of 7 leaves with TTL 3, the new `maxttl2`, and hops raised from 0 to 1.
  EXPECT_EQ(sent(to), test::makeQuery(test::testId(1), 3, 1, "x").bytes());

  config(ids::config::kForceIp).setChecked(false);
  aTimerLater();
  // Unchecking Force IP makes the servent advertise its local address again, after the next timer.
  EXPECT_EQ(s->identity().advertisedAddress(), s->identity().localAddress());
  // The settings file has no `maxttl2` entry, so the values above live only in the running
  // servent.
  EXPECT_TRUE(s.box.read("quorvane.ini").find("maxttl2") == std::string::npos)
      << "nothing is saved before shutdown";
}

// A value goes into the running servent as its control changes, before the
// loop turns again; the keep-up target from the next tick on.
TEST_F(ConfigTest, EachValueIsInEffectAsSoonAsItsControlChanges) {
  node::Settings& st = s->settings();
  dialog::Dialog& configPage = s.dialogs().config;
  dialog::Dialog& monitorPage = s.dialogs().monitor;
  const struct {
    dialog::Dialog* page;
    int id;
    const char* text;
    std::function<std::int64_t()> value;
    std::int64_t want;
  } cases[] = {
      {&configPage, ids::config::kMaxTtl, "4", [&] { return st.maxttl2; }, 4},
      {&configPage, ids::config::kMyTtl, "5 hops", [&] { return st.myttl2; }, 5},
      {&configPage, ids::config::kSpeed, "33", [&] { return st.conspeed; }, 33},
      {&configPage, ids::config::kResultLimit, "11", [&] { return st.maxlsres; }, 11},
      {&configPage, ids::config::kForcedAddress, "5.6.7.8", [&] { return st.forceip_addr; },
       platform::addressFromOctets(5, 6, 7, 8)},
      {&monitorPage, ids::monitor::kCount, "12", [&] { return st.searchmon_num; }, 12},
  };
  // No timer runs between `setText` and the check. Each lambda reads the live `st` field, so a
  // value must be applied during `setText` itself.
  for (const auto& c : cases) {
    c.page->at(c.id).setText(c.text);
    EXPECT_EQ(c.value(), c.want) << c.text;
  }
  // Checking both `true` and then `false` shows each checkbox is followed in both directions, not
  // only set once.
  for (const bool on : {true, false}) {
    config(ids::config::kThrottle).setChecked(on);
    config(ids::config::kForceIp).setChecked(on);
    EXPECT_EQ(st.throttle, on);
    EXPECT_EQ(st.forceip, on);
  }

  s.dialogs().gnutellaNet.at(ids::net::kKeepUp).setText("2");
  // The keep-up target on the Gnutella Net page is the exception: it stays 0 until `tick()`
  // applies it.
  EXPECT_EQ(st.keepupnet, 0) << "the keep-up target is taken on the tick";
  s->tick();
  EXPECT_EQ(st.keepupnet, 2);
}

TEST_F(ConfigTest, UpdateReopensTheListenerWhileLinksStay) {
  const std::uint16_t before = s->listener().port();
  test::ScriptedPeer old(loop);
  old.connectTo(before);
  ASSERT_TRUE(test::waitFor(loop, [&] { return old.connected(); }));
  old.sendConnect();
  // The old peer's handshake must be complete before the port change, so the test can later see
  // this link survive the reopened listener.
  ASSERT_TRUE(test::waitFor(loop, [&] { return s->links().linkCounts().handshaken == 1; }));

  const test::HeldPort held(test::HeldPort::kServentListens);
  const std::uint16_t port = held.port();
  config(ids::config::kPort).setText(std::to_string(port));
  // Pressing Update moves both the listener and the advertised identity port to the new value. It
  // does so synchronously, with no timer run in between.
  press(s.dialogs().config, ids::config::kUpdatePort);
  EXPECT_EQ(s->listener().port(), port);
  EXPECT_EQ(s->identity().port(), port) << "pongs and hits carry the new port";
  test::ScriptedPeer next(loop);
  next.connectTo(port);
  next.sendConnect();
  ASSERT_TRUE(test::waitFor(loop, [&] { return s->links().linkCounts().handshaken == 2; }));
  // The second peer handshakes on the new port, giving two links, while the first is still open.
  EXPECT_FALSE(old.closed());
}

TEST(AddFolder, JoinsWithOneSemicolonAndNeverPassesTheFieldsLimit) {
  const std::string full(1020, 'p');
  const struct {
    std::string list, folder;
    std::optional<std::string> joined;
  } cases[] = {
      {"/music", "/share", "/music;/share"},
      {"/music;", "/share", "/music;/share"},
      {"", "/share", "/share"},
      {full, "/ab", std::nullopt},  // 1,024 characters would not fit
      {full, "/a", full + ";/a"},   // exactly 1,023
  };
  // Each case's list is streamed with a failure, so a broken case can be found in the output.
  for (const auto& c : cases) EXPECT_EQ(pages::addFolder(c.list, c.folder), c.joined) << c.list;
}

TEST_F(ConfigTest, FoldersComeFromTheBrowserAndCancelChangesNothing) {
  dialog::Dialog& page = s.dialogs().config;
  config(ids::config::kPaths).setText("/music");
  press(page, ids::config::kAddDirectory);
  EXPECT_EQ(browser.titles, std::vector<std::string>{"Select a directory:"});
  // The fake browser recorded the request, and its answer now completes it. "/share" is then
  // joined onto the field through `addFolder`.
  browser.answer("/share");
  EXPECT_EQ(config(ids::config::kPaths).text(), "/music;/share");
  press(page, ids::config::kAddDirectory);
  // A cancelled choice arrives as `nullopt` and leaves the paths field untouched.
  browser.answer(std::nullopt);
  EXPECT_EQ(config(ids::config::kPaths).text(), "/music;/share");

  const std::string folder = s->settings().downloadpath;
  press(page, ids::config::kDownloadFolder);
  browser.answer("/new/place");
  EXPECT_EQ(config(ids::config::kDownloadFolder).text(), "/new/place");
  // The download folder control changes, but `downloadpath` in the running settings keeps its old
  // value.
  EXPECT_EQ(s->settings().downloadpath, folder) << "downloads use the new one from the next start";
  press(page, ids::config::kDownloadFolder);
  browser.answer(std::nullopt);
  EXPECT_EQ(config(ids::config::kDownloadFolder).text(), "/new/place");
}

class DefaultsTest : public PagesTest {
 protected:
  // Empty settings text, so every field and checkbox must come from the built-in defaults.
  DefaultsTest() : PagesTest("") {}
};

TEST_F(DefaultsTest, WithoutSettingsThePagesShowTheDefaults) {
  const struct {
    int id;
    std::string text;
  } fields[] = {{ids::config::kPort, "6346"},
                {ids::config::kSpeed, "28"},
                {ids::config::kResultLimit, "64"},
                {ids::config::kMaxTtl, "7"},
                {ids::config::kMyTtl, "7"},
                {ids::config::kForcedAddress, "0.0.0.0"},
                {ids::config::kDownloadFolder, platform::defaultDownloadFolder()}};
  for (const auto& f : fields) EXPECT_EQ(config(f.id).text(), f.text) << f.id;
  EXPECT_FALSE(config(ids::config::kThrottle).checked());
  EXPECT_FALSE(config(ids::config::kForceIp).checked());
  EXPECT_FALSE(s.dialogs().monitor.at(ids::monitor::kEnabled).checked());
  // Without settings the monitor is off, with a count of 32.
  EXPECT_EQ(s.dialogs().monitor.at(ids::monitor::kCount).text(), "32");
}

}  // namespace
}  // namespace qv
