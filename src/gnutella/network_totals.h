// The network totals learned from pongs, and the ring of samples that
// replays those totals one per tick.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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

// The "gnutellaNet stats:" panel's text for one sample: "12 Hosts\r\n",
// "1 234 567 files\r\n", "5 120 MB\r\n" (megabytes truncated, counts grouped).
// So that each line stays within the panel, more than 99 999 999 files show
// in whole millions ("4 294 M files") and more than 99 999 MB in whole
// gigabytes ("1 364 GB").
std::string pongSampleText(const NetworkTotals& sample);

}  // namespace qv::gnutella
