/*
 * Decides whether this servent is an ultrapeer: start() fixes the mode and the starting time, and
 * refresh() promotes it at most once, only in Auto mode with 0.6 spoken.
 */
#include "node/ultrapeer_election.h"

namespace qv::node {

void UltrapeerElection::start(UltrapeerMode mode, bool speaks06) {
  mode_ = mode;
  speaks06_ = speaks06;
  ultrapeer_ = speaks06 && mode == UltrapeerMode::Always;
  startedAt_ = clock_();
  upLongEnough_ = false;
}

bool UltrapeerElection::refresh(bool reachable, std::int32_t conspeedKbps) {
  if (ultrapeer_ || !speaks06_ || mode_ != UltrapeerMode::Auto) return false;
  // The uptime test latches: once it is met, later calls skip the clock.
  if (!upLongEnough_) upLongEnough_ = clock_() - startedAt_ >= kPromotionUptimeMs;
  if (!upLongEnough_ || !reachable || conspeedKbps < kBroadbandKbps) return false;
  ultrapeer_ = true;
  return true;
}

}  // namespace qv::node
