// The push proxy we are to our leaves, without sockets: what a request on
// a push proxy path asks, where the push is to send the leaf, and which
// servents' pushes go out, on which link and with which fields.
#include "http/push_proxy_server.h"

#include <gtest/gtest.h>

#include <string>

#include "gnutella/descriptor.h"
#include "support/fake_links.h"

namespace qv::http {
namespace {

using Kind = PushProxyAsk::Kind;

// 00 01 02 ... 0F, as base32 and as hex.
constexpr const char* kBase32 = "AAAQEAYEAUDAOCAJBIFQYDIOB4";
constexpr const char* kHex = "000102030405060708090a0b0c0d0e0f";

platform::Guid counting() {
  platform::Guid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(PushProxyAsk, ReadsBothPathsAndTheirParameters) {
  const std::string b32 = kBase32;
  const std::string hex = kHex;
  const struct {
    std::string resource;
    Kind kind;
    std::uint32_t file;
  } cases[] = {
      {"/gnutella/push-proxy?ServerId=" + b32, Kind::Asked, 0},
      {"/gnutella/push-proxy?ServerID=" + b32 + "&file=12", Kind::Asked, 12},
      {"/gnutella/push-proxy?serverid=" + b32 + "======&File=4294967295", Kind::Asked, 4294967295u},
      {"/gnutella/push-proxy?file=3&ServerId=" + b32, Kind::Asked, 3},
      {"/gnutella/push-proxy?x=1&&ServerId=" + b32 + "&flag", Kind::Asked, 0},
      {"/Gnutella/Push-Proxy?ServerId=" + std::string("aaaqeayeaudaocajbifqydiob4"), Kind::Asked,
       0},
      {"/gnet/push-proxy?guid=" + hex + "&file=5", Kind::Asked, 5},
      {"/gnet/push-proxy?GUID=000102030405060708090A0B0C0D0E0F", Kind::Asked, 0},
      {"/gnutella/push-proxy?ServerId=" + b32 + "&ServerId=AAAA", Kind::Asked, 0},  // first
      // A push proxy path that says nothing we can act on.
      {"/gnutella/push-proxy", Kind::Malformed, 0},
      {"/gnutella/push-proxy?file=3", Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=", Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=" + b32.substr(0, 25), Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=" + b32 + "A", Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=" + b32.substr(0, 25) + "1", Kind::Malformed, 0},
      {"/gnet/push-proxy?guid=" + hex.substr(0, 30), Kind::Malformed, 0},
      {"/gnet/push-proxy?guid=" + hex.substr(0, 31) + "g", Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=" + b32 + "&file=", Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=" + b32 + "&file=-1", Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=" + b32 + "&file=4294967296", Kind::Malformed, 0},
      {"/gnutella/push-proxy?ServerId=" + b32 + "&file=12345678901", Kind::Malformed, 0},
      // Anything else is no push proxy request.
      {"/", Kind::None, 0},
      {"/gnutella/push-proxy/x?ServerId=" + b32, Kind::None, 0},
      {"/gnutella/push-prox?ServerId=" + b32, Kind::None, 0},
      {"/get/1/push-proxy", Kind::None, 0},
      {"", Kind::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    const PushProxyAsk ask = parsePushProxyAsk(c.resource);
    EXPECT_EQ(ask.kind, c.kind);
    if (c.kind != Kind::Asked) continue;
    EXPECT_EQ(ask.servent, counting());
    EXPECT_EQ(ask.fileIndex, c.file);
  }
}

TEST(PushProxyAsk, TheRequesterComesFromXNodeElseTheConnection) {
  constexpr std::uint32_t kConnection = platform::addressFromOctets(127, 0, 0, 7);
  const platform::Endpoint fromConnection{kConnection, 6346};
  const std::string first = "GET /gnutella/push-proxy?ServerId=x HTTP/1.1\r\n";
  const struct {
    std::string head;
    platform::Endpoint want;
  } cases[] = {
      {first + "X-Node: 127.0.0.2:6348\r\n\r\n", {platform::addressFromOctets(127, 0, 0, 2), 6348}},
      {first + "Host: a\r\nx-node:127.0.0.3:1\r\n\r\n",
       {platform::addressFromOctets(127, 0, 0, 3), 1}},
      {first + "X-Node: 127.0.0.4\r\n\r\n", {platform::addressFromOctets(127, 0, 0, 4), 6346}},
      {first + "X-Node: 127.0.0.2:6348\n\n", {platform::addressFromOctets(127, 0, 0, 2), 6348}},
      {first + "\r\nX-Node: 127.0.0.2:6348\r\n\r\n", fromConnection},  // after the head: body
      {first + "X-Node: 127.0.0.2:0\r\n\r\n", fromConnection},
      {first + "X-Node: 127.0.0.2:70000\r\n\r\n", fromConnection},
      {first + "X-Node: 0.0.0.0:6346\r\n\r\n", fromConnection},
      {first + "X-Node: somewhere:6346\r\n\r\n", fromConnection},
      {first + "X-Nodes: 127.0.0.2:6348\r\n\r\n", fromConnection},
      {first + "\r\n", fromConnection},
      {"", fromConnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(pushRequester(c.head, kConnection), c.want);
  }
}

TEST(PushProxyAsk, AnswersHaveNoBodyAndClose) {
  for (const auto& [status, line] :
       {std::pair{202, "HTTP/1.1 202 Accepted\r\n"}, std::pair{400, "HTTP/1.1 400 Bad Request\r\n"},
        std::pair{404, "HTTP/1.1 404 Not Found\r\n"}}) {
    const std::string answer = pushProxyAnswer(status);
    EXPECT_TRUE(answer.starts_with(line)) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  }
}

// A push goes only to a leaf the push routes lead to: with a fresh id, TTL
// 1, hops 0, the servent, the file and the requester, counted on the link.
TEST(LeafPushProxy, PushesOnlyToALeafThatSentTheServentsHits) {
  test::FakeLinks links;
  constexpr platform::Socket kLeaf = 11, kUltrapeer = 12, kGone = 13;
  links.links = {{kLeaf, true, false, 0, true}, {kUltrapeer, true, false, 0, false}};
  gnutella::PushRoutes routes;
  platform::Guid leafServent = counting();
  platform::Guid otherServent{}, goneServent{}, unknown{};
  otherServent[0] = 0x77;
  goneServent[0] = 0x78;
  unknown[0] = 0x79;
  routes.learn(leafServent, kLeaf);
  routes.learn(otherServent, kUltrapeer);
  routes.learn(goneServent, kGone);
  LeafPushProxy proxy(links, routes);
  const platform::Endpoint requester{platform::addressFromOctets(127, 0, 0, 2), 6348};

  for (const platform::Guid& id : {otherServent, goneServent, unknown}) {
    PushProxyAsk ask{Kind::Asked, id, 3};
    EXPECT_FALSE(proxy.forward(ask, requester));
  }
  EXPECT_TRUE(links.sent.empty());

  EXPECT_TRUE(proxy.forward({Kind::Asked, leafServent, 9}, requester));
  EXPECT_TRUE(proxy.forward({Kind::Asked, leafServent, 9}, requester));
  const std::vector<std::string> sent = links.sentTo(kLeaf);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(links.countsOf(kLeaf).sent, 2u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sent[0].data());
  ASSERT_EQ(sent[0].size(), gnutella::kPushSize);
  const gnutella::DescriptorHeader header = gnutella::readHeader(bytes);
  EXPECT_EQ(header.function, gnutella::kPush);
  EXPECT_EQ(header.ttl, 1);
  EXPECT_EQ(header.hops, 0);
  EXPECT_NE(header.id,
            gnutella::readHeader(reinterpret_cast<const std::uint8_t*>(sent[1].data())).id)
      << "each push has an id of its own";
  const auto request =
      gnutella::readPush(bytes + gnutella::kHeaderSize, sent[0].size() - gnutella::kHeaderSize);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, (gnutella::PushRequest{leafServent, 9, requester.address, requester.port}));

  links.full = true;
  EXPECT_FALSE(proxy.forward({Kind::Asked, leafServent, 9}, requester));
}

}  // namespace
}  // namespace qv::http
