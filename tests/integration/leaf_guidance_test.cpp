// Leaf guidance between ultrapeers over real loopback sockets: what an
// ultrapeer tells the ultrapeers that dial it as its links to other
// ultrapeers add up, one that comes as its leaf when asked, and an
// ultrapeer that may step down becoming the leaf of one it dials.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/link06.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using platform::Socket;
using test::ScriptedPeer;
using test::ServentHarness;
using test::waitFor;

constexpr const char* kQuiet = "port=0\nkeepupnet=0\nmyttl2=5\n";
constexpr const char* kUltrapeerConnect =
    "GNUTELLA CONNECT/0.6\r\nUser-Agent: Test\r\nX-Ultrapeer: True\r\n\r\n";

TEST(LeafGuidance, AnUltrapeerWithUltrapeersEnoughAsksTheNextToComeAsItsLeaf) {
  platform::EventLoop loop;
  ServentHarness up(loop, kQuiet);
  up->start();
  up->links().setUltrapeer(true, core::kLeavesHeld);
  const std::uint16_t port = up->listener().port();
  const std::string proxy = "\r\nX-Push-Proxy: 127.0.0.1:" + std::to_string(port) + "\r\n";

  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int i = 0; i < net::kUltrapeerLinksEnough; ++i) {
    SCOPED_TRACE(i);
    auto& peer = *peers.emplace_back(std::make_unique<ScriptedPeer>(loop));
    peer.connectTo(port);
    peer.send(kUltrapeerConnect);
    ASSERT_TRUE(waitFor(loop, [&] { return !peer.handshakeLine().empty(); }));
    EXPECT_NE(peer.handshakeLine().find("\r\nX-Ultrapeer-Needed: True\r\n"), std::string::npos)
        << peer.handshakeLine();
    EXPECT_EQ(peer.handshakeLine().find(proxy), std::string::npos) << peer.handshakeLine();
    peer.send("GNUTELLA/0.6 200 OK\r\n\r\n");
    ASSERT_TRUE(waitFor(loop, [&] { return up->links().ultrapeerLinkCount() == i + 1; }));
  }
  EXPECT_EQ(up->links().leafCount(), 0);

  ScriptedPeer next(loop);
  next.connectTo(port);
  next.send(kUltrapeerConnect);
  ASSERT_TRUE(waitFor(loop, [&] { return !next.handshakeLine().empty(); }));
  EXPECT_NE(next.handshakeLine().find("\r\nX-Ultrapeer-Needed: False\r\n"), std::string::npos)
      << next.handshakeLine();
  EXPECT_NE(next.handshakeLine().find(proxy), std::string::npos) << next.handshakeLine();
  next.send("GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: False\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return up->links().leafCount() == 1; }));
  EXPECT_EQ(up->links().ultrapeerLinkCount(), net::kUltrapeerLinksEnough);
}

// Dialling an ultrapeer that says it needs no more of them: a servent that
// may step down answers as a leaf and opens as its leaf (taking its push
// proxy); one that may not stays an ultrapeer beside it.
class SteppingDown : public ::testing::TestWithParam<bool> {};

TEST_P(SteppingDown, OnlyAServentThatMayStepsDown) {
  const bool mayStepDown = GetParam();
  platform::EventLoop loop;
  ScriptedPeer other(loop);
  other.listen();
  ServentHarness s(loop, "port=0\nkeepupnet=1\n", {other.entry()});
  s->start();
  // Before the dial's connection is up: its greeting is an ultrapeer's.
  s->links().setUltrapeer(true, core::kLeavesHeld);
  s->links().setMayStepDown(mayStepDown);
  ASSERT_TRUE(waitFor(loop, [&] { return !other.handshakeLine().empty(); }));
  ASSERT_NE(other.handshakeLine().find("\r\nX-Ultrapeer: True\r\n"), std::string::npos)
      << other.handshakeLine();
  const std::size_t connectSize = other.received().size();
  other.send(
      "GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\nX-Ultrapeer-Needed: False\r\n"
      "X-Push-Proxy: 127.0.0.9:6350\r\n\r\n");
  ASSERT_TRUE(waitFor(
      loop, [&] { return other.received().find("\r\n\r\n", connectSize) != std::string::npos; }));
  const std::string final = other.received().substr(connectSize);
  EXPECT_TRUE(final.starts_with("GNUTELLA/0.6 200 OK\r\n")) << final;
  EXPECT_EQ(final.find("X-Ultrapeer: False\r\n") != std::string::npos, mayStepDown) << final;

  Socket link = platform::kInvalidSocket;
  ASSERT_TRUE(waitFor(loop, [&] {
    s->links().forEachLink([&](Socket socket) { link = socket; });
    return link != platform::kInvalidSocket;
  }));
  EXPECT_EQ(s->links().isUltrapeer(link), mayStepDown) << "we are its leaf";
  EXPECT_FALSE(s->links().isLeaf(link));
  EXPECT_EQ(s->links().ultrapeerLinkCount(), mayStepDown ? 0 : 1);
  const std::vector<platform::Endpoint> proxies = s->links().pushProxies();
  EXPECT_EQ(proxies.size(), mayStepDown ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(LeafGuidance, SteppingDown, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "MayStepDown" : "MayNot"; });

}  // namespace
}  // namespace qv
