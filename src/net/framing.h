// The link layer's reading of a Gnutella link, as a pure function of bytes:
// recognising the handshake lines and HTTP requests on a link that has not
// completed its handshake, and cutting the stream of a handshaken link into
// whole descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace qv::net {

inline constexpr std::string_view kConnectLine = "GNUTELLA CONNECT/0.4\n\n";
inline constexpr std::string_view kOkLine = "GNUTELLA OK\n";
inline constexpr std::string_view kConnectPrefix = "GNUTELLA CONNECT/";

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

// Bytes a link may gather before its handshake without naming what it is:
// past them it is no peer we can talk to.
inline constexpr std::size_t kHandshakeLimit = 4096;

enum class LinkInput {
  Connect,    // the peer asks for a link: answer and complete the handshake
  Connect06,  // the peer greets with a later version: `held` keeps what came so far
  Ok,         // the peer accepted our connect line
  Get,        // an HTTP request: the socket becomes an upload
  // A push answer. No push is ever sent, so none is awaited: the upload
  // server answers it as a request it does not serve, and closes.
  Giv,
  Descriptors,  // a handshaken link's stream, framed
  Nothing,      // nothing recognised yet before the handshake: keep waiting
  Overlong,     // kHandshakeLimit bytes and still nothing recognised: close
};

struct LinkReadResult {
  LinkInput input = LinkInput::Nothing;
  int dispatched = 0;     // whole descriptors passed on
  int routingErrors = 0;  // discards: the partial-read rule, or a descriptor too long to hold
};

// What a link keeps between reads: the start of a handshake not yet
// recognised, or of a descriptor not yet whole. Empty (and holding no
// memory) on an idle link.
struct HeldInput {
  std::vector<std::uint8_t> bytes;
  std::uint32_t partialReads = 0;
};

using DescriptorSink = std::function<void(const std::uint8_t* descriptor, std::size_t length)>;

// One read on a link: `bytes`/`n` behind what `held` keeps from earlier reads.
//  - Before the handshake the bytes gather in `held` and the text up to its
//    first zero byte is matched against the handshake lines
//    ("GNUTELLA CONNECT/0.4\n\n" or "GNUTELLA OK\n" anywhere, "GET", "HEAD" or "GIV"
//    at the start, or a whole first line "METHOD TARGET HTTP/..." whose
//    method is in capitals, which gives Get), so a line split over reads is
//    still recognised. A text that starts "GNUTELLA CONNECT/" and whose whole
//    first line is another version's gives Connect06, with what was gathered
//    kept in `held`. On Connect and Ok what was gathered is dropped; on Get
//    and Giv it is the request text, whole, followed by a zero byte. Nothing
//    recognised within kHandshakeLimit bytes gives Overlong.
//  - After the handshake the bytes are framed: each whole descriptor
//    (23 + the 16-bit payload length at offset 19) goes to `sink` in stream
//    order, straight from the read where it lies whole in it (valid only
//    during the call); only the start of an unfinished one is kept.
//    `partialReads` counts the reads in a row that completed no descriptor;
//    a read arriving when it is above kPartialReadLimit discards everything
//    held, its own bytes included. A descriptor longer than `holdLimit` can
//    never be held: once `holdLimit` of its bytes are held, the next byte
//    discards them and the rest of that read. Each discard counts one
//    routing error.
LinkReadResult readLink(HeldInput& held, std::size_t holdLimit, bool handshaken,
                        const std::uint8_t* bytes, std::size_t n, const DescriptorSink& sink);

}  // namespace qv::net
