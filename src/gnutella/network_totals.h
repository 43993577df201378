// The network totals learned from pongs, and the ring of samples that
// replays those totals one per tick.
#pragma once

#include <array>
#include <cstdint>

namespace qv::gnutella {

struct NetworkTotals {
  std::uint32_t hosts = 0;
  std::uint32_t files = 0;
  std::uint32_t kilobytes = 0;
};

inline constexpr int kPongSamples = 1000;

// Totals as they stood after each collected pong. Positions wrap at 1000 and
// are never reset; a reset only clears the totals and the pending count.
struct PongSampleRing {
  std::array<NetworkTotals, kPongSamples> samples{};
  int writePosition = 0;
  int readPosition = 0;
  std::int32_t pending = 0;

  void push(const NetworkTotals& totals) {
    samples[writePosition] = totals;
    writePosition = (writePosition + 1) % kPongSamples;
    ++pending;
  }
};

}  // namespace qv::gnutella
