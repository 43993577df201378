// What the servent counts while it runs. The subsystems that see each event
// add to these; the gnutellaNet page shows them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::node {

// What the descriptors that arrive are, counted apart: what a search costs
// the network is its queries and hits, beside the pings, pongs and tables
// that keep it together.
enum class MessageKind : std::size_t { Ping, Pong, Query, QueryHit, Push, Other, Count };
inline constexpr std::size_t kMessageKinds = static_cast<std::size_t>(MessageKind::Count);

// The kind of a descriptor's function byte.
MessageKind messageKind(std::uint8_t function);

// Descriptors and their bytes (header and payload) received, by kind. 64
// bits: bytes would wrap a 32-bit count in hours on a busy node.
struct ReceivedByKind {
  std::array<std::uint64_t, kMessageKinds> messages{};
  std::array<std::uint64_t, kMessageKinds> bytes{};

  void add(std::uint8_t function, std::size_t size) {
    const auto k = static_cast<std::size_t>(messageKind(function));
    ++messages[k];
    bytes[k] += size;
  }
};

// One line per kind, "KIND MESSAGES BYTES" (kinds: ping, pong, query, hit,
// push, other), then "total MESSAGES BYTES".
std::string formatReceivedByKind(const ReceivedByKind& received);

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
  ReceivedByKind received;  // every descriptor the dispatcher is given
};

// Adds to a counter without overflow: past the largest value it wraps.
inline void count(std::int32_t& counter, std::uint32_t n = 1) {
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + n);
}

}  // namespace qv::node
