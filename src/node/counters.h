// What the servent counts while it runs. The subsystems that see each event
// add to these; the gnutellaNet page shows them.
#pragma once

#include <cstdint>

namespace qv::node {

// Counters that never reset while the program runs. They wrap after 2^32
// counts (a busy node reaches 2^31 in weeks), as the tick count does; the
// pages show them as signed numbers.
struct TrafficCounters {
  std::int32_t messagesReceived = 0;  // descriptors passed to the dispatcher
  std::int32_t localSearches = 0;     // queries taken in as new
  std::int32_t routingErrors = 0;     // oversized descriptors, framing discards
  std::int32_t droppedMessages = 0;   // not forwarded: TTL ran out, or a full output queue
  std::int32_t downloadsStarted = 0;
  std::int32_t uploadsStarted = 0;
};

// Adds to a counter without overflow: past the largest value it wraps.
inline void count(std::int32_t& counter, std::uint32_t n = 1) {
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + n);
}

}  // namespace qv::node
