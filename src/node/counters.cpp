/*
 * Maps each received descriptor's function byte to one of the six kinds that ReceivedByKind::add
 * counts, and renders those counts as the page's text: one line per kind, then a total summed in
 * 64 bits so that it cannot wrap sooner than the per-kind counts.
 */
#include "node/counters.h"

namespace qv::node {

MessageKind messageKind(std::uint8_t function) {
  switch (function) {
    case 0x00:
      return MessageKind::Ping;
    case 0x01:
      return MessageKind::Pong;
    case 0x80:
      return MessageKind::Query;
    case 0x81:
      return MessageKind::QueryHit;
    case 0x40:
      return MessageKind::Push;
    default:  // Bye, route tables, vendor messages, unknown functions
      return MessageKind::Other;
  }
}

std::string formatReceivedByKind(const ReceivedByKind& received) {
  // The names are listed in MessageKind's order, because index k picks both a kind's counts and
  // its name.
  static constexpr const char* kNames[kMessageKinds] = {"ping", "pong", "query",
                                                        "hit",  "push", "other"};
  std::string out;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < kMessageKinds; ++k) {
    out += std::string(kNames[k]) + " " + std::to_string(received.messages[k]) + " " +
           std::to_string(received.bytes[k]) + "\n";
    messages += received.messages[k];
    bytes += received.bytes[k];
  }
  return out + "total " + std::to_string(messages) + " " + std::to_string(bytes) + "\n";
}

}  // namespace qv::node
