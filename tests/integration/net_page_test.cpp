// The gnutellaNet page over real loopback sockets: Add with its name lookup,
// Connect and double-click, Remove of selected links, and Clear before the
// host list is saved. Driven as a front end does: change the model, then
// notify the page.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "dialog/ids.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using dialog::Notify;
using platform::Socket;
using test::ScriptedPeer;
using test::TestListener;
using test::waitFor;

// The loopback address in the form the expected endpoints below are compared with.
constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);

// Each test gets its own event loop and a started servent harness whose config asks for port 0, so
// the system picks the listening port.
class NetPageLinks : public ::testing::Test {
 protected:
  void SetUp() override { s->start(); }

  dialog::Dialog& page() { return s.dialogs().gnutellaNet; }
  dialog::Control& hosts() { return page().at(ids::net::kHostCatcher); }
  dialog::Control& links() { return *page().findByName(ids::net::kConnectionList); }
  // The host catcher's entries; the page's list box mirrors them.
  void setHosts(const std::vector<std::string>& entries) {
    s->hostCatcher().clear();
    for (const std::string& e : entries) s->hostCatcher().add(e);
  }
  void press(int id) { page().notify(page().at(id), Notify::Clicked); }
  void add(const std::string& text) {
    page().at(ids::net::kHostEntry).setText(text);
    press(ids::net::kAdd);
  }
  // Rows list the newest link first, so the first row's data is the socket of the link added last.
  Socket topSocket() { return static_cast<Socket>(links().rows().front().data); }
  // Clearing first makes the given rows the whole selection, not an addition to an earlier one.
  void selectRows(const std::vector<int>& rows) {
    links().clearRowSelection();
    for (int r : rows) links().setRowSelected(r, true);
  }
  // The peer the servent's slot for `socket` connects to, once it has one.
  bool slotPeer(Socket socket, platform::Endpoint* peer) {
    // Returns false until the slot has an address, so callers poll it with waitFor.
    return s->links().connections().slotAddress(socket, peer);
  }

  platform::EventLoop loop;
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\n"};
};

TEST_F(NetPageLinks, AddShowsTheHostWithoutPortAndConnectsOnceTheLookupEnds) {
  TestListener peer(loop);
  add("localhost:" + std::to_string(peer.port()));
  // The row names the host as typed, without its port, while the name lookup is still pending.
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{"localhost|Outgoing|Connecting"});
  EXPECT_EQ(page().at(ids::net::kHostEntry).text(), "localhost:" + std::to_string(peer.port()));
  EXPECT_EQ(s->connector().lookups().pending(), 1);

  ASSERT_TRUE(waitFor(loop, [&] {
    return peer.accepted() == 1 && s->links().connections().linkCounts().connected == 1;
  }));
  EXPECT_EQ(s->connector().lookups().pending(), 0);
  // Once the lookup ends and the link connects, the row shows the peer's dotted entry instead of
  // the name.
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{peer.entry() + "|Outgoing|OK: 0,0,0"});
}

TEST_F(NetPageLinks, AddWithoutPortUsesTheDefaultAndCutsALongPortText) {
  const test::HeldPort deadPort;
  const std::uint16_t dead = deadPort.port();
  // An 11-digit port text naming the free port, then more digits that a
  // port text of at most 11 characters drops.
  constexpr std::uint64_t kBase = 10000000000ull;  // the smallest 11-digit number
  // kBase % 65536 is 58368, so port11 % 65536 equals dead; for example, dead 40000 gives an offset
  // of 47168 and port11 10000047168, which is still 11 digits.
  const std::string port11 = std::to_string(kBase + (dead + 65536 - kBase % 65536) % 65536);
  // Appending "99" must land on another port, or the cut to 11 characters would go unchecked.
  ASSERT_NE(std::stoull(port11 + "99") % 65536, dead) << "the cut must matter";
  const struct {
    std::string text;
    std::string row;
    platform::Endpoint peer;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", {kLoopback, 6346}},
      {"127.0.0.1:" + port11 + "99", "127.0.0.1", {kLoopback, dead}},
  };
  for (const auto& c : cases) {
    add(c.text);
    ASSERT_EQ(s.linkRows().front(), c.row + "|Outgoing|Connecting") << c.text;
    const Socket socket = topSocket();
    platform::Endpoint peer;
    // Polls until the slot has an address; the first case shows that no port means 6346.
    ASSERT_TRUE(waitFor(loop, [&] { return slotPeer(socket, &peer); })) << c.text;
    EXPECT_EQ(peer, c.peer) << c.text;
    // Closed before anything comes of it.
    selectRows({0});
    press(ids::net::kRemoveLinks);
    EXPECT_TRUE(s.linkRows().empty());
    EXPECT_FALSE(loop.isOpen(socket));
  }
}

TEST_F(NetPageLinks, AddWithEveryLookupRecordTakenLeavesItsRowConnecting) {
  TestListener peer(loop);
  // Fills every lookup record with a distinct placeholder entry, so Add finds no free record.
  for (std::uint32_t i = 0; i < net::kLookupCount; ++i) {
    ASSERT_TRUE(
        s->connector().lookups().addLookup({0x80000000u + i, platform::kInvalidSocket, "x", "1"}));
  }
  add("localhost:" + std::to_string(peer.port()));
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{"localhost|Outgoing|Connecting"});
  const Socket socket = topSocket();
  // The socket is closed at once, yet the row stays until the 100 ms run shows that nothing
  // connects.
  EXPECT_FALSE(loop.isOpen(socket)) << "a socket nothing will ever connect is not kept";
  test::runFor(loop, 100);  // time for the lookup to end
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{"localhost|Outgoing|Connecting"});
  EXPECT_EQ(peer.accepted(), 0);
  // Empties the placeholder records so they do not outlive this test.
  s->connector().lookups().clear();
}

TEST_F(NetPageLinks, RemovingARowWhoseLookupIsPendingCancelsTheLink) {
  TestListener peer(loop);
  add("localhost:" + std::to_string(peer.port()));
  const Socket socket = topSocket();
  selectRows({0});
  press(ids::net::kRemoveLinks);
  EXPECT_TRUE(s.linkRows().empty());
  EXPECT_FALSE(loop.isOpen(socket));
  // After the cancelled lookup finishes, no slot may be made for the socket that Remove already
  // closed.
  ASSERT_TRUE(waitFor(loop, [&] { return s->connector().lookups().pending() == 0; }));
  test::runFor(loop, 30);
  EXPECT_EQ(s->links().connections().highestUsed(), 0) << "no slot for the closed socket";
  EXPECT_EQ(peer.accepted(), 0);
  EXPECT_TRUE(s.linkRows().empty());
}

TEST_F(NetPageLinks, ConnectAndDoubleClickTakeTheEntryForGood) {
  TestListener resolved(loop), dotted(loop);
  const test::HeldPort deadPort;
  const std::string dead = deadPort.entry();
  const std::size_t open = loop.openSocketCount();

  // A refused attempt: the row goes, the entry does not come back.
  setHosts({"first:1", dead, "last:3"});
  hosts().setSelectedItem(1);
  press(ids::net::kConnect);
  EXPECT_EQ(s.hostList(), (std::vector<std::string>{"first:1", "last:3"}));
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{dead + "|Outgoing|Connecting"});
  ASSERT_TRUE(waitFor(loop, [&] { return s.linkRows().empty(); }));
  EXPECT_EQ(s.hostList(), (std::vector<std::string>{"first:1", "last:3"}));
  EXPECT_EQ(loop.openSocketCount(), open) << "the failed socket is closed";

  // Connect resolves a name; a double-click takes a dotted address as it is.
  setHosts({"first:1", "localhost:" + std::to_string(resolved.port()), dotted.entry()});
  hosts().setSelectedItem(1);
  press(ids::net::kConnect);
  // After Connect removed index 1, the dotted entry has moved up to index 1, so the double-click
  // picks it.
  hosts().setSelectedItem(1);
  page().notify(hosts(), Notify::DoubleClicked);
  EXPECT_EQ(s.hostList(), std::vector<std::string>{"first:1"});
  ASSERT_TRUE(waitFor(loop, [&] {
    return resolved.accepted() == 1 && dotted.accepted() == 1 &&
           s->links().connections().linkCounts().connected == 2;
  }));
  EXPECT_EQ(s.linkRows(), (std::vector<std::string>{dotted.entry() + "|Outgoing|OK: 0,0,0",
                                                    resolved.entry() + "|Outgoing|OK: 0,0,0"}));
}

TEST_F(NetPageLinks, RemoveClosesEverySelectedLinkIncomingIncluded) {
  ScriptedPeer in1(loop), out(loop), in2(loop), kept(loop);
  // Each incoming handshake adds one row, and waiting on the row count orders the four links.
  const auto handshakeIn = [&](ScriptedPeer& p) {
    const std::size_t rows = s.linkRows().size();
    p.connectTo(s->listener().port());
    p.sendConnect();
    return waitFor(loop, [&] { return s.linkRows().size() == rows + 1; });
  };
  ASSERT_TRUE(handshakeIn(in1));
  out.listen();
  setHosts({out.entry()});
  hosts().setSelectedItem(0);
  // The scripted peer only listens and never answers, yet the row still reaches "OK: 0,0,0" once
  // connected.
  page().notify(hosts(), Notify::DoubleClicked);  // connected, never handshaken
  ASSERT_TRUE(waitFor(
      loop, [&] { return out.connected() && s.linkRows().front().ends_with("OK: 0,0,0"); }));
  ASSERT_TRUE(handshakeIn(in2));
  ASSERT_TRUE(handshakeIn(kept));
  // Newest first: kept, in2, out, in1. Selecting rows 1 to 3 therefore removes all but kept.
  ASSERT_EQ(s.linkRows(),
            (std::vector<std::string>{
                "127.0.0.1|Incoming|OK: 0,0,0", "127.0.0.1|Incoming|OK: 0,0,0",
                out.entry() + "|Outgoing|OK: 0,0,0", "127.0.0.1|Incoming|OK: 0,0,0"}));
  const Socket keptSocket = topSocket();

  selectRows({1, 2, 3});
  press(ids::net::kRemoveLinks);
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{"127.0.0.1|Incoming|OK: 0,0,0"});
  EXPECT_EQ(topSocket(), keptSocket);
  ASSERT_TRUE(waitFor(loop, [&] { return in1.closed() && out.closed() && in2.closed(); }));
  EXPECT_FALSE(kept.closed());
  // Recounts the links before the count is read, so the closed ones are not counted.
  s->links().connections().countLinks();
  EXPECT_EQ(s->links().connections().linkCounts().connected, 1);
  EXPECT_TRUE(s->links().connections().isConnected(keptSocket));
}

TEST(NetPageHostList, ClearThenShutdownLeavesAnEmptyHostListFile) {
  platform::EventLoop loop;
  // The harness starts with two host entries, so Clear has something to empty.
  test::ServentHarness s(loop, "port=0\nkeepupnet=0\n", {"127.0.0.1:1", "127.0.0.1:2"});
  s->start();
  ASSERT_EQ(s.hostList().size(), 2u);
  dialog::Dialog& page = s.dialogs().gnutellaNet;
  page.notify(page.at(ids::net::kClear), Notify::Clicked);
  s->shutdown();
  // Shutdown still writes the host list file, empty rather than left holding the old entries.
  EXPECT_TRUE(s.box.exists("gnutella.net"));
  EXPECT_EQ(s.box.read("gnutella.net"), "");
}

// A port another program holds: the servent says so, naming the port, on
// standard error and once to the front end (the console's "message:" line),
// and goes on without a listener; a port it can take later brings no message.
TEST(ListenPort, ATakenPortIsToldAndTheServentGoesOnWithoutAListener) {
  platform::EventLoop loop;
  TestListener taken(loop);
  // Asks for the port another socket is already listening on.
  test::ServentHarness h(loop, "port=" + std::to_string(taken.port()) + "\nkeepupnet=0\n");
  const std::string text = "Port " + std::to_string(taken.port()) +
                           " is already in use by another program: not listening for incoming "
                           "connections.";
  // Stderr is captured only around start, where the message is written.
  testing::internal::CaptureStderr();
  h->start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quorvane: " + text + "\n");
  // Port 0 here means the servent has no listener but keeps running.
  EXPECT_EQ(h->listener().port(), 0);
  EXPECT_TRUE(h->running());

  std::string out;
  {
    // The console is created after start, so the message queued earlier is delivered when it
    // attaches.
    console::Console console(
        loop, h.dialogs(), [&](std::string_view line) { out += line; }, [] {});
    EXPECT_EQ(out, "message: " + text + "\n") << "shown once the front end is there";
    // Feeding a command and running the loop gives the console a chance to repeat the message.
    console.feed("pages\n");
    test::runFor(loop, 50);
  }
  // Searching from position 1 skips the expected line at 0 and catches any second one.
  EXPECT_EQ(out.find("message:", 1), std::string::npos) << "shown once: " << out;

  std::vector<std::string> later;
  h.dialogs().setMessageSink([&](const std::string& m) { later.push_back(m); });
  // Port 0 lets the system choose a free port; a listen that succeeds brings no message.
  h->setPort(0);
  EXPECT_NE(h->listener().port(), 0);
  EXPECT_EQ(later, std::vector<std::string>{});
  h.dialogs().setMessageSink(nullptr);
}

}  // namespace
}  // namespace qv
