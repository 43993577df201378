// Keeping links up, accepting links and losing them, over real loopback sockets.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dialog/ids.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using test::ServentHarness;
using test::TestListener;
using test::waitFor;

constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);

std::vector<std::unique_ptr<TestListener>> listeners(platform::EventLoop& loop, int n) {
  std::vector<std::unique_ptr<TestListener>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<TestListener>(loop));
  return out;
}

void setKeepUp(ServentHarness& s, const std::string& text) {
  s.dialogs().gnutellaNet.at(dialog::ids::net::kKeepUp).setText(text);
}

TEST(KeepUp, EachTickTakesTheFirstEntryUntilTheTargetIsReached) {
  platform::EventLoop loop;
  auto peers = listeners(loop, 5);
  ServentHarness s(loop, "port=0\nkeepupnet=3\n",
                   {peers[0]->entry(), peers[1]->entry(), peers[2]->entry(), peers[3]->entry(),
                    peers[4]->entry()});
  s->start();  // runs the first tick at once
  EXPECT_EQ(s.hostList(), (std::vector<std::string>{peers[1]->entry(), peers[2]->entry(),
                                                    peers[3]->entry(), peers[4]->entry()}));
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{peers[0]->entry() + "|Outgoing|Connecting"});

  s->tick();
  s->tick();
  EXPECT_EQ(s.hostList(), (std::vector<std::string>{peers[3]->entry(), peers[4]->entry()}));

  ASSERT_TRUE(waitFor(loop, [&] {
    return peers[0]->accepted() == 1 && peers[1]->accepted() == 1 && peers[2]->accepted() == 1 &&
           s->links().connections().linkCounts().connected == 3;
  }));
  test::runFor(loop, 50);  // several more ticks: the target is met
  EXPECT_EQ(s.hostList(), (std::vector<std::string>{peers[3]->entry(), peers[4]->entry()}));
  EXPECT_EQ(peers[3]->accepted(), 0);
  EXPECT_EQ(peers[4]->accepted(), 0);
  // Newest link on top, each row now showing the peer and its counters.
  EXPECT_EQ(s.linkRows(), (std::vector<std::string>{peers[2]->entry() + "|Outgoing|OK: 0,0,0",
                                                    peers[1]->entry() + "|Outgoing|OK: 0,0,0",
                                                    peers[0]->entry() + "|Outgoing|OK: 0,0,0"}));
}

TEST(KeepUp, ASingleKnownHostIsLinkedWithoutTheUser) {
  platform::EventLoop loop;
  TestListener peer(loop);
  ServentHarness s(loop, "port=0\nkeepupnet=4\n", {peer.entry()});
  s->start();
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().linkCounts().connected == 1; }));
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_TRUE(s.hostList().empty());
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{peer.entry() + "|Outgoing|OK: 0,0,0"});
}

TEST(KeepUp, AFailedAttemptFreesItsSlotAndIsNotPutBack) {
  platform::EventLoop loop;
  auto peers = listeners(loop, 2);
  const test::HeldPort deadPort;
  const std::string dead = deadPort.entry();
  ServentHarness s(loop, "port=0\nkeepupnet=1\n", {dead, peers[0]->entry(), peers[1]->entry()});
  s->start();
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{dead + "|Outgoing|Connecting"});
  // The refused attempt is released; the next tick takes the next entry.
  ASSERT_TRUE(waitFor(loop, [&] { return peers[0]->accepted() == 1; }));
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().linkCounts().connected == 1; }));
  EXPECT_EQ(s.hostList(), std::vector<std::string>{peers[1]->entry()});
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{peers[0]->entry() + "|Outgoing|OK: 0,0,0"});
  EXPECT_EQ(s->links().connections().linkCounts().pending, 0);
  // Only the listener and the live link stay open: the failed socket was closed.
  EXPECT_EQ(loop.openSocketCount(),
            2u /*test listeners*/ + 1 /*accepted*/ + 1 /*servent listener*/ + 1 /*link*/);
}

// An endpoint named again and again (here by the list's own entries, as a
// poisoned list or cache would) is dialled once: the repeats are taken off
// the list undialled, and keep-up goes on to the next host.
TEST(KeepUp, AnEndpointDialledRecentlyIsNotDialledAgain) {
  platform::EventLoop loop;
  TestListener victim(loop), other(loop);
  ServentHarness s(loop, "port=0\nkeepupnet=4\n");
  s->start();
  for (int i = 0; i < 3; ++i) s->hostCatcher().add(victim.entry());
  s->hostCatcher().add(other.entry());
  for (int i = 0; i < 4; ++i) s->tick();
  EXPECT_TRUE(s.hostList().empty());
  ASSERT_TRUE(waitFor(loop, [&] { return victim.accepted() == 1 && other.accepted() == 1; }));
  test::runFor(loop, 50);
  EXPECT_EQ(victim.accepted(), 1);
  EXPECT_EQ(s->links().connections().linkCounts().connected, 2);
}

TEST(KeepUp, IncomingLinksCountTowardTheTarget) {
  platform::EventLoop loop;
  TestListener peer(loop);
  ServentHarness s(loop, "port=0\nkeepupnet=0\n", {peer.entry()});
  s->start();
  const std::uint16_t port = s->listener().port();
  ASSERT_NE(port, 0);

  struct Quiet final : platform::SocketReceiver {
    void onSocketEvent(platform::Socket, int, int) override {}
  } quiet;
  std::vector<platform::Socket> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(loop.tcpSocket());
    loop.select(clients.back(), platform::kEventRead | platform::kEventClose, &quiet);
    loop.connect(clients.back(), {kLoopback, port});
  }
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().linkCounts().connected == 2; }));
  EXPECT_TRUE(s.linkRows().empty()) << "an incoming link gets its row at the handshake";

  setKeepUp(s, "2");
  test::runFor(loop, 50);
  EXPECT_EQ(s.hostList().size(), 1u);
  EXPECT_EQ(s->settings().keepupnet, 2);

  setKeepUp(s, "3");
  ASSERT_TRUE(waitFor(loop, [&] { return peer.accepted() == 1; }));
  EXPECT_TRUE(s.hostList().empty());

  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().linkCounts().connected == 3; }));
  // A peer that goes away frees its slot, and its socket is closed.
  const std::size_t open = loop.openSocketCount();
  loop.close(clients[0]);
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().linkCounts().connected == 2; }));
  EXPECT_EQ(loop.openSocketCount(), open - 2);
  loop.close(clients[1]);
}

TEST(Lookups, ACompletedLookupConnectsItsSocket) {
  platform::EventLoop loop;
  TestListener peer(loop);
  ServentHarness s(loop, "port=0\nkeepupnet=0\n");
  s->start();

  // As the Add button leaves it: a socket waiting for its host's address.
  const platform::Socket resolved = loop.tcpSocket();
  ASSERT_TRUE(
      s->connector().lookups().addLookup({loop.lookup("localhost", &s->connector()), resolved,
                                          "localhost", std::to_string(peer.port())}));
  // A lookup that fails leaves the host text as typed, here not an address:
  // the attempt fails and its slot is released.
  const platform::Socket failed = loop.tcpSocket();
  ASSERT_TRUE(
      s->connector().lookups().addLookup({loop.lookup("", &s->connector()), failed, "", "6346"}));
  // A completion nobody waits for is ignored.
  loop.lookup("localhost", &s->connector());

  ASSERT_TRUE(waitFor(loop, [&] {
    return peer.accepted() == 1 && s->links().connections().isConnected(resolved) &&
           !loop.isOpen(failed);
  }));
  EXPECT_EQ(s->connector().lookups().pending(), 0);
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{peer.entry() + "|Outgoing|OK: 0,0,0"});
}

TEST(Lookups, ShutdownClosesSocketsStillWaitingForALookup) {
  platform::EventLoop loop;
  ServentHarness s(loop, "port=0\nkeepupnet=0\n");
  s->start();
  const platform::Socket waiting = loop.tcpSocket();
  ASSERT_TRUE(s->connector().lookups().addLookup(
      {loop.lookup("localhost", &s->connector()), waiting, "localhost", "1"}));
  s->shutdown();
  EXPECT_FALSE(loop.isOpen(waiting));
  EXPECT_EQ(loop.openSocketCount(), 0u);
  test::runFor(loop, 20);  // the lookup's completion finds no servent listening
  EXPECT_EQ(loop.openSocketCount(), 0u);
}

}  // namespace
}  // namespace qv
