// The Gnutella link layer over real loopback sockets: the handshake in both
// directions, HTTP requests on the Gnutella port, cutting the byte stream into
// descriptors, and the per-link output queue when a peer stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "node/product.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using platform::Socket;
using test::Descriptor;
using test::ScriptedPeer;
using test::ServentHarness;
using test::testId;
using test::waitFor;

constexpr const char* kQuiet = "port=0\nkeepupnet=0\nmyttl2=5\n";
constexpr const char* kFreshStats = "0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping";

std::vector<Socket> linkSockets(core::Servent& s) {
  std::vector<Socket> out;
  for (int i = 1; i <= s.links().connections().highestUsed(); ++i) {
    if (s.links().connections().slot(i).socket != platform::kInvalidSocket) {
      out.push_back(s.links().connections().slot(i).socket);
    }
  }
  return out;
}

// Connects the peer to the servent and waits until the servent holds the
// link; returns the servent's socket for it.
Socket connectPeer(platform::EventLoop& loop, ServentHarness& s, ScriptedPeer& peer) {
  const std::vector<Socket> before = linkSockets(*s);
  peer.connectTo(s->listener().port());
  Socket link = platform::kInvalidSocket;
  waitFor(loop, [&] {
    for (Socket sock : linkSockets(*s)) {
      if (std::find(before.begin(), before.end(), sock) == before.end()) link = sock;
    }
    return link != platform::kInvalidSocket;
  });
  return link;
}

// Connects and completes the handshake: the servent answers and pings.
Socket handshakePeer(platform::EventLoop& loop, ServentHarness& s, ScriptedPeer& peer) {
  const Socket link = connectPeer(loop, s, peer);
  peer.sendConnect();
  if (!waitFor(loop, [&] { return peer.descriptors().size() == 1; })) {
    return platform::kInvalidSocket;
  }
  return link;
}

std::string piece(const std::string& s, std::size_t from, std::size_t n = std::string::npos) {
  return s.substr(from, n);
}

void setStatsText(ServentHarness& s, const std::string& text) {
  s.dialogs().main.at(dialog::ids::main::kStatsText).setText(text);
}

std::string statsText(ServentHarness& s) {
  return s.dialogs().main.at(dialog::ids::main::kStatsText).text();
}

TEST(Handshake, AnIncomingConnectLineIsAnsweredAndStartsTheFirstPingCycle) {
  platform::EventLoop loop;
  ServentHarness s(loop, kQuiet);
  s->start();
  setStatsText(s, "stale");
  s->pingPong().totals().hosts = 9;
  const platform::Guid startupPingId = s->pingPong().ourPingId();

  ScriptedPeer first(loop);
  const Socket link = connectPeer(loop, s, first);
  ASSERT_NE(link, platform::kInvalidSocket);
  EXPECT_TRUE(s.linkRows().empty()) << "no row before the handshake";
  first.sendConnect();
  ASSERT_TRUE(waitFor(loop, [&] { return first.descriptors().size() == 1; }));
  test::runFor(loop, 30);

  // Exactly the answer line, then the ping of a new cycle.
  const Descriptor& ping = first.descriptors()[0];
  EXPECT_EQ(first.received(), std::string(test::kOkLine) + ping.bytes());
  EXPECT_EQ(ping.function, 0x00);
  EXPECT_EQ(ping.id, s->pingPong().ourPingId());
  EXPECT_NE(ping.id, startupPingId);
  EXPECT_EQ(ping.ttl, 5);
  EXPECT_EQ(ping.hops, 0);
  EXPECT_EQ(ping.lengthField, 0u);
  EXPECT_TRUE(s->links().connections().isHandshaken(link));
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{"127.0.0.1|Incoming|OK: 0,0,0"});
  EXPECT_EQ(statsText(s), kFreshStats);
  EXPECT_EQ(s->pingPong().totals().hosts, 0u);

  // Once a tick has counted a handshaken link, a second link only gets a
  // ping of the running cycle: no reset, no new cycle, nothing for the first.
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().linkCounts().handshaken == 1; }));
  setStatsText(s, "stale");
  ScriptedPeer second(loop);
  ASSERT_NE(handshakePeer(loop, s, second), platform::kInvalidSocket);
  test::runFor(loop, 30);
  EXPECT_EQ(second.received(), std::string(test::kOkLine) + ping.bytes());
  EXPECT_EQ(statsText(s), "stale");
  EXPECT_EQ(first.descriptors().size(), 1u);
  EXPECT_EQ(s.linkRows(), (std::vector<std::string>{"127.0.0.1|Incoming|OK: 0,0,0",
                                                    "127.0.0.1|Incoming|OK: 0,0,0"}));
}

// The incoming 0.6 limit counts the links that are up (or answered) now: a
// slot freed by a closed 0.6 link, and left free below the highest one in
// use, does not count against a later greeting.
TEST(Handshake, AClosed06LinkNoLongerCountsAgainstTheIncoming06Limit) {
  const std::string greeting =
      "GNUTELLA CONNECT/0.6\r\nUser-Agent: Test\r\nX-Ultrapeer: False\r\n\r\n";
  platform::EventLoop loop;
  ServentHarness s(loop, kQuiet);
  s->links().setIncoming06Limit(1);
  s->start();

  ScriptedPeer low(loop), first(loop), high(loop);
  const Socket lowLink = handshakePeer(loop, s, low);  // slot 1, 0.4
  const Socket link = connectPeer(loop, s, first);     // slot 2, 0.6
  ASSERT_NE(lowLink, platform::kInvalidSocket);
  ASSERT_NE(link, platform::kInvalidSocket);
  first.send(greeting);
  ASSERT_TRUE(
      waitFor(loop, [&] { return first.received().find("\r\n\r\n") != std::string::npos; }));
  first.send("GNUTELLA/0.6 200 OK\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().is06(link); }));
  ASSERT_NE(handshakePeer(loop, s, high), platform::kInvalidSocket);  // slot 3, 0.4

  // The 0.6 link ends, then the 0.4 link below it: slot 2 stays free.
  first.close();
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().find(link) == 0; }));
  low.close();
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().connections().find(lowLink) == 0; }));

  ScriptedPeer second(loop);  // slot 1
  ASSERT_NE(connectPeer(loop, s, second), platform::kInvalidSocket);
  second.send(greeting);
  ASSERT_TRUE(
      waitFor(loop, [&] { return second.received().find("\r\n\r\n") != std::string::npos; }));
  EXPECT_TRUE(second.received().starts_with("GNUTELLA/0.6 200 OK\r\n")) << second.received();
}

// An incoming 0.6 greeting, answered in full (no deflate asked for, so the
// stream stays plain) and ended by the peer's Bye, then one too many, turned
// away with hosts to try; with 0.6 off a 0.6 greeting is closed unanswered.
TEST(Handshake, AnIncoming06GreetingIsAnsweredOrTurnedAway) {
  const std::string greeting =
      "GNUTELLA CONNECT/0.6\r\nUser-Agent: Test\r\nX-Ultrapeer: False\r\n\r\n";
  platform::EventLoop loop;
  ServentHarness s(loop, kQuiet, {"127.0.0.1:1", "203.0.113.5:6346"});
  s->links().setIncoming06Limit(1);
  s->start();

  ScriptedPeer first(loop);
  const Socket link = connectPeer(loop, s, first);
  ASSERT_NE(link, platform::kInvalidSocket);
  first.send(greeting.substr(0, 30));  // a block may come over several reads
  test::runFor(loop, 20);
  first.send(greeting.substr(30));
  ASSERT_TRUE(
      waitFor(loop, [&] { return first.received().find("\r\n\r\n") != std::string::npos; }));
  EXPECT_TRUE(first.received().starts_with("GNUTELLA/0.6 200 OK\r\n")) << first.received();
  EXPECT_EQ(first.received().find("Content-Encoding"), std::string::npos);
  EXPECT_FALSE(s->links().isLink(link)) << "not before the final block";
  first.send("GNUTELLA/0.6 200 OK\r\n\r\n" + test::makePing(testId(1), 2).bytes());
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().is06(link); }));
  EXPECT_FALSE(s->links().isUltrapeer(link));
  // The ping that came with the final block was answered.
  ASSERT_TRUE(waitFor(loop, [&] {
    return first.received().find(std::string(reinterpret_cast<const char*>(testId(1).data()),
                                             16)) != std::string::npos;
  }));

  ScriptedPeer second(loop);
  ASSERT_NE(connectPeer(loop, s, second), platform::kInvalidSocket);
  second.send(greeting);
  ASSERT_TRUE(waitFor(loop, [&] { return second.closed(); }));
  EXPECT_TRUE(second.received().starts_with("GNUTELLA/0.6 503 ")) << second.received();
  EXPECT_NE(second.received().find("\r\nX-Try-Ultrapeers: 203.0.113.5:6346"), std::string::npos);

  // A Bye ends the link; nothing after it in the same read is taken.
  const int messages = s->counters().messagesReceived;
  const std::string byePayload = std::string("\xC8\x00", 2) + "Done" + '\0';  // code 200
  first.send(test::makeDescriptor(0x02, testId(2), 1, 0, byePayload).bytes() +
             test::makePing(testId(3), 2).bytes());
  ASSERT_TRUE(waitFor(loop, [&] { return first.closed(); }));
  EXPECT_FALSE(s->links().isLink(link));
  EXPECT_EQ(s->counters().messagesReceived, messages);

  s->links().set06(false, {});
  ScriptedPeer third(loop);
  ASSERT_NE(connectPeer(loop, s, third), platform::kInvalidSocket);
  third.send(greeting);
  ASSERT_TRUE(waitFor(loop, [&] { return third.closed(); }));
  EXPECT_EQ(third.receivedSize(), 0u);
}

// With 0.6 off an outgoing link greets with the 0.4 line; with it on, with a
// 0.6 block, which a 0.4 peer may answer the 0.4 way. Either way the link
// completes on the peer's OK line.
class OutgoingGreeting : public ::testing::TestWithParam<bool> {};

TEST_P(OutgoingGreeting, CompletesOnOk) {
  const bool with06 = GetParam();
  platform::EventLoop loop;
  ScriptedPeer peer(loop);
  peer.listen();
  ServentHarness s(loop,
                   std::string("port=0\nkeepupnet=1\nmyttl2=6\ngnutella06=") + (with06 ? "1" : "0"),
                   {"127.0.0.1:1", peer.entry()});
  s->start();
  ASSERT_TRUE(waitFor(loop, [&] { return !peer.handshakeLine().empty(); }));
  test::runFor(loop, 30);
  if (with06) {
    EXPECT_TRUE(peer.received().starts_with("GNUTELLA CONNECT/0.6\r\n")) << peer.received();
    EXPECT_NE(peer.received().find("\r\nX-Ultrapeer: False\r\n"), std::string::npos);
    EXPECT_NE(peer.received().find("\r\nUser-Agent: Gnutella Quorvane v0.21 [beta]\r\n"),
              std::string::npos);
  } else {
    EXPECT_EQ(peer.received(), test::kConnectLine);
  }
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{peer.entry() + "|Outgoing|OK: 0,0,0"});
  const std::vector<Socket> links = linkSockets(*s);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_FALSE(s->links().connections().isHandshaken(links[0]));
  EXPECT_TRUE(peer.descriptors().empty()) << "no descriptor before the handshake completes";

  peer.sendOk();
  ASSERT_TRUE(waitFor(loop, [&] { return peer.descriptors().size() == 1; }));
  EXPECT_TRUE(s->links().connections().isHandshaken(links[0]));
  EXPECT_EQ(peer.descriptors()[0].id, s->pingPong().ourPingId());
  EXPECT_EQ(peer.descriptors()[0].ttl, 6);
  EXPECT_EQ(statsText(s), kFreshStats);
}

INSTANTIATE_TEST_SUITE_P(Handshake, OutgoingGreeting, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "With06" : "Only04"; });

// The push proxy an ultrapeer offers in its answer is kept while its link
// lasts; the same offer from a peer that is no ultrapeer is not taken.
TEST(Handshake, AnUltrapeersPushProxyIsKeptWhileItsLinkLasts) {
  platform::EventLoop loop;
  ScriptedPeer ultrapeer(loop), peer(loop);
  ultrapeer.listen();
  peer.listen();
  ServentHarness s(loop, "port=0\nkeepupnet=2\ngnutella06=1", {ultrapeer.entry(), peer.entry()});
  s->start();
  ASSERT_TRUE(waitFor(
      loop, [&] { return !ultrapeer.handshakeLine().empty() && !peer.handshakeLine().empty(); }));
  const std::string offer = "X-Push-Proxy: 127.0.0.9:6350\r\n\r\n";
  ultrapeer.send("GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\n" + offer);
  peer.send("GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: False\r\n" + offer);
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().linkCounts().handshaken == 2; }));
  const std::vector<platform::Endpoint> offered{{platform::addressFromOctets(127, 0, 0, 9), 6350}};
  EXPECT_EQ(s->links().pushProxies(), offered);

  s.dialogs().gnutellaNet.at(dialog::ids::net::kKeepUp).setText("0");
  ultrapeer.close();
  ASSERT_TRUE(waitFor(loop, [&] { return s->links().linkCounts().handshaken == 1; }));
  EXPECT_TRUE(s->links().pushProxies().empty());
}

// What a link that has not completed its handshake makes of each read. Each
// string is its own read; what names nothing yet is kept for the next.
TEST(Handshake, ReadsBeforeTheHandshake) {
  const Descriptor push = test::makePush(testId(7), 5, 0, testId(8), 1,
                                         platform::addressFromOctets(127, 0, 0, 1), 6346);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool handshaken;
    std::string answer;  // what the peer receives before any descriptor
  };
  const std::vector<Case> cases = {
      {"connect line in one read", {"GNUTELLA CONNECT/0.4\n\n"}, true, "GNUTELLA OK\n"},
      {"connect line amid other bytes",
       {"hi GNUTELLA CONNECT/0.4\n\nthere"},
       true,
       "GNUTELLA OK\n"},
      {"connect line split over two reads",
       {"GNUTELLA CONN", "ECT/0.4\n\n"},
       true,
       "GNUTELLA OK\n"},
      {"connect line behind a zero byte",
       {std::string("x\0GNUTELLA CONNECT/0.4\n\n", 24)},
       false,
       ""},
      {"ok line on an incoming link", {"GNUTELLA OK\n"}, false, ""},
      {"noise", {"HELLO\r\n\r\n"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::EventLoop loop;
    ServentHarness s(loop, kQuiet);
    s->start();
    ScriptedPeer peer(loop);
    const Socket link = connectPeer(loop, s, peer);
    ASSERT_NE(link, platform::kInvalidSocket);
    for (const std::string& read : c.reads) {
      peer.send(read);
      test::runFor(loop, 30);  // the servent takes each piece as a read of its own
    }
    EXPECT_EQ(s->links().connections().isHandshaken(link), c.handshaken);
    EXPECT_TRUE(s->links().connections().isConnected(link));
    EXPECT_EQ(s->transfers().find(link), 0);
    const std::string pingBytes =
        c.handshaken ? test::makePing(s->pingPong().ourPingId(), 5).bytes() : std::string();
    EXPECT_EQ(peer.received(), c.answer + pingBytes);
    if (!c.handshaken) continue;
    // The bytes that came with the handshake line were not kept: the next
    // descriptor is framed from its first byte.
    EXPECT_EQ(s->counters().messagesReceived, 0);
    peer.send(push);
    ASSERT_TRUE(waitFor(loop, [&] { return s->counters().messagesReceived == 1; }));
    EXPECT_EQ(s->links().connections().slotFill(link), 0u);
  }
}

// An HTTP request, of any method, goes to the file server, which answers and
// closes; a GIV goes to the download client, which closes one that answers
// no push of ours without a word.
TEST(Handshake, AnHttpRequestAsFirstReadIsAnsweredAndLeavesTheLinks) {
  const std::string notAllowed = std::string("HTTP/1.1 405 Method Not Allowed\r\nServer: ") +
                                 node::kProductName +
                                 "\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: "
                                 "close\r\n\r\n";
  const struct {
    const char* request;
    std::string answer;
  } cases[] = {
      {"GET /get/1/a.mp3 HTTP/1.0\r\nUser-Agent: Gnutella\r\n\r\n",
       std::string("HTTP/1.0 404 Not Found\r\nServer: ") + node::kProductName +
           "\r\nContent-Type:text/html\r\n\r\n<B>404 NOT FOUND</B>"},
      {"GIV 1:0123456789ABCDEF0123456789ABCDEF/a.mp3\n\n", ""},
      {"POST /get/1/a.mp3 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", notAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    platform::EventLoop loop;
    ServentHarness s(loop, kQuiet);
    s->start();
    ScriptedPeer peer(loop);
    const Socket link = connectPeer(loop, s, peer);
    ASSERT_NE(link, platform::kInvalidSocket);
    peer.send(c.request);
    ASSERT_TRUE(waitFor(loop, [&] { return peer.closed(); }));
    EXPECT_EQ(peer.received(), c.answer);
    EXPECT_EQ(s->links().connections().find(link), 0);
    EXPECT_FALSE(loop.isOpen(link));
    ASSERT_TRUE(
        waitFor(loop, [&] { return s->links().connections().linkCounts().connected == 0; }));
    EXPECT_TRUE(s.linkRows().empty());
  }
}

// Peers that connect and then say nothing useful hold a slot only until the
// handshake deadline, on the servent's clock; a linked peer is never cut.
TEST(Handshake, ConnectionsThatDoNotCompleteTheHandshakeInTimeAreClosed) {
  platform::EventLoop loop;
  ServentHarness s(loop, kQuiet);
  s.fakeTime = 5000;
  s->start();
  ScriptedPeer linked(loop), silent(loop), trickling(loop), chatty(loop);
  ASSERT_NE(handshakePeer(loop, s, linked), platform::kInvalidSocket);
  const Socket silentLink = connectPeer(loop, s, silent);
  const Socket tricklingLink = connectPeer(loop, s, trickling);
  const Socket chattyLink = connectPeer(loop, s, chatty);
  trickling.send("GNUTELLA CONN");
  chatty.send("HELLO\r\n\r\n");
  const std::vector<Socket> waiting = {silentLink, tricklingLink, chattyLink};
  const std::vector<ScriptedPeer*> peers = {&silent, &trickling, &chatty};

  *s.fakeTime += net::kHandshakeDeadlineMs - 1;
  test::runFor(loop, 450);  // two refreshes
  for (Socket link : waiting) EXPECT_NE(s->links().connections().find(link), 0);

  *s.fakeTime += 1;
  for (ScriptedPeer* peer : peers) ASSERT_TRUE(waitFor(loop, [&] { return peer->closed(); }));
  for (Socket link : waiting) EXPECT_EQ(s->links().connections().find(link), 0);
  EXPECT_EQ(linkSockets(*s).size(), 1u);
  EXPECT_FALSE(linked.closed());
  EXPECT_EQ(s.linkRows().size(), 1u);
}

// One address holds at most kLinksPerAddress incoming connections, open
// links included; others are taken, and a freed one makes room again.
TEST(Handshake, OneAddressHoldsOnlyItsShareOfTheSlots) {
  platform::EventLoop loop;
  ServentHarness s(loop, kQuiet);
  s->start();
  const platform::Endpoint hoarder{platform::addressFromOctets(127, 0, 0, 40), 6346};
  const platform::Endpoint other{platform::addressFromOctets(127, 0, 0, 41), 6346};
  std::vector<Socket> theirs;
  auto adopt = [&](const platform::Endpoint& from, bool handshaken) {
    Socket ours = platform::kInvalidSocket, peer = platform::kInvalidSocket;
    EXPECT_TRUE(loop.socketPair(&ours, &peer));
    theirs.push_back(peer);
    s->links().adoptIncoming(ours, from);
    if (handshaken) s->links().connections().setHandshaken(ours);
    return ours;
  };
  std::vector<Socket> held;
  for (int i = 0; i < net::kLinksPerAddress; ++i) held.push_back(adopt(hoarder, i % 2 == 0));
  for (Socket link : held) EXPECT_NE(s->links().connections().find(link), 0);

  const Socket refused = adopt(hoarder, false);
  EXPECT_EQ(s->links().connections().find(refused), 0);
  EXPECT_FALSE(loop.isOpen(refused));
  EXPECT_NE(s->links().connections().find(adopt(other, false)), 0);

  s->links().remove(held.front());
  EXPECT_NE(s->links().connections().find(adopt(hoarder, false)), 0);
  for (Socket peer : theirs) loop.close(peer);
}

// A link that falls silent is asked for a sign of life once; any answer
// keeps it, silence closes it.
TEST(Handshake, ASilentLinkIsPingedThenClosed) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answers" : "stays silent");
    platform::EventLoop loop;
    ServentHarness s(loop, kQuiet);
    s.fakeTime = 5000;
    s->start();
    ScriptedPeer peer(loop);
    const Socket link = handshakePeer(loop, s, peer);
    ASSERT_NE(link, platform::kInvalidSocket);
    peer.clearDescriptors();

    *s.fakeTime += net::kLinkIdleMs - 1;
    test::runFor(loop, 450);  // two refreshes
    EXPECT_TRUE(peer.descriptors().empty());
    *s.fakeTime += 1;
    ASSERT_TRUE(waitFor(loop, [&] { return peer.descriptors().size() == 1; }));
    EXPECT_EQ(peer.descriptors()[0].function, 0x00);
    EXPECT_EQ(peer.descriptors()[0].ttl, 1);
    test::runFor(loop, 450);
    EXPECT_EQ(peer.descriptors().size(), 1u) << "one ping per silence";

    if (answers) {
      peer.send(test::makePong(peer.descriptors()[0].id, 1, 0,
                               platform::addressFromOctets(127, 0, 0, 1), 6346)
                    .bytes());
      ASSERT_TRUE(waitFor(loop, [&] { return s->counters().messagesReceived != 0; }));
    }
    *s.fakeTime += net::kIdleAnswerMs;
    test::runFor(loop, 450);
    EXPECT_EQ(peer.closed(), !answers);
    EXPECT_EQ(s->links().isLink(link), answers);
  }
}

// Text that names no handshake line is gathered only up to a bound.
TEST(Handshake, AConnectionSendingEndlessNoiseIsClosed) {
  platform::EventLoop loop;
  ServentHarness s(loop, kQuiet);
  s->start();
  ScriptedPeer peer(loop);
  const Socket link = connectPeer(loop, s, peer);
  peer.send(std::string(net::kHandshakeLimit, 'n'));
  test::runFor(loop, 50);
  EXPECT_NE(s->links().connections().find(link), 0);
  peer.send("n");
  ASSERT_TRUE(waitFor(loop, [&] { return peer.closed(); }));
  EXPECT_EQ(s->links().connections().find(link), 0);
}

// A servent with one handshaken scripted peer.
class LinkedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    s->start();
    link = handshakePeer(loop, s, peer);
    ASSERT_NE(link, platform::kInvalidSocket);
    peer.clearDescriptors();
  }
  std::uint32_t fill() { return s->links().connections().slotFill(link); }
  std::uint32_t partialReads() { return s->links().connections().slotPartialReads(link); }
  int messages() { return s->counters().messagesReceived; }
  // Sends `bytes` and waits until the servent has taken them as one more read.
  void sendRead(const std::string& bytes, std::uint32_t partialReadsAfter) {
    peer.send(bytes);
    ASSERT_TRUE(waitFor(loop, [&] { return partialReads() == partialReadsAfter; }));
  }

  platform::EventLoop loop;
  ServentHarness s{loop, kQuiet};
  ScriptedPeer peer{loop};
  Socket link = platform::kInvalidSocket;
};

using Framing = LinkedPeer;

TEST_F(Framing, DescriptorsCutAcrossReadsAreDispatchedWholeAndInOrder) {
  const std::string d1 = test::makeDescriptor(0x40, testId(1), 5, 0, std::string(26, 'a')).bytes();
  const std::string d2 = test::makeDescriptor(0x02, testId(2), 5, 0, std::string(30, 'b')).bytes();
  const std::string d3 = test::makeDescriptor(0x40, testId(3), 5, 0, std::string(26, 'c')).bytes();

  sendRead(piece(d1, 0, 10), 1);
  EXPECT_EQ(fill(), 10u);
  EXPECT_EQ(messages(), 0);

  // The rest of the first, the second whole and five bytes of the third.
  peer.send(piece(d1, 10) + d2 + piece(d3, 0, 5));
  ASSERT_TRUE(waitFor(loop, [&] { return messages() == 2; }));
  EXPECT_EQ(fill(), 5u);
  EXPECT_EQ(partialReads(), 0u)
      << "a read that completes descriptors ends the run of partial reads";

  peer.send(piece(d3, 5));
  ASSERT_TRUE(waitFor(loop, [&] { return messages() == 3; }));
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(partialReads(), 0u);
  EXPECT_EQ(s->links().connections().slotFor(link)->receivedCount, 3u);
  EXPECT_EQ(s->counters().routingErrors, 0);
}

TEST_F(Framing, WholeDescriptorsOfEverySize) {
  struct Case {
    std::size_t payload;
    int routingErrors;  // over 64,000 bytes a descriptor is framed but refused
  };
  int errors = 0;
  int count = 0;
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{64000, 0}, Case{64001, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.payload);
    peer.send(test::makeDescriptor(0x40, testId(static_cast<std::uint32_t>(c.payload)), 5, 0,
                                   std::string(c.payload, 'p')));
    ++count;
    errors += c.routingErrors;
    ASSERT_TRUE(waitFor(loop, [&] { return messages() == count; }));
    EXPECT_EQ(s->counters().routingErrors, errors);
    EXPECT_EQ(fill(), 0u);
    EXPECT_EQ(partialReads(), 0u);
  }
}

// A descriptor trickling in two bytes per read. While no read has completed
// anything for more than 50 reads, the next read throws away what is held.
TEST(FramingLimits, ADescriptorTricklingInOverManyReads) {
  struct Case {
    int reads;
    bool dispatched;
  };
  for (const Case& c : {Case{51, true}, Case{52, false}}) {
    SCOPED_TRACE(c.reads);
    platform::EventLoop loop;
    ServentHarness s(loop, kQuiet);
    s->start();
    ScriptedPeer peer(loop);
    const Socket link = handshakePeer(loop, s, peer);
    ASSERT_NE(link, platform::kInvalidSocket);
    const std::size_t whole = 23 + 2 * static_cast<std::size_t>(c.reads - 1) - 2;
    const std::string d =
        test::makeDescriptor(0x40, testId(1), 5, 0, std::string(whole - 23, 'q')).bytes();
    // Every read but the last completes nothing; the last completes the descriptor.
    for (int i = 0; i < c.reads - 1; ++i) {
      peer.send(piece(d, 2 * static_cast<std::size_t>(i), 2));
      ASSERT_TRUE(waitFor(loop,
                          [&] {
                            return s->links().connections().slotPartialReads(link) ==
                                   static_cast<std::uint32_t>(i + 1);
                          }))
          << "read " << i + 1;
    }
    ASSERT_LT(2 * static_cast<std::size_t>(c.reads - 1), d.size());
    peer.send(piece(d, 2 * static_cast<std::size_t>(c.reads - 1)));
    ASSERT_TRUE(waitFor(loop, [&] {
      return s->links().connections().slotPartialReads(link) == 0 &&
             s->counters().messagesReceived + s->counters().routingErrors == 1;
    }));
    EXPECT_EQ(s->counters().messagesReceived, c.dispatched ? 1 : 0);
    EXPECT_EQ(s->counters().routingErrors, c.dispatched ? 0 : 1);
    EXPECT_EQ(s->links().connections().slotFill(link), 0u);

    // Either way the stream is in step again.
    peer.send(test::makeDescriptor(0x40, testId(2), 5, 0).bytes());
    ASSERT_TRUE(
        waitFor(loop, [&] { return s->counters().messagesReceived == (c.dispatched ? 2 : 1); }));
    EXPECT_EQ(s->links().connections().slotFill(link), 0u);
  }
}

TEST_F(Framing, AReadThatDoesNotFitBehindTheHeldBytesIsDiscarded) {
  // A header announcing 65,535 payload bytes: more than the buffer can hold.
  Descriptor huge = test::makeDescriptor(0x40, testId(1), 5, 0);
  huge.lengthField = 0xFFFF;
  peer.send(huge.bytes());
  ASSERT_TRUE(waitFor(loop, [&] { return fill() == 23; }));
  std::uint32_t held = 23;
  for (int i = 0; i < 4; ++i) {
    peer.send(std::string(16000, 'z'));
    held += 16000;
    ASSERT_TRUE(waitFor(loop, [&] { return fill() == held; }));
  }
  ASSERT_EQ(held, 64023u);
  EXPECT_EQ(s->counters().routingErrors, 0);

  peer.send(std::string(2000, 'z'));
  ASSERT_TRUE(waitFor(loop, [&] { return s->counters().routingErrors == 1; }));
  test::runFor(loop, 30);
  EXPECT_EQ(s->counters().routingErrors, 1);
  EXPECT_LE(fill(), net::kReceiveBufferSize);
  EXPECT_EQ(messages(), 0);
  EXPECT_TRUE(s->links().connections().isConnected(link));
}

// Large descriptors arriving faster than the servent reads them: a read then
// ends in the middle of a descriptor and the next one brings more than the
// rest of the buffer holds. None of them may be lost.
TEST_F(Framing, ABurstOfLargeDescriptorsIsFramedWithoutLoss) {
  constexpr int kCount = 40;
  std::string burst;
  for (int i = 0; i < kCount; ++i) {
    burst += test::makeDescriptor(0x02, testId(static_cast<std::uint32_t>(i)), 5, 0,
                                  std::string(30000, 'b'))
                 .bytes();
  }
  peer.send(burst);
  ASSERT_TRUE(
      waitFor(loop, [&] { return messages() == kCount || s->counters().routingErrors > 0; }));
  EXPECT_EQ(s->counters().routingErrors, 0);
  EXPECT_EQ(messages(), kCount);
  EXPECT_EQ(fill(), 0u);
}

// Once the handshake is done every byte is descriptor stream, whatever it
// spells: a descriptor whose bytes read like a request or a handshake line is
// framed and dispatched, not answered.
TEST_F(Framing, HandshakeAndRequestTextOnAHandshakenLinkIsJustDescriptorBytes) {
  platform::Guid getId;
  const std::string get = "GET / HTTP/1.0\r\n";
  std::copy(get.begin(), get.end(), getId.begin());
  peer.send(test::makeDescriptor(0x40, getId, 5, 0).bytes());
  ASSERT_TRUE(waitFor(loop, [&] { return messages() == 1; }));
  peer.send(
      test::makeDescriptor(0x02, testId(2), 5, 0, "GNUTELLA CONNECT/0.4\n\nGNUTELLA OK\n").bytes());
  ASSERT_TRUE(waitFor(loop, [&] { return messages() == 2; }));
  test::runFor(loop, 30);
  EXPECT_EQ(peer.receivedSize(), test::kOkLine.size() + 23) << "no second answer, no new ping";
  EXPECT_TRUE(s->links().connections().isHandshaken(link));
  EXPECT_EQ(s->transfers().find(link), 0);
  EXPECT_FALSE(peer.closed());
}

// A peer that stops reading while another floods the servent with queries:
// the servent's queue for it is bounded, what does not fit is dropped whole
// and counted, replies still get through, and when the peer reads again the
// stream holds only whole descriptors in their order.
TEST(OutputQueue, ASlowReaderGetsWholeDescriptorsAndTheRestIsDroppedAndCounted) {
  platform::EventLoop loop;
  ServentHarness s(loop, kQuiet);
  s->start();
  ScriptedPeer slow(loop);
  ScriptedPeer flooder(loop);
  const Socket slowLink = handshakePeer(loop, s, slow);
  ASSERT_NE(slowLink, platform::kInvalidSocket);
  const Socket floodLink = handshakePeer(loop, s, flooder);
  ASSERT_NE(floodLink, platform::kInvalidSocket);

  // The slow peer's own query goes out through the flooder, so that a hit
  // can come back to it later.
  const platform::Guid ownQuery = testId(0xFFFF, 0x5A);
  slow.send(test::makeQuery(ownQuery, 5, 0, "own"));
  ASSERT_TRUE(waitFor(loop, [&] { return flooder.descriptors().size() == 2; }));
  slow.clearDescriptors();
  slow.pauseReading();

  const std::string text(30000, 'f');
  const int messagesBefore = s->counters().messagesReceived;
  const int droppedBefore = s->counters().droppedMessages;
  std::uint32_t sent = 0;
  // Flood until the servent has had to drop for the slow peer. Each query
  // is sent once the previous one was dispatched, so that every read the
  // servent makes holds at most one of them.
  while (s->links().connections().slotFor(slowLink)->droppedCount < 20 && sent < 900) {
    flooder.send(test::makeQuery(testId(sent++), 5, 0, text));
    ASSERT_TRUE(waitFor(
        loop,
        [&] { return s->counters().messagesReceived - messagesBefore == static_cast<int>(sent); }))
        << "query " << sent;
  }
  ASSERT_EQ(s->counters().routingErrors, 0);
  const net::SocketSlot& slot = *s->links().connections().slotFor(slowLink);
  ASSERT_GT(slot.droppedCount, 0u) << "the slow peer's socket never filled";
  EXPECT_LE(slot.output.waiting(), net::kRequestQueueLimit);

  // A reply still finds room behind the queued requests.
  flooder.send(test::makeQueryHit(ownQuery, 5, 0, platform::addressFromOctets(127, 0, 0, 1), 6346,
                                  28, {{1, 1000, "hit.mp3"}}, testId(0, 0x11)));
  ASSERT_TRUE(waitFor(loop, [&] {
    return s->counters().messagesReceived - messagesBefore == static_cast<int>(sent) + 1;
  }));
  const std::uint32_t dropped = slot.droppedCount;
  EXPECT_EQ(s->counters().droppedMessages - droppedBefore, static_cast<int>(dropped));
  EXPECT_EQ(s->links().connections().slotFor(floodLink)->droppedCount, 0u);

  slow.resumeReading();
  const std::size_t expected = sent - dropped + 1;
  ASSERT_TRUE(waitFor(
      loop, [&] { return slow.descriptors().size() >= expected; }, 20000))
      << slow.descriptors().size() << " of " << expected;
  test::runFor(loop, 50);
  EXPECT_EQ(slow.descriptors().size(), expected);
  EXPECT_EQ(slow.unframedBytes(), 0u) << "a descriptor was cut";

  // Every query whole and in the order sent, then the hit.
  const std::string payload = test::makeQuery(testId(0), 5, 0, text).payload;
  std::uint32_t last = 0;
  bool first = true;
  const std::vector<Descriptor>& got = slow.descriptors();
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const Descriptor& d = got[i];
    ASSERT_EQ(d.function, 0x80) << i;
    ASSERT_EQ(d.ttl, 4) << i;
    ASSERT_EQ(d.hops, 1) << i;
    ASSERT_EQ(d.payload, payload) << i;
    const std::uint32_t n = d.id[0] | d.id[1] << 8 | d.id[2] << 16 | std::uint32_t{d.id[3]} << 24;
    ASSERT_EQ(d.id, testId(n)) << i;
    ASSERT_TRUE(first || n > last) << i;
    last = n;
    first = false;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().function, 0x81);
  EXPECT_EQ(got.back().id, ownQuery);
  EXPECT_EQ(s->links().connections().slotFor(slowLink)->output.waiting(), 0u);
}

}  // namespace
}  // namespace qv
