// The link layer's reading of a Gnutella link, as a pure function of bytes:
// recognising the handshake lines and HTTP requests on a link that has not
// completed its handshake, and cutting the stream of a handshaken link into
// whole descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qv::net {

inline constexpr std::string_view kConnectLine = "GNUTELLA CONNECT/0.4\n\n";
inline constexpr std::string_view kOkLine = "GNUTELLA OK\n";

// How the stream cuts into descriptors: each starts with a 23-byte header
// whose bytes 19 and 20 hold the low half of its payload length (the rest of
// the descriptor format is the Gnutella layer's).
inline constexpr std::size_t kDescriptorHeaderSize = 23;
inline constexpr std::size_t kPayloadLengthOffset = 19;

// The payload length as the framing reads it, so a whole descriptor is at
// most 23 + 65535 bytes.
inline std::uint32_t framedPayloadLength(const std::uint8_t* header) {
  return std::uint32_t{header[kPayloadLengthOffset]} |
         std::uint32_t{header[kPayloadLengthOffset + 1]} << 8;
}

// A link that has read this many reads without completing a descriptor has
// its held bytes discarded by the next read.
inline constexpr std::uint32_t kPartialReadLimit = 50;

enum class LinkInput {
  Connect,      // the peer asks for a link: answer and complete the handshake
  Ok,           // the peer accepted our connect line
  Get,          // an HTTP request: the socket becomes an upload
  Giv,          // a push answer: ignored
  Descriptors,  // a handshaken link's stream, framed
  Nothing,      // anything else before the handshake: ignored
};

struct LinkReadResult {
  LinkInput input = LinkInput::Nothing;
  int dispatched = 0;     // whole descriptors passed on
  int routingErrors = 0;  // discards: the partial-read rule, or a read too big to hold
};

using DescriptorSink = std::function<void(const std::uint8_t* descriptor, std::size_t length)>;

// One read on a link. `buffer` has room for `capacity` + 1 bytes and holds
// `fill` bytes kept from earlier reads; `bytes`/`n` is this read.
//  - Before the handshake the held bytes and this read (up to the first zero
//    byte) are matched against the handshake lines ("GNUTELLA CONNECT/0.4\n\n"
//    or "GNUTELLA OK\n" anywhere, "GET" or "GIV" at the start); the read's
//    bytes are never kept. For Get, buffer[0 .. fill+n) is the request text
//    and a zero byte follows it inside the buffer.
//  - After the handshake the bytes are framed: each whole descriptor
//    (23 + the 16-bit payload length at offset 19) goes to `sink`, in stream
//    order, straight from the buffer (valid only during the call); what is
//    left of an incomplete descriptor then moves to the buffer start.
//    `partialReads` counts the reads in a row that completed no descriptor;
//    a read arriving when it is above kPartialReadLimit discards everything
//    held, its own bytes included. A read larger than the space behind the
//    held bytes is framed in pieces that fit; bytes that cannot form a
//    descriptor within the buffer (one longer than the buffer) are discarded
//    with the held ones. Each discard counts one routing error; nothing is
//    ever written past the buffer.
LinkReadResult readLink(std::uint8_t* buffer, std::size_t capacity, std::uint32_t& fill,
                        std::uint32_t& partialReads, bool handshaken, const std::uint8_t* bytes,
                        std::size_t n, const DescriptorSink& sink);

}  // namespace qv::net
