#include "gnutella/route_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "gnutella/push.h"

namespace qv::gnutella {
namespace {

using platform::Guid;
using platform::kInvalidSocket;
using platform::Socket;

Guid idOf(int n) {
  Guid id{};
  id[0] = static_cast<std::uint8_t>(n);
  id[1] = static_cast<std::uint8_t>(n >> 8);
  id[15] = 0x5A;  // never the zero id
  return id;
}

const auto kAnySocket = [](Socket) { return true; };

TEST(RouteTableTest, StartsAsZeroEntriesSoTheZeroIdIsADuplicateUntilAllAreOverwritten) {
  RouteTable table;
  EXPECT_EQ(table.writePosition(), 0);
  EXPECT_EQ(table.entry(0).socket, 0);
  EXPECT_EQ(table.entry(kRouteEntries - 1).id, Guid{});

  const Guid zero{};
  EXPECT_TRUE(table.isDuplicate(zero));
  for (int i = 0; i < kRouteEntries - 1; ++i) table.recordRoute(idOf(i), 3);
  EXPECT_TRUE(table.isDuplicate(zero));
  table.recordRoute(idOf(kRouteEntries - 1), 3);
  EXPECT_FALSE(table.isDuplicate(zero));
}

TEST(RouteTableTest, RingForgetsAnIdAfterAThousandFurtherInsertions) {
  RouteTable table;
  const Guid old = idOf(5000);
  EXPECT_FALSE(table.isDuplicate(old));
  table.recordRoute(old, 4);
  EXPECT_TRUE(table.isDuplicate(old));
  EXPECT_EQ(table.writePosition(), 1);

  for (int i = 0; i < kRouteEntries - 1; ++i) table.recordRoute(idOf(i), 9);
  EXPECT_EQ(table.writePosition(), 0);
  EXPECT_TRUE(table.isDuplicate(old));
  EXPECT_EQ(table.routeFor(old, kAnySocket), 4);

  table.recordRoute(idOf(kRouteEntries), 9);  // the 1001st insertion overwrites entry 0
  EXPECT_EQ(table.writePosition(), 1);
  EXPECT_EQ(table.entry(0).id, idOf(kRouteEntries));
  EXPECT_FALSE(table.isDuplicate(old));
  EXPECT_EQ(table.routeFor(old, kAnySocket), kInvalidSocket);
}

TEST(RouteTableTest, DuplicateCheckIgnoresTheSocket) {
  RouteTable table;
  table.recordRoute(idOf(1), 7);
  EXPECT_TRUE(table.isDuplicate(idOf(1)));
  EXPECT_FALSE(table.isDuplicate(idOf(2)));
}

TEST(RouteTableTest, RouteForTakesTheLowestUsableMatchingEntry) {
  RouteTable table;
  // Fill the ring so that the newest entry for the id lands at index 0 and
  // older ones sit higher up: the lowest index wins, not the most recent.
  for (int i = 0; i < kRouteEntries; ++i) {
    const bool target = i == 500 || i == 700;
    table.recordRoute(target ? idOf(4242) : idOf(i), target ? 20 + i : 1);
  }
  table.recordRoute(idOf(4242), 11);  // wraps to index 0
  table.recordRoute(idOf(4242), 12);  // index 1

  EXPECT_EQ(table.routeFor(idOf(4242), kAnySocket), 11);

  std::vector<Socket> asked;
  const auto onlyOld = [&asked](Socket s) {
    asked.push_back(s);
    return s == 720;
  };
  EXPECT_EQ(table.routeFor(idOf(4242), onlyOld), 720);
  EXPECT_EQ(asked, (std::vector<Socket>{11, 12, 520, 720}));  // only matching entries, in order

  EXPECT_EQ(table.routeFor(idOf(4242), [](Socket) { return false; }), kInvalidSocket);
  EXPECT_EQ(table.routeFor(idOf(4243), kAnySocket), kInvalidSocket);
  EXPECT_EQ(table.routeFor(idOf(4242), nullptr), kInvalidSocket);
}

TEST(RouteTableTest, ReplyRouteTellsOwnRequestsAndOtherwiseRoutesAsRouteFor) {
  RouteTable table;
  table.recordRoute(idOf(1), 5);
  table.recordRoute(idOf(2), 6);
  table.recordRoute(idOf(1), 7);
  table.recordRoute(idOf(3), 8, true);  // ours
  table.recordRoute(idOf(3), 9);        // a copy that came back, recorded later
  const struct {
    Guid id;
    bool usable5;
    ReplyRoute want;
  } cases[] = {
      {idOf(1), true, {false, 5}},
      {idOf(1), false, {false, 7}},
      {idOf(2), true, {false, 6}},
      {idOf(3), true, {true, kInvalidSocket}},
      {idOf(4), true, {false, kInvalidSocket}},
  };
  for (const auto& c : cases) {
    const ReplyRoute got = table.replyRoute(c.id, [&](Socket s) { return c.usable5 || s != 5; });
    EXPECT_EQ(got.own, c.want.own) << int(c.id[0]);
    EXPECT_EQ(got.socket, c.want.socket) << int(c.id[0]);
    if (!c.want.own) {
      EXPECT_EQ(got.socket, table.routeFor(c.id, [&](Socket s) { return c.usable5 || s != 5; }));
    }
  }
}

TEST(RouteTableTest, UnwrittenEntriesRouteTheZeroIdOnlyToAnAcceptedSocketZero) {
  RouteTable table;
  table.recordRoute(idOf(1), 8);
  EXPECT_EQ(table.routeFor(Guid{}, [](Socket s) { return s != 0; }), kInvalidSocket);
  EXPECT_EQ(table.routeFor(Guid{}, kAnySocket), 0);
}

// The push routes: a servent's latest hit moves its entry to the link it
// came in on (no second entry), and once the ring has taken 1000 other new
// ids the oldest entry is gone while later ones stay.
TEST(PushRoutesTest, ALaterHitMovesTheRouteAndTheRingForgetsTheOldest) {
  PushRoutes routes;
  EXPECT_EQ(routes.linkTo(idOf(1)), kInvalidSocket);
  routes.learn(idOf(1), 4);
  routes.learn(idOf(2), 5);
  routes.learn(idOf(1), 6);
  EXPECT_EQ(routes.linkTo(idOf(1)), 6);
  EXPECT_EQ(routes.linkTo(idOf(2)), 5);

  // 998 more new ids fill the ring (ids 1 and 2 hold one entry each).
  for (int i = 3; i <= kPushRouteEntries; ++i) routes.learn(idOf(i), 7);
  EXPECT_EQ(routes.linkTo(idOf(1)), 6);
  routes.learn(idOf(kPushRouteEntries + 1), 8);
  EXPECT_EQ(routes.linkTo(idOf(1)), kInvalidSocket) << "the oldest entry made room";
  EXPECT_EQ(routes.linkTo(idOf(2)), 5);
  EXPECT_EQ(routes.linkTo(idOf(kPushRouteEntries + 1)), 8);
}

}  // namespace
}  // namespace qv::gnutella
