// The main window on the dialog model: its first texts, the page list that
// switches pages, the Update button, and Enter in the search field. Driven
// as a front end does: change the model, then notify the dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/dialogs.h"
#include "dialog/ids.h"
#include "pages/pages.h"
#include "support/servent_harness.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using dialog::Control;
using dialog::Dialog;
using dialog::Notify;

constexpr int kFrameX = 76, kFrameY = 7;  // the page frame's top-left corner

// Records each show and hide of one dialog.
struct VisibilityLog : dialog::DialogObserver {
  void controlChanged(Control&, dialog::Change) override {}
  void dialogChanged(Dialog& d) override {
    if (shown.empty() || shown.back() != d.visible()) shown.push_back(d.visible());
  }
  std::vector<bool> shown;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { s->start(); }

  Dialog& main() { return s.dialogs().main; }
  Control& pageList() { return main().at(ids::main::kPageList); }
  void select(int index) {
    pageList().setSelectedItem(index);
    main().notify(pageList(), Notify::SelectionChanged);
  }
  std::vector<const Dialog*> shownPages() {
    std::vector<const Dialog*> out;
    for (const Dialog* page : s.dialogs().pages()) {
      if (page->visible()) out.push_back(page);
    }
    return out;
  }

  platform::EventLoop loop;
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\n", {"127.0.0.1:1"}};
};

TEST_F(MainWindowTest, StartsWithItsTextsAndTheGnutellaNetPage) {
  EXPECT_EQ(main().at(ids::main::kStatsText).text(), "0 hosts\r\n0 files\r\n0 MB");
  EXPECT_EQ(main().at(ids::main::kConnectionsText).text(),
            "0 gnutellaNet\r\n0 uploads\r\n0 downloads");
  EXPECT_EQ(pageList().items(), (dialog::ListItems{"gnutellaNet", "Uploads", "Downloads", "Search",
                                                   "   Monitor", "Config"}));
  EXPECT_EQ(pageList().selectedItem(), 0);
  const Dialog& net = s.dialogs().gnutellaNet;
  EXPECT_EQ(shownPages(), std::vector<const Dialog*>{&net});
  EXPECT_EQ(s.pages->currentPage(), &net);
  EXPECT_EQ(net.x(), kFrameX);
  EXPECT_EQ(net.y(), kFrameY);

  const std::string& credit = main().at(ids::main::kCredit).text();
  ASSERT_GT(credit.size(), std::string(pages::kBuildTimestamp).size());
  EXPECT_TRUE(credit.ends_with("Thu Aug 17 17:55:00 2000")) << credit;
}

TEST(MainWindowStartUp, TheCreditLineFollowsTheHostList) {
  // The credit line is set after the host list is loaded.
  struct CreditLog : dialog::DialogObserver {
    explicit CreditLog(test::ServentHarness& harness) : s(harness) {}
    void controlChanged(Control& c, dialog::Change) override {
      if (c.id() == ids::main::kCredit) hostsAtCredit.push_back(s.hostList().size());
    }
    test::ServentHarness& s;
    std::vector<std::size_t> hostsAtCredit;
  };
  platform::EventLoop loop;
  test::ServentHarness s(loop, "port=0\nkeepupnet=0\n", {"127.0.0.1:1", "127.0.0.1:2"});
  CreditLog log(s);
  s.dialogs().main.addObserver(&log);
  s->start();
  s.dialogs().main.removeObserver(&log);
  EXPECT_EQ(log.hostsAtCredit, std::vector<std::size_t>{2});
}

TEST_F(MainWindowTest, EachPageNameShowsItsPageAtTheFrame) {
  dialog::Dialogs& d = s.dialogs();
  const Dialog* pages[] = {&d.gnutellaNet, &d.uploads, &d.downloads,
                           &d.search,      &d.monitor, &d.config};
  // Backwards, so that every switch leaves a different page.
  for (int i = 5; i >= 0; --i) {
    select(i);
    EXPECT_EQ(shownPages(), std::vector<const Dialog*>{pages[i]}) << i;
    EXPECT_EQ(s.pages->currentPage(), pages[i]);
    EXPECT_EQ(pages[i]->x(), kFrameX);
    EXPECT_EQ(pages[i]->y(), kFrameY);
  }
}

TEST_F(MainWindowTest, AnEntryThatNamesNoPageExactlyKeepsThePageShown) {
  select(3);
  const Dialog* search = &s.dialogs().search;
  // The names match exactly: blanks and case count.
  for (const char* text : {"Monitor", "search", "Config ", ""}) {
    pageList().deleteItem(4);
    pageList().insertItem(4, text);
    select(4);
    EXPECT_EQ(shownPages(), std::vector<const Dialog*>{search}) << '"' << text << '"';
    EXPECT_EQ(s.pages->currentPage(), search);
  }
  // No selection at all: nothing matches either.
  select(-1);
  EXPECT_EQ(shownPages(), std::vector<const Dialog*>{search});
}

TEST_F(MainWindowTest, ReselectingTheShownPageHidesItAndShowsItAgainAtTheFrame) {
  Dialog& monitor = s.dialogs().monitor;
  select(4);
  monitor.moveTo(0, 0);
  VisibilityLog log;
  monitor.addObserver(&log);
  select(4);
  monitor.removeObserver(&log);
  EXPECT_EQ(log.shown, (std::vector<bool>{false, true}));
  EXPECT_EQ(shownPages(), std::vector<const Dialog*>{&monitor});
  EXPECT_EQ(monitor.x(), kFrameX);
  EXPECT_EQ(monitor.y(), kFrameY);
}

TEST_F(MainWindowTest, UpdateZeroesTheTotalsStartsAPingCycleAndSaysSo) {
  s->pingPong().totals() = {5, 6, 7};
  s->pingPong().pongSamples().pending = 2;
  const platform::Guid before = s->pingPong().ourPingId();
  main().notify(main().at(ids::main::kUpdate), Notify::Clicked);

  EXPECT_EQ(s->pingPong().totals().hosts, 0u);
  EXPECT_EQ(s->pingPong().totals().files, 0u);
  EXPECT_EQ(s->pingPong().totals().kilobytes, 0u);
  EXPECT_EQ(s->pingPong().pongSamples().pending, 0);
  EXPECT_NE(s->pingPong().ourPingId(), before);
  EXPECT_EQ(main().at(ids::main::kStatsText).text(), "0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping");

  // The next sample shown replaces it with the three-line form.
  s->pingPong().pongSamples().push({1, 0, 0});
  s->pingPong().showNextPongSample();
  EXPECT_EQ(main().at(ids::main::kStatsText).text(), "1 Hosts\r\n0 files\r\n0 MB\r\n");
}

TEST_F(MainWindowTest, AfterShutdownTheDialogsNoLongerReachThePages) {
  s->shutdown();
  s.pages.reset();
  s->pingPong().totals() = {5, 6, 7};
  main().notify(main().at(ids::main::kUpdate), Notify::Clicked);
  select(2);
  EXPECT_EQ(s->pingPong().totals().hosts, 5u);
  EXPECT_TRUE(shownPages().empty());
}

TEST(SearchField, ReleasingEnterPressesTheSearchButton) {
  dialog::Dialogs d;
  Dialog& page = d.search;
  std::vector<int> presses;  // ids of the buttons the handler saw clicked
  page.setHandler([&](Control& c, Notify what, int, int) {
    if (pages::enterStartsSearch(page, c, what)) return;
    if (what == Notify::Clicked) presses.push_back(c.id());
  });
  const struct {
    int control;
    Notify what;
    std::vector<int> presses;
  } cases[] = {
      {ids::search::kQuery, Notify::EnterReleased, {ids::search::kSearch}},
      {ids::search::kQuery, Notify::Clicked, {ids::search::kQuery}},
      {ids::search::kMinSpeed, Notify::EnterReleased, {}},
  };
  for (const auto& c : cases) {
    presses.clear();
    page.notify(page.at(c.control), c.what);
    EXPECT_EQ(presses, c.presses) << c.control;
  }
}

}  // namespace
}  // namespace qv
