// Whether this servent is an ultrapeer. "always" makes one from the start
// and "never" never does. "auto" starts as a leaf and becomes an ultrapeer
// once it is worth one to the network: peers elsewhere can connect to it
// (the identity has seen a connection from outside our networks, or the
// port is mapped), it has run for kPromotionUptimeMs, and the connection
// speed the user set ("conspeed") is at least kBroadbandKbps. The choice is
// made again at each refresh until it promotes, and then holds for the
// rest of the run: a reachability or speed blip must not drop our leaves.
// (Stepping down to be another ultrapeer's leaf on one link, as leaf
// guidance asks, is the link layer's, link by link.)
#pragma once

#include <cstdint>
#include <functional>

#include "node/settings.h"

namespace qv::node {

// Uptime before "auto" may promote: a servent that comes and goes would
// leave its leaves looking for another ultrapeer each time.
inline constexpr std::uint32_t kPromotionUptimeMs = 10 * 60 * 1000;
// The lowest connection speed, in kbps as "conspeed" holds it, that counts
// as broadband. Modems (28.8 to 56k, our default 28) and ISDN (64 or 128)
// stay below; DSL and cable lines start about here. An ultrapeer carries
// queries and pongs for its leaves as well as its own links, which a line
// slower than this would spend on traffic rather than on transfers.
inline constexpr std::int32_t kBroadbandKbps = 256;

class UltrapeerElection {
 public:
  // `clock` gives milliseconds (it may wrap).
  explicit UltrapeerElection(std::function<std::uint32_t()> clock) : clock_(std::move(clock)) {}

  // At start: the mode the settings give and whether 0.6 is spoken (no
  // 0.6, no ultrapeer); the uptime counts from now.
  void start(UltrapeerMode mode, bool speaks06);
  // Whether we are an ultrapeer now.
  bool ultrapeer() const { return ultrapeer_; }
  // Decides again with what is known now: whether peers elsewhere can
  // connect to us, and the connection speed in kbps. True when this call
  // made us an ultrapeer (promotion happens once a run).
  bool refresh(bool reachable, std::int32_t conspeedKbps);

 private:
  std::function<std::uint32_t()> clock_;
  UltrapeerMode mode_ = UltrapeerMode::Auto;
  bool speaks06_ = true;
  bool ultrapeer_ = false;
  std::uint32_t startedAt_ = 0;
  // Up long enough, kept once seen, so that the clock's wrap cannot undo it.
  bool upLongEnough_ = false;
};

}  // namespace qv::node
