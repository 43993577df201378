// Our ultrapeer as its leaves' push proxy over real loopback sockets: the
// offer in the handshake a leaf gets, a hit from the leaf routed through,
// and pushes asked on the Gnutella port going to the leaf's link, or
// answered 404 and 400; a servent that is no ultrapeer answers the path as
// it always did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base32.h"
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

constexpr std::uint8_t kPush = 0x40;
constexpr const char* kUltrapeer = "port=0\nkeepupnet=0\nmyttl2=5\nultrapeer=always\n";
constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);

std::string hexOf(const platform::Guid& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : id) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

// One request on the Gnutella port, the whole answer once the servent closed.
std::string ask(platform::EventLoop& loop, std::uint16_t port, const std::string& request) {
  ScriptedPeer client(loop);
  client.connectTo(port);
  client.send(request);
  EXPECT_TRUE(waitFor(loop, [&] { return client.closed(); })) << request;
  return client.received();
}

// The servent's link to a leaf that completed its handshake, or none.
Socket leafLink(core::Servent& s) {
  Socket found = platform::kInvalidSocket;
  s.links().forEachLink([&](Socket socket) {
    if (s.links().isLeaf(socket)) found = socket;
  });
  return found;
}

TEST(PushProxy, AnUltrapeerPassesPushesOnToTheLeafWhoseHitsItCarried) {
  platform::EventLoop loop;
  ServentHarness up(loop, kUltrapeer);
  up->start();
  const std::uint16_t port = up->listener().port();

  // A leaf: offered our push proxy where it reached us.
  ScriptedPeer leaf(loop);
  leaf.connectTo(port);
  leaf.send("GNUTELLA CONNECT/0.6\r\nUser-Agent: Test\r\nX-Ultrapeer: False\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return !leaf.handshakeLine().empty(); })) << leaf.received();
  EXPECT_NE(
      leaf.handshakeLine().find("\r\nX-Push-Proxy: 127.0.0.1:" + std::to_string(port) + "\r\n"),
      std::string::npos)
      << leaf.handshakeLine();
  leaf.send("GNUTELLA/0.6 200 OK\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return leafLink(*up) != platform::kInvalidSocket; }));

  // A 0.4 peer searches; the leaf's hit goes back to it through us.
  ScriptedPeer asker(loop);
  asker.connectTo(port);
  asker.sendConnect();
  ASSERT_TRUE(waitFor(loop, [&] { return !asker.handshakeLine().empty(); }));
  asker.send(test::makeQuery(testId(1), 3, 0, "song"));
  platform::Guid leafServent = testId(77, 0x3C);
  ASSERT_TRUE(waitFor(loop, [&] { return up->counters().messagesReceived >= 1; }));
  leaf.send(test::makeQueryHit(testId(1), 3, 0, kLoopback, 6349, 56, {{5, 1000, "song.mp3"}},
                               leafServent));
  ASSERT_TRUE(waitFor(loop, [&] { return !asker.descriptorsOf(0x81).empty(); }));
  // The asker's own servent, known through its link only: no leaf of ours.
  platform::Guid askerServent = testId(78, 0x3D);
  asker.send(
      test::makeQueryHit(testId(2), 3, 0, kLoopback, 6350, 56, {{1, 10, "x.mp3"}}, askerServent));
  ASSERT_TRUE(waitFor(loop, [&] {
    return up->router().pushRoutes().linkTo(askerServent) != platform::kInvalidSocket;
  }));

  const std::string b32 = platform::base32Encode(leafServent.data(), leafServent.size());
  const struct {
    std::string request;
    std::string status;
    std::uint32_t file;  // of the push the leaf gets, for a 202
    platform::Endpoint requester;
  } cases[] = {
      {"GET /gnutella/push-proxy?ServerId=" + b32 +
           "&file=7 HTTP/1.1\r\n"
           "X-Node: 127.0.0.2:6348\r\n\r\n",
       "HTTP/1.1 202 Accepted\r\n",
       7,
       {platform::addressFromOctets(127, 0, 0, 2), 6348}},
      {"GET /gnet/push-proxy?GUID=" + hexOf(leafServent) + " HTTP/1.0\r\n\r\n",
       "HTTP/1.1 202 Accepted\r\n",
       0,
       {kLoopback, 6346}},
      {"GET /gnutella/push-proxy?ServerId=" +
           platform::base32Encode(askerServent.data(), askerServent.size()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n",
       0,
       {}},
      {"GET /gnet/push-proxy?guid=" + hexOf(testId(79)) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n",
       0,
       {}},
      {"GET /gnutella/push-proxy?ServerId=" + b32 + "&file=x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    leaf.clearDescriptors();
    const std::string answer = ask(loop, port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    if (c.status != "HTTP/1.1 202 Accepted\r\n") {
      test::runFor(loop, 50);
      EXPECT_TRUE(leaf.descriptorsOf(kPush).empty());
      continue;
    }
    ASSERT_TRUE(waitFor(loop, [&] { return !leaf.descriptorsOf(kPush).empty(); }));
    const std::vector<Descriptor> pushes = leaf.descriptorsOf(kPush);
    ASSERT_EQ(pushes.size(), 1u);
    const Descriptor& push = pushes.front();
    EXPECT_EQ(push.ttl, 1);
    EXPECT_EQ(push.hops, 0);
    ASSERT_EQ(push.payload.size(), 26u);
    EXPECT_EQ(push.payload.substr(0, 16),
              std::string(reinterpret_cast<const char*>(leafServent.data()), 16));
    EXPECT_EQ(le32(push.payload, 16), c.file);
    std::string octets;
    for (int i = 0; i < 4; ++i) octets += static_cast<char>(c.requester.address >> (8 * i) & 0xFF);
    EXPECT_EQ(push.payload.substr(20, 4), octets) << "a.b.c.d in order";
    EXPECT_EQ(static_cast<std::uint8_t>(push.payload[24]) |
                  static_cast<std::uint8_t>(push.payload[25]) << 8,
              c.requester.port);
    EXPECT_NE(push.id, testId(1)) << "a fresh id";
  }
}

// Without being an ultrapeer the path is no push proxy: it gets what any
// other resource gets, and nothing is pushed.
TEST(PushProxy, AServentThatIsNoUltrapeerAnswersThePathAsBefore) {
  platform::EventLoop loop;
  ServentHarness leafMode(loop, "port=0\nkeepupnet=0\n");
  leafMode->start();
  const std::uint16_t port = leafMode->listener().port();
  const std::string any = ask(loop, port, "GET /other HTTP/1.1\r\n\r\n");
  const std::string proxy = ask(
      loop, port, "GET /gnutella/push-proxy?ServerId=AAAQEAYEAUDAOCAJBIFQYDIOB4 HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(any.empty());
  EXPECT_EQ(proxy.substr(0, proxy.find("\r\n")), any.substr(0, any.find("\r\n"))) << proxy;
}

}  // namespace
}  // namespace qv
