// Small Gnutella networks of servents in one process, on one loop, over
// loopback links: pings spreading out, pongs finding their way back, the
// duplicate filter on a loop, and which pongs are collected.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using test::Descriptor;
using test::ScriptedPeer;
using test::ServentHarness;
using test::testId;
using test::waitFor;

constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);

// A servent listening on a port of its own and advertising 127.0.0.1 and that
// port in its pongs; it keeps `keepUp` links, taken from `hosts`.
struct Node {
  Node(platform::EventLoop& loop, std::uint16_t p, int keepUp, std::vector<std::string> hosts)
      : port(p),
        h(loop,
          "port=" + std::to_string(p) + "\nkeepupnet=" + std::to_string(keepUp) +
              "\nforceip=1\nforceip_addr=16777343\nmyttl2=5\nmaxttl2=7\n",
          hosts) {}
  std::string entry() const { return "127.0.0.1:" + std::to_string(port); }
  core::Servent& operator*() { return *h; }
  core::Servent* operator->() { return h.servent.get(); }

  std::uint16_t port;
  ServentHarness h;
};

// Ports on 127.0.0.1 for the nodes, known before any of them starts (each
// node's host list names the others), and held for them until the test ends.
class NodePorts {
 public:
  explicit NodePorts(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) held_.emplace_back(test::HeldPort::kServentListens);
  }
  std::uint16_t operator[](std::size_t i) const { return held_[i].port(); }

 private:
  std::vector<test::HeldPort> held_;
};

// Runs the loop until none of `nodes` has taken in a message for 100 ms (at
// most 5 s): the pings the links' handshakes sent, and their pongs, have all
// arrived, so that counts taken afterwards see only what the test sends.
void settle(platform::EventLoop& loop, std::initializer_list<Node*> nodes) {
  const auto taken = [&] {
    int sum = 0;
    for (Node* n : nodes) sum += (*n)->counters().messagesReceived;
    return sum;
  };
  for (int round = 0; round < 50; ++round) {
    const int before = taken();
    test::runFor(loop, 100);
    if (taken() == before) return;
  }
}

void setKeepUp(Node& n, const std::string& target) {
  n.h.dialogs().gnutellaNet.at(dialog::ids::net::kKeepUp).setText(target);
}

int occurrences(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<int>(std::count(list.begin(), list.end(), item));
}

int links06(core::Servent& s) {
  int n = 0;
  s.links().forEachLink([&](platform::Socket link) { n += s.links().is06(link) ? 1 : 0; });
  return n;
}

int routeEntries(core::Servent& s, const platform::Guid& id) {
  int n = 0;
  for (int i = 0; i < gnutella::kRouteEntries; ++i) n += s.router().routes().entry(i).id == id;
  return n;
}

// A - B - C - P, with P a scripted peer: A's ping reaches the far end with its
// TTL and hops counted along the way, and every pong, P's included, goes back
// along the ping's path to A and nowhere else.
TEST(Routing, PongsFollowThePingBackAlongALine) {
  platform::EventLoop loop;
  const NodePorts ports(3);
  Node b(loop, ports[1], 0, {});
  Node a(loop, ports[0], 1, {b.entry()});
  Node c(loop, ports[2], 1, {b.entry()});
  b->start();
  a->start();
  c->start();
  ScriptedPeer p(loop);
  p.connectTo(c.port);
  p.sendConnect();
  // Connected to B but never handshaken: it must get no descriptor at all.
  ScriptedPeer mute(loop);
  mute.connectTo(b.port);
  ASSERT_TRUE(waitFor(loop, [&] {
    return a->links().connections().linkCounts().handshaken == 1 &&
           b->links().connections().linkCounts().handshaken == 2 &&
           b->links().connections().linkCounts().connected == 3 &&
           c->links().connections().linkCounts().handshaken == 2 && !p.descriptors().empty();
  }));
  for (Node* n : {&a, &b, &c}) setKeepUp(*n, "0");
  settle(loop, {&a, &b, &c});
  // The servents speak 0.6 among themselves (deflated both ways), P 0.4.
  EXPECT_EQ(links06(*a), 1);
  EXPECT_EQ(links06(*b), 2);
  EXPECT_EQ(links06(*c), 1);

  const std::vector<std::string> bHosts = b.h.hostList(), cHosts = c.h.hostList();
  const gnutella::NetworkTotals bTotals = b->pingPong().totals(), cTotals = c->pingPong().totals();
  const int aMessages = a->counters().messagesReceived;
  p.clearDescriptors();
  a->pingPong().resetNetworkTotals();
  a->pingPong().pingAll();
  const platform::Guid ping = a->pingPong().ourPingId();

  ASSERT_TRUE(waitFor(loop, [&] { return p.descriptors().size() == 1; }));
  const Descriptor& far = p.descriptors()[0];
  EXPECT_EQ(far.function, 0x00);
  EXPECT_EQ(far.id, ping);
  EXPECT_EQ(far.ttl, 3) << "5 from A, one less per hop";
  EXPECT_EQ(far.hops, 2);
  p.send(test::makePong(ping, 5, 0, kLoopback, 7001, 12, 345));

  ASSERT_TRUE(waitFor(loop, [&] { return a->pingPong().totals().hosts == 3; }));
  test::runFor(loop, 50);
  EXPECT_EQ(a->pingPong().totals().hosts, 3u);
  EXPECT_EQ(a->pingPong().totals().files, 12u);
  EXPECT_EQ(a->pingPong().totals().kilobytes, 345u);
  EXPECT_EQ(a->counters().messagesReceived - aMessages, 3) << "the three pongs and nothing else";
  const std::vector<std::string> aHosts = a.h.hostList();
  for (const std::string& host : {b.entry(), c.entry(), std::string("127.0.0.1:7001")}) {
    EXPECT_EQ(occurrences(aHosts, host), 1) << host;
  }
  EXPECT_EQ(routeEntries(*c, ping), 2) << "C took the ping in once";
  // The replies were only passed on: the other nodes collected nothing.
  EXPECT_EQ(b.h.hostList(), bHosts);
  EXPECT_EQ(c.h.hostList(), cHosts);
  EXPECT_EQ(b->pingPong().totals().hosts, bTotals.hosts);
  EXPECT_EQ(c->pingPong().totals().hosts, cTotals.hosts);
  EXPECT_EQ(p.descriptors().size(), 1u) << "P got no reply: none was for it";
  EXPECT_EQ(mute.receivedSize(), 0u);

  // A reply nobody asked for goes nowhere.
  const int bMessages = b->counters().messagesReceived;
  const int cMessages = c->counters().messagesReceived;
  p.send(test::makePong(testId(99), 5, 0, kLoopback, 7002));
  ASSERT_TRUE(waitFor(loop, [&] { return c->counters().messagesReceived == cMessages + 1; }));
  test::runFor(loop, 50);
  EXPECT_EQ(b->counters().messagesReceived, bMessages);
  EXPECT_EQ(occurrences(a.h.hostList(), "127.0.0.1:7002"), 0);
}

// A - B - P: a hit for A's previous search, arriving late through B, ends
// at A. Sent back to B it would bounce between the two until its TTL ran out.
TEST(Routing, ALateHitForAnEarlierSearchIsNotSentBack) {
  platform::EventLoop loop;
  const NodePorts ports(2);
  Node b(loop, ports[1], 0, {});
  Node a(loop, ports[0], 1, {b.entry()});
  b->start();
  a->start();
  ScriptedPeer p(loop);
  p.connectTo(b.port);
  p.sendConnect();
  ASSERT_TRUE(waitFor(loop, [&] {
    return a->links().connections().linkCounts().handshaken == 1 &&
           b->links().connections().linkCounts().handshaken == 2;
  }));
  settle(loop, {&a, &b});
  p.clearDescriptors();

  a->search().queryAll("first", 0);
  ASSERT_TRUE(waitFor(loop, [&] { return !p.descriptors().empty(); }));
  const platform::Guid first = p.descriptors()[0].id;
  ASSERT_EQ(first, a->search().ourQueryId());
  a->search().queryAll("second", 0);
  ASSERT_TRUE(waitFor(loop, [&] { return p.descriptors().size() == 2; }));

  const int aDropped = a->counters().droppedMessages;
  const int bMessages = b->counters().messagesReceived;
  p.send(test::makeQueryHit(first, 6, 0, kLoopback, 7003, 56, {{1, 100, "late.mp3"}}, testId(77)));
  ASSERT_TRUE(waitFor(loop, [&] { return a->counters().droppedMessages == aDropped + 1; }));
  test::runFor(loop, 100);
  EXPECT_EQ(b->counters().messagesReceived, bMessages + 1) << "only P's hit reached B";
  EXPECT_EQ(a->search().resultCount(), 0u);
  EXPECT_EQ(p.descriptors().size(), 2u);
}

// A - B - C - D - A: A's ping reaches C over two paths. C answers and passes
// on only the first copy, so A hears from each of the others exactly once.
TEST(Routing, ALoopDeliversEachPingOnce) {
  platform::EventLoop loop;
  const NodePorts ports(4);
  auto entryOf = [&](int i) { return "127.0.0.1:" + std::to_string(ports[i % 4]); };
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(
        std::make_unique<Node>(loop, ports[i], 0, std::vector<std::string>{entryOf(i + 1)}));
  }
  // Every node listens before any of them reaches out.
  for (auto& n : nodes) (*n)->start();
  for (auto& n : nodes) {
    setKeepUp(*n, "1");
    (*n)->connector().keepUp(1);  // before any incoming link counts toward the target
  }
  ASSERT_TRUE(waitFor(loop, [&] {
    return std::all_of(nodes.begin(), nodes.end(), [](const std::unique_ptr<Node>& n) {
      return (*n)->links().connections().linkCounts().handshaken == 2;
    });
  }));
  for (auto& n : nodes) setKeepUp(*n, "0");
  settle(loop, {nodes[0].get(), nodes[1].get(), nodes[2].get(), nodes[3].get()});

  Node& a = *nodes[0];
  Node& c = *nodes[2];
  const int aMessages = a->counters().messagesReceived;
  const int cMessages = c->counters().messagesReceived;
  a->pingPong().resetNetworkTotals();
  a->pingPong().pingAll();
  const platform::Guid ping = a->pingPong().ourPingId();

  ASSERT_TRUE(waitFor(loop, [&] { return a->pingPong().totals().hosts >= 3; }));
  test::runFor(loop, 100);
  EXPECT_EQ(a->pingPong().totals().hosts, 3u);
  EXPECT_EQ(a->counters().messagesReceived - aMessages, 3)
      << "three pongs; no copy of the ping came back round";
  EXPECT_EQ(c->counters().messagesReceived - cMessages, 2) << "a copy over each path";
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(routeEntries(**nodes[i], ping), 2) << "node " << i << " took the ping in once";
    EXPECT_EQ(occurrences(a.h.hostList(), entryOf(i)), 1) << entryOf(i);
  }
  EXPECT_EQ(routeEntries(*a, ping), 2) << "A's own ping, one entry per link";
}

// Which pongs answering the servent's ping are collected: the host list
// gets each new host once, the totals count every collected pong and leave
// out implausible counts, and hosts the host list refuses (private networks
// other than ours, shared address space) and short pongs are ignored
// entirely.
TEST(PingPong, CollectedPongs) {
  platform::EventLoop loop;
  ServentHarness s(loop, "port=0\nkeepupnet=0\n");
  s->start();
  ScriptedPeer p(loop);
  p.connectTo(s->listener().port());
  p.sendConnect();
  ASSERT_TRUE(waitFor(loop, [&] { return p.descriptors().size() == 1; }));
  const platform::Guid ours = s->pingPong().ourPingId();
  ASSERT_EQ(p.descriptors()[0].id, ours);

  struct Case {
    std::uint32_t address;
    std::uint32_t files, kilobytes;
  };
  const std::vector<Case> pongs = {
      {platform::addressFromOctets(10, 1, 2, 3), 1, 1},
      {platform::addressFromOctets(192, 168, 1, 1), 1, 1},
      {platform::addressFromOctets(172, 16, 0, 1), 99999, 5},
      {platform::addressFromOctets(100, 64, 0, 1), 100000, 104857600},
      {platform::addressFromOctets(192, 169, 0, 1), 1, 2},
      {platform::addressFromOctets(127, 0, 0, 1), 0, 104857599},
      {platform::addressFromOctets(172, 16, 0, 1), 0, 0},
  };
  std::string stream;
  for (const Case& c : pongs)
    stream += test::makePong(ours, 5, 0, c.address, 6346, c.files, c.kilobytes).bytes();
  // Too short to hold a host; and a pong answering someone else's ping.
  Descriptor shortPong =
      test::makePong(ours, 5, 0, platform::addressFromOctets(172, 16, 9, 9), 6346);
  shortPong.payload.pop_back();
  shortPong.lengthField = 13;
  stream += shortPong.bytes();
  stream +=
      test::makePong(testId(5), 5, 0, platform::addressFromOctets(172, 16, 9, 8), 6346).bytes();
  const int writeBefore = s->pingPong().pongSamples().writePosition;
  p.send(stream);
  const int count = static_cast<int>(pongs.size()) + 2;
  ASSERT_TRUE(waitFor(loop, [&] { return s->counters().messagesReceived == count; }));

  EXPECT_EQ(s.hostList(), (std::vector<std::string>{"192.169.0.1:6346", "127.0.0.1:6346"}));
  EXPECT_EQ(s->pingPong().totals().hosts, 2u);
  EXPECT_EQ(s->pingPong().totals().files, 1u);
  EXPECT_EQ(s->pingPong().totals().kilobytes, 2u + 104857599u);
  // One sample per collected pong (ticks may already be showing them).
  const gnutella::PongSampleRing& ring = s->pingPong().pongSamples();
  EXPECT_EQ(ring.writePosition - writeBefore, 2);
  const gnutella::NetworkTotals& last =
      ring.samples[(ring.writePosition + gnutella::kPongSamples - 1) % gnutella::kPongSamples];
  EXPECT_EQ(last.hosts, 2u);
  EXPECT_EQ(last.files, s->pingPong().totals().files);
  EXPECT_EQ(last.kilobytes, s->pingPong().totals().kilobytes);
}

}  // namespace
}  // namespace qv
