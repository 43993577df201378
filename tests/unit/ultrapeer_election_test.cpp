// Whether the servent is an ultrapeer: the mode the settings give, and for
// "auto" reachability, uptime and the connection speed, on a clock the
// test turns.
#include "node/ultrapeer_election.h"

#include <gtest/gtest.h>

namespace qv::node {
namespace {

constexpr std::uint32_t kStart = 4'000'000'000u;  // the clock wraps during the run

TEST(UltrapeerElection, AutoPromotesOnlyWhenReachableUpLongEnoughAndFast) {
  const struct {
    const char* label;
    UltrapeerMode mode;
    bool speaks06;
    bool reachable;
    std::uint32_t upMs;
    std::int32_t kbps;
    bool ultrapeer;
  } cases[] = {
      {"auto, all three", UltrapeerMode::Auto, true, true, kPromotionUptimeMs, kBroadbandKbps,
       true},
      {"auto, long up and fast", UltrapeerMode::Auto, true, true, 5 * kPromotionUptimeMs, 10000,
       true},
      {"auto, firewalled", UltrapeerMode::Auto, true, false, kPromotionUptimeMs, 10000, false},
      {"auto, up too short", UltrapeerMode::Auto, true, true, kPromotionUptimeMs - 1, 10000, false},
      {"auto, too slow", UltrapeerMode::Auto, true, true, kPromotionUptimeMs, kBroadbandKbps - 1,
       false},
      {"auto, the default speed", UltrapeerMode::Auto, true, true, kPromotionUptimeMs, 28, false},
      {"auto without 0.6", UltrapeerMode::Auto, false, true, kPromotionUptimeMs, 10000, false},
      {"never", UltrapeerMode::Never, true, true, kPromotionUptimeMs, 10000, false},
      {"always, even slow and firewalled", UltrapeerMode::Always, true, false, 0, 28, true},
      {"always without 0.6", UltrapeerMode::Always, false, true, kPromotionUptimeMs, 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::uint32_t now = kStart;
    UltrapeerElection election([&] { return now; });
    election.start(c.mode, c.speaks06);
    EXPECT_EQ(election.ultrapeer(), c.mode == UltrapeerMode::Always && c.speaks06) << "at start";
    now += c.upMs;
    const bool promoted = election.refresh(c.reachable, c.kbps);
    EXPECT_EQ(election.ultrapeer(), c.ultrapeer);
    EXPECT_EQ(promoted, c.ultrapeer && c.mode == UltrapeerMode::Auto);
  }
}

// Conditions met one after the other, in any order, promote once they all
// hold; once promoted, losing any of them changes nothing.
TEST(UltrapeerElection, PromotionWaitsForEveryConditionAndThenHolds) {
  std::uint32_t now = kStart;
  UltrapeerElection election([&] { return now; });
  election.start(UltrapeerMode::Auto, true);
  EXPECT_FALSE(election.refresh(true, 1000)) << "just started";
  now += kPromotionUptimeMs;
  EXPECT_FALSE(election.refresh(false, 1000));
  EXPECT_FALSE(election.refresh(true, 56));
  EXPECT_FALSE(election.ultrapeer());
  EXPECT_TRUE(election.refresh(true, 1000));
  EXPECT_TRUE(election.ultrapeer());
  EXPECT_FALSE(election.refresh(true, 1000)) << "promoted once";
  EXPECT_FALSE(election.refresh(false, 28));
  now += 0x80000000u;  // the clock goes round
  EXPECT_FALSE(election.refresh(false, 28));
  EXPECT_TRUE(election.ultrapeer());

  // A new start counts the uptime again.
  election.start(UltrapeerMode::Auto, true);
  EXPECT_FALSE(election.ultrapeer());
  EXPECT_FALSE(election.refresh(true, 1000));
}

}  // namespace
}  // namespace qv::node
