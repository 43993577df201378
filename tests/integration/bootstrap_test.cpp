// Joining from an empty host catcher through GWebCache servers: stub caches
// on 127.0.0.1, the servent's clock faked so that the waits between rounds
// are stepped through, never slept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrap/bootstrapper.h"
#include "node/product.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/stub_web_server.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using test::ServentHarness;
using test::StubWebServer;
using test::waitFor;

constexpr std::uint32_t kWait = bootstrap::kFirstRoundWaitMs;


// Several slow refreshes (one every 200 ms): long enough for the servent to
// ask a cache if it were going to. Only ever used to see that nothing happens.
void severalRefreshes(platform::EventLoop& loop) { test::runFor(loop, 700); }

TEST(Bootstrap, AnEmptyHostCatcherFillsFromACacheAndALinkComesUp) {
  platform::EventLoop loop;
  test::ScriptedPeer peer(loop);
  peer.listen();
  StubWebServer cache(loop);
  const test::HeldPort deadPort;
  const std::string dead = deadPort.entry();
  cache.answerWith(StubWebServer::ok("I|pong|Stub 1.0|gnutella\r\nH|" + dead + "|20\r\nH|" +
                                     peer.entry() + "|5\r\nU|http://other.example/g.php|3\r\n"));
  ServentHarness s(loop, "port=0\nkeepupnet=1\ngwebcaches=" + cache.url() + "\n");
  s.fakeTime = 1000;
  s->start();

  // The keep-up dials the hosts the cache named in order: the first refuses,
  // the second links.
  ASSERT_TRUE(
      waitFor(loop, [&] { return peer.handshakeLine().starts_with("GNUTELLA CONNECT/0.6\r\n"); }));
  EXPECT_TRUE(s.hostList().empty());
  ASSERT_EQ(cache.requestCount(), 1);
  EXPECT_EQ(cache.requests()[0],
            std::string("GET /gwc.php?get=1&hostfile=1&net=gnutella&client=") + node::kVendorCode +
                "&version=" + node::kProductVersion +
                " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(cache.port()) +
                "\r\nUser-Agent: " + node::kProductName + "\r\nConnection: close\r\n");
  severalRefreshes(loop);
  EXPECT_EQ(cache.requestCount(), 1) << "a link is up: no more hosts are needed";

  s->shutdown();
  EXPECT_NE(s.box.read("quorvane.ini").find("\ngwebcaches=" + cache.url() + "\n"),
            std::string::npos)
      << s.box.read("quorvane.ini");
}

TEST(Bootstrap, NoCacheIsAskedWhileTheKeepUpHasHostsOrWantsNoLink) {
  platform::EventLoop loop;
  StubWebServer cache(loop);
  cache.answerWith(StubWebServer::ok("1.2.3.4:6346\n"));
  test::TestListener a(loop), b(loop), c(loop);
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"no link wanted", "port=0\nkeepupnet=0\n", {}},
      {"links up from the catcher", "port=0\nkeepupnet=2\n", {a.entry(), b.entry(), c.entry()}},
  };
  for (const Case& k : cases) {
    ServentHarness s(loop, k.settings + "gwebcaches=" + cache.url() + "\n", k.hosts);
    s.fakeTime = 1000;
    s->start();
    severalRefreshes(loop);
    EXPECT_EQ(cache.requestCount(), 0) << k.name;
  }
}

TEST(Bootstrap, FailingCachesAreAskedInRoundsThatWaitLongerEachTime) {
  platform::EventLoop loop;
  StubWebServer cache(loop);
  cache.answerWith("HTTP/1.0 503 Busy\r\n\r\n");
  const test::HeldPort refusedPort;
  const std::string refused = "http://" + refusedPort.entry() + "/";
  ServentHarness s(loop, "port=0\nkeepupnet=2\ngwebcaches=" + refused + ";" + cache.url() + "\n");
  s.fakeTime = 1000;
  s->start();

  // Each round ends with the stub's answer read (the stub is last in the list).
  const auto roundEnds = [&](int requests) {
    return waitFor(
        loop, [&] { return cache.requestCount() == requests && !s->bootstrapper().fetching(); });
  };
  const auto stepAndCount = [&](std::uint32_t ms) {
    *s.fakeTime += ms;
    severalRefreshes(loop);
    return cache.requestCount();
  };
  // The first round moves on from the refused cache to the busy one, then stops.
  ASSERT_TRUE(roundEnds(1));
  EXPECT_EQ(stepAndCount(0), 1);
  EXPECT_EQ(stepAndCount(kWait - 1), 1);
  *s.fakeTime += 1;
  ASSERT_TRUE(roundEnds(2));
  EXPECT_EQ(stepAndCount(2 * kWait - 1), 2) << "the wait doubles";
  *s.fakeTime += 1;
  ASSERT_TRUE(roundEnds(3));
  EXPECT_EQ(s->bootstrapper().nextFailureWaitMs(), 8 * kWait);

  // A round that brings hosts resets the wait; its hosts lead nowhere, so the
  // catcher is soon empty again and the next round comes after the first wait.
  const test::HeldPort dead1, dead2;
  cache.answerWith(StubWebServer::ok(dead1.entry() + "\n" + dead2.entry() + "\n"));
  *s.fakeTime += 4 * kWait;
  ASSERT_TRUE(roundEnds(4));
  ASSERT_TRUE(waitFor(loop, [&] { return s.hostList().size() == 1; }));
  cache.answerWith("HTTP/1.0 503 Busy\r\n\r\n");
  EXPECT_EQ(stepAndCount(kWait - 1), 4);
  *s.fakeTime += 1;
  ASSERT_TRUE(roundEnds(5));

  // The longest wait is the cap, however many rounds fail.
  for (int round = 0; round < 12; ++round) {
    *s.fakeTime += bootstrap::kLongestRoundWaitMs;
    ASSERT_TRUE(roundEnds(6 + round)) << round;
  }
  EXPECT_EQ(s->bootstrapper().nextFailureWaitMs(), bootstrap::kLongestRoundWaitMs);
}

TEST(Bootstrap, ASilentCacheTimesOutAndTheNextIsAsked) {
  platform::EventLoop loop;
  StubWebServer silent(loop), good(loop);
  silent.answerWith("");
  good.answerWith(StubWebServer::ok("H|127.0.0.1:1|1\nH|127.0.0.1:2|1\n"));
  ServentHarness s(loop,
                   "port=0\nkeepupnet=1\ngwebcaches=" + silent.url() + ";" + good.url() + "\n");
  s.fakeTime = 1000;
  s->start();
  ASSERT_TRUE(waitFor(loop, [&] { return silent.requestCount() == 1; }));
  severalRefreshes(loop);
  EXPECT_EQ(good.requestCount(), 0) << "the silent cache is waited for";
  *s.fakeTime += http::kHttpGetTimeoutMs;
  ASSERT_TRUE(waitFor(loop, [&] { return good.requestCount() == 1; }));
  ASSERT_TRUE(waitFor(loop, [&] { return !s.hostList().empty(); }));
  EXPECT_EQ(s.hostList().front(), "127.0.0.1:1");
  EXPECT_EQ(silent.requestCount(), 1);
}

}  // namespace
}  // namespace qv
