// What the servent counts while it runs. The subsystems that see each event
// add to these; the gnutellaNet page shows them.
#pragma once

#include <cstdint>

namespace qv::common {

// Counters that never reset while the program runs.
struct TrafficCounters {
  std::int32_t messagesReceived = 0;  // descriptors passed to the dispatcher
  std::int32_t localSearches = 0;     // queries taken in as new
  std::int32_t routingErrors = 0;     // oversized descriptors, framing discards
  std::int32_t droppedMessages = 0;   // not forwarded: TTL ran out, or a full output queue
  std::int32_t downloadsStarted = 0;
  std::int32_t uploadsStarted = 0;
};

}  // namespace qv::common
