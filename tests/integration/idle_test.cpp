// A servent with nothing to do sleeps: no tick runs until an event on the
// loop, a command from the pages or its next deadline, and the tick count
// and the slow refresh go on as if the tick had run through the sleep.
#include <gtest/gtest.h>
#include <uv.h>

#include <string>

#include "bootstrap/bootstrapper.h"
#include "dialog/ids.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/stub_web_server.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using test::ScriptedPeer;
using test::ServentHarness;
using test::waitFor;

TEST(Idle, ALinkKeepsTheTickRunningAndTheServentSleepsOnceItEnds) {
  platform::EventLoop loop;
  ServentHarness s(loop, "port=0\nkeepupnet=0\n");
  s->start();
  ASSERT_TRUE(waitFor(loop, [&] { return s->asleep(); }));
  const int slept = s->tickCount();
  test::runFor(loop, 300);
  EXPECT_EQ(s->tickCount(), slept) << "no tick while asleep";

  ScriptedPeer peer(loop);
  peer.connectTo(s->listener().port());
  ASSERT_TRUE(waitFor(loop, [&] { return peer.connected(); }));
  peer.sendConnect();
  ASSERT_TRUE(waitFor(loop, [&] { return peer.descriptors().size() == 1; })) << "answer and ping";
  EXPECT_FALSE(s->asleep());
  ASSERT_TRUE(waitFor(loop, [&] { return s.linkRows().size() == 1; }));
  test::runFor(loop, 500);
  EXPECT_FALSE(s->asleep()) << "an open link is watched (its idle limit)";
  EXPECT_GT(s->tickCount(), slept + 20);
  EXPECT_EQ(s.dialogs().main.at(ids::main::kConnectionsText).text(),
            "1 gnutellaNet\r\n0 uploads\r\n0 downloads");

  peer.close();
  ASSERT_TRUE(waitFor(loop, [&] { return s->asleep(); }));
  EXPECT_EQ(s.dialogs().main.at(ids::main::kConnectionsText).text(),
            "0 gnutellaNet\r\n0 uploads\r\n0 downloads")
      << "the pages were refreshed before the sleep";
}

TEST(Idle, ACommandWakesItAtOnceAndTheTicksSleptThroughAreCounted) {
  platform::EventLoop loop;
  ServentHarness s(loop, "port=0\nkeepupnet=0\n");
  s.fakeTime = 1000;
  s->start();
  ASSERT_TRUE(waitFor(loop, [&] { return s->asleep(); }));
  const int slept = s->tickCount();
  s->counters().messagesReceived = 7;
  *s.fakeTime += 1005;

  // A click in the window reaches the pages without a turn of the loop.
  dialog::Dialog& main = s.dialogs().main;
  main.notify(main.at(ids::main::kUpdate), dialog::Notify::Clicked);
  EXPECT_FALSE(s->asleep());
  ASSERT_TRUE(waitFor(loop, [&] { return s->tickCount() != slept; }));
  EXPECT_EQ(s->tickCount(), slept + 101);
  EXPECT_EQ(s.dialogs().gnutellaNet.at(ids::net::kMessages).text(), "7")
      << "slow refreshes were slept through: the first tick after the sleep is one";
}

TEST(Idle, TheGWebCacheBackOffIsTheSleepsDeadline) {
  platform::EventLoop loop;
  test::StubWebServer cache(loop);
  cache.answerWith("HTTP/1.0 503 Busy\r\n\r\n");
  ServentHarness s(loop, "port=0\nkeepupnet=1\ngwebcaches=" + cache.url() + "\n");
  s.fakeTime = 1000;
  s->start();
  ASSERT_TRUE(waitFor(loop, [&] { return cache.requestCount() == 1 && s->asleep(); }));
  // The loop's only timer left is the servent's: the back-off, in whole
  // slow periods (the fake clock stands still). One turn first ends the
  // test's own timers.
  loop.runOnce(false);
  EXPECT_EQ(s->bootstrapper().dueIn(*s.fakeTime), bootstrap::kFirstRoundWaitMs);
  const int timeout = uv_backend_timeout(loop.uv());
  EXPECT_GT(timeout, static_cast<int>(bootstrap::kFirstRoundWaitMs) - 1000);
  EXPECT_LE(timeout, static_cast<int>(bootstrap::kFirstRoundWaitMs));

  // Time moves on to the deadline: the next round starts.
  *s.fakeTime += bootstrap::kFirstRoundWaitMs;
  ASSERT_TRUE(waitFor(loop, [&] { return cache.requestCount() == 2; }));
}

}  // namespace
}  // namespace qv
