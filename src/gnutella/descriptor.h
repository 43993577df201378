// The Gnutella 0.4 descriptor format: the 23-byte header, the function
// codes, and the ping and pong layouts. Reading and writing are pure
// functions of bytes. All multi-byte integers on the wire are little-endian.
//
// Header layout:
//   0  16  descriptor id (copied byte for byte, never interpreted)
//   16  1  function
//   17  1  ttl
//   18  1  hops
//   19  4  payload length
//   23  n  payload
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/framing.h"
#include "platform/guid.h"

namespace qv::gnutella {

inline constexpr std::size_t kHeaderSize = net::kDescriptorHeaderSize;
inline constexpr std::size_t kFunctionOffset = 16;
inline constexpr std::size_t kTtlOffset = 17;
inline constexpr std::size_t kHopsOffset = 18;
inline constexpr std::size_t kLengthOffset = net::kPayloadLengthOffset;

// The largest payload a descriptor may carry; longer ones are routing errors.
inline constexpr std::uint32_t kMaxPayload = 64000;

enum Function : std::uint8_t {
  kPing = 0x00,
  kPong = 0x01,
  kPush = 0x40,
  kQuery = 0x80,
  kQueryHit = 0x81,
};

struct DescriptorHeader {
  platform::Guid id{};
  std::uint8_t function = 0;
  std::uint8_t ttl = 0;
  std::uint8_t hops = 0;
  std::uint32_t payloadLength = 0;
};

// `bytes` holds at least kHeaderSize bytes.
DescriptorHeader readHeader(const std::uint8_t* bytes);
void writeHeader(const DescriptorHeader& header, std::uint8_t* out);

// The payload length as the framing reads it (the low half of the length field).
using net::framedPayloadLength;

// Pong payload: port (16 bits) at 0, IPv4 address (4 bytes, a.b.c.d in
// order) at 2, shared files (32 bits) at 6, kilobytes shared (32 bits) at 10.
inline constexpr std::size_t kPongPayloadSize = 14;
inline constexpr std::size_t kPingSize = kHeaderSize;
inline constexpr std::size_t kPongSize = kHeaderSize + kPongPayloadSize;

struct PongInfo {
  std::uint16_t port = 0;
  std::uint32_t address = 0;  // platform/inet.h convention: first octet lowest
  std::uint32_t files = 0;
  std::uint32_t kilobytes = 0;
};

// A ping: the header alone, hops 0, payload length 0.
std::array<std::uint8_t, kPingSize> makePing(const platform::Guid& id, std::uint8_t ttl);
// A pong answering the ping `id`: hops 0.
std::array<std::uint8_t, kPongSize> makePong(const platform::Guid& id, std::uint8_t ttl,
                                             const PongInfo& info);
// False when the payload is shorter than a pong's.
bool readPong(const std::uint8_t* payload, std::size_t length, PongInfo* out);

}  // namespace qv::gnutella
