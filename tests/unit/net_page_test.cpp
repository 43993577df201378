// The gnutellaNet page's own controls: its defaults, the host list buttons,
// and the peer address a Connect or a double-click gives an entry. Driven as
// a front end does: change the model, then notify the page.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "support/servent_harness.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using dialog::Notify;

constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);

// Fixture whose settings give port=0 and a keep-up field of 0 (as the defaults test shows); each
// test starts the servent and drives only the gnutellaNet page.
class NetPageTest : public ::testing::Test {
 protected:
  void SetUp() override { s->start(); }

  dialog::Dialog& page() { return s.dialogs().gnutellaNet; }
  dialog::Control& hosts() { return page().at(ids::net::kHostCatcher); }
  // The host catcher's entries; the page's list box mirrors them.
  void setHosts(const std::vector<std::string>& entries) {
    // Clearing first makes each call replace the whole list, so every case in a loop starts from
    // the same entries.
    s->hostCatcher().clear();
    for (const std::string& e : entries) s->hostCatcher().add(e);
  }
  // The page only hears a notification about a control whose state the test has already set, as a
  // front end would send it.
  void press(int id) { page().notify(page().at(id), Notify::Clicked); }
  void doubleClick(int index) {
    // The page reads the list box's selection, not an index carried by the event, so the selection
    // must be set before the double-click is sent.
    hosts().setSelectedItem(index);
    page().notify(hosts(), Notify::DoubleClicked);
  }

  platform::EventLoop loop;
  // Declared after loop, so the harness is built with the loop already there and destroyed before
  // it.
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\n"};
};

TEST(NetPageDefaults, KeepUpFieldAndHostField) {
  const struct {
    const char* settings;
    const char* keepUp;
  } cases[] = {{"port=0\n", "4"}, {"port=0\nkeepupnet=0\n", "0"}, {"port=0\nkeepupnet=12\n", "12"}};
  for (const auto& c : cases) {
    // Each case needs its own loop and harness, since keepupnet is fixed by the settings the
    // harness starts with.
    platform::EventLoop loop;
    test::ServentHarness s(loop, c.settings);
    s->start();
    EXPECT_EQ(s.dialogs().gnutellaNet.at(ids::net::kKeepUp).text(), c.keepUp) << c.settings;
    EXPECT_EQ(s.dialogs().gnutellaNet.at(ids::net::kHostEntry).text(), "127.0.0.1:6346");
  }
}

// The host list lives in the engine; the page's list box follows every
// change, whoever makes it, and a page created later starts from the list.
TEST(NetPageMirror, TheListBoxFollowsTheHostCatcher) {
  platform::EventLoop loop;
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\n", {"127.0.0.1:1", "127.0.0.1:2"}};
  s->start();
  net::HostCatcher& hosts = s->hostCatcher();
  // Copies the box's items on each call, so every check sees the box as it stands after the step
  // before it.
  const auto box = [&] {
    const dialog::ListItems& items = s.dialogs().gnutellaNet.at(ids::net::kHostCatcher).items();
    return std::vector<std::string>(items.begin(), items.end());
  };
  EXPECT_EQ(box(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}))
      << "loaded after the page was made";
  const struct {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"a pong's host", [&] { hosts.offer("c:3"); }},
      {"a host already known", [&] { hosts.offer("127.0.0.1:1"); }},
      {"keep-up takes the first", [&] { hosts.take(0); }},
      {"the user removes one", [&] { hosts.remove(1); }},
      {"the cap drops the oldest",
       [&] {
         // A full cap's worth of new names must push out older entries, and the box must still
         // match entries() exactly.
         for (int i = 0; i < net::kHostCatcherCap; ++i) hosts.offer("h" + std::to_string(i));
       }},
      {"cleared", [&] { hosts.clear(); }},
      {"after the clear", [&] { hosts.add("d:4"); }},
  };
  for (const auto& step : steps) {
    step.act();
    // Compared against the engine's own list rather than fixed values, so each step checks only
    // that the box mirrors it.
    EXPECT_EQ(box(), hosts.entries()) << step.what;
  }

  // Pages made anew start from the list as it is, and the old ones no
  // longer hear of it.
  s.pages.reset();
  // The old pages are already gone when this entry is added, so the new page can only get e:5 by
  // reading the list when it is created.
  hosts.add("e:5");
  s.pages = std::make_unique<pages::Pages>(*s, s.dialogs());
  s.pages->createPages();
  EXPECT_EQ(box(), (std::vector<std::string>{"d:4", "e:5"}));
}

TEST_F(NetPageTest, HostListButtonsActOnTheCurrentEntry) {
  const struct {
    const char* what;
    int caret;  // -1: never clicked
    int button;
    std::vector<std::string> after;
  } cases[] = {
      {"remove the clicked entry", 1, ids::net::kRemoveHost, {"a:1", "c:3"}},
      {"remove, nothing clicked yet", -1, ids::net::kRemoveHost, {"b:2", "c:3"}},
      {"clear", 2, ids::net::kClear, {}},
      {"get more", 0, ids::net::kGetMore, {"a:1", "b:2", "c:3"}},
  };
  // Each case resets to a:1, b:2, c:3; with nothing clicked, Remove takes the first entry, and Get
  // More leaves all three.
  for (const auto& c : cases) {
    setHosts({"a:1", "b:2", "c:3"});
    if (c.caret >= 0) hosts().setSelectedItem(c.caret);
    press(c.button);
    EXPECT_EQ(s.hostList(), c.after) << c.what;
  }
  // None of these buttons opens a link.
  EXPECT_TRUE(s.linkRows().empty());

  // With an empty list there is nothing to take.
  setHosts({});
  // The count taken first shows that Remove and Connect on an empty list open no socket.
  const std::size_t open = loop.openSocketCount();
  press(ids::net::kRemoveHost);
  press(ids::net::kConnect);
  EXPECT_TRUE(s.hostList().empty());
  EXPECT_TRUE(s.linkRows().empty());
  EXPECT_EQ(loop.openSocketCount(), open);
}

TEST_F(NetPageTest, AnEmptyEntryIsTakenOutAndNothingElseHappens) {
  const std::size_t open = loop.openSocketCount();
  for (const bool byDoubleClick : {false, true}) {
    // The empty entry sits between two good ones; Connect and a double-click must each only remove
    // it, adding no row and opening no socket.
    setHosts({"a:1", "", "c:3"});
    if (byDoubleClick) {
      doubleClick(1);
    } else {
      hosts().setSelectedItem(1);
      press(ids::net::kConnect);
    }
    EXPECT_EQ(s.hostList(), (std::vector<std::string>{"a:1", "c:3"})) << byDoubleClick;
    EXPECT_TRUE(s.linkRows().empty());
    EXPECT_EQ(loop.openSocketCount(), open);
  }
}

TEST_F(NetPageTest, AnEntryBecomesARowAndAPeerAddress) {
  // Ports where nothing listens, so that no attempt reaches anyone.
  const test::HeldPort held;
  // The held port is kept for the whole loop, so every case targets a port where nothing listens.
  const std::uint16_t port = held.port();
  const std::string p = std::to_string(port);
  const std::string longEntry = "127.0.0.1:" + p + std::string(120, 'x');
  // Adding 65536 overflows 16 bits: with port 40000 the text reads 105536, the row keeps that
  // text, but the peer keeps only the low 16 bits, 40000.
  const std::string wrapped = "127.0.0.1:" + std::to_string(port + 65536);  // 16 bits kept
  const struct {
    std::string entry;
    bool byConnect;  // Connect resolves names, a double-click does not
    std::string row;
    platform::Endpoint peer;
  } cases[] = {
      {"127.0.0.1:" + p, false, "127.0.0.1:" + p, {kLoopback, port}},
      {"127.0.0.1:abc", false, "127.0.0.1:abc", {kLoopback, 0}},
      {wrapped, true, wrapped, {kLoopback, port}},
      {"localhost:" + p, true, "localhost:" + p, {kLoopback, port}},
      {"127.0.0.1", false, "127.0.0.1", {kLoopback, 6346}},
      // Read up to 99 characters.
      {longEntry, false, longEntry.substr(0, 99), {kLoopback, port}},
  };
  for (const auto& c : cases) {
    setHosts({"first:1", c.entry});
    if (c.byConnect) {
      hosts().setSelectedItem(1);
      press(ids::net::kConnect);
    } else {
      doubleClick(1);
    }
    // The entry used leaves the host list while first:1 stays.
    EXPECT_EQ(s.hostList(), std::vector<std::string>{"first:1"}) << c.entry;
    ASSERT_FALSE(s.linkRows().empty());
    EXPECT_EQ(s.linkRows().front(), c.row + "|Outgoing|Connecting");
    const dialog::Control& list = *page().findByName(ids::net::kConnectionList);
    // The row's data holds the socket, which is then looked up in the connection table for its
    // peer and slot kind.
    const auto socket = static_cast<platform::Socket>(list.rows().front().data);
    platform::Endpoint peer;
    ASSERT_TRUE(s->links().connections().slotAddress(socket, &peer)) << c.entry;
    EXPECT_EQ(peer, c.peer) << c.entry;
    EXPECT_EQ(s->links().connections().slotFor(socket)->kind, net::SlotKind::Outgoing);
  }
  // Rows from earlier cases stay, one per case; each case checks the front row, so the newest row
  // comes first.
  EXPECT_EQ(s.linkRows().size(), std::size(cases));
}

TEST_F(NetPageTest, EnterInTheHostFieldPressesAdd) {
  const test::HeldPort held;
  const std::uint16_t port = held.port();
  // Only Enter released in the host field acts as Add; Enter in the keep-up field and a click in
  // the host field open no link.
  page().at(ids::net::kHostEntry).setText("127.0.0.1:" + std::to_string(port));
  const struct {
    int control;
    Notify what;
    std::size_t rows;  // link rows after the notification
  } cases[] = {
      {ids::net::kKeepUp, Notify::EnterReleased, 0},
      {ids::net::kHostEntry, Notify::Clicked, 0},
      {ids::net::kHostEntry, Notify::EnterReleased, 1},
  };
  for (const auto& c : cases) {
    page().notify(page().at(c.control), c.what);
    EXPECT_EQ(s.linkRows().size(), c.rows) << c.control;
  }
  ASSERT_EQ(s.linkRows().size(), 1u);
  // The row shows the address without the port, unlike rows made from host list entries, which
  // keep the entry's text.
  EXPECT_EQ(s.linkRows().front(), "127.0.0.1|Outgoing|Connecting");
  // Add leaves the field's text as it was.
  EXPECT_EQ(page().at(ids::net::kHostEntry).text(), "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace qv
