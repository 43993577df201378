/*
 * Encodes and decodes the 23-byte descriptor header and the ping and pong messages byte by byte in
 * little-endian order, so results do not depend on the host's byte order. readHeader and
 * writeHeader mirror each other over the fixed offsets. makePing and makePong write a header into
 * a zero-initialised fixed array, and makePong then fills the 14-byte pong payload after it.
 */
#include "gnutella/descriptor.h"

#include <algorithm>

namespace qv::gnutella {
namespace {

std::uint16_t readLe16(const std::uint8_t* p) {
  // The bytes 0x34 then 0x12 read as 0x1234.
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t readLe32(const std::uint8_t* p) {
  // Each byte is widened to 32 bits before it is shifted, so shifting a byte of 0x80 or more by 24
  // stays within the unsigned range instead of overflowing int.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void writeLe16(std::uint16_t value, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

void writeLe32(std::uint32_t value, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

DescriptorHeader readHeader(const std::uint8_t* bytes) {
  DescriptorHeader header;
  std::copy_n(bytes, header.id.size(), header.id.begin());
  header.function = bytes[kFunctionOffset];
  header.ttl = bytes[kTtlOffset];
  header.hops = bytes[kHopsOffset];
  header.payloadLength = readLe32(bytes + kLengthOffset);
  return header;
}

void writeHeader(const DescriptorHeader& header, std::uint8_t* out) {
  std::copy(header.id.begin(), header.id.end(), out);
  out[kFunctionOffset] = header.function;
  out[kTtlOffset] = header.ttl;
  out[kHopsOffset] = header.hops;
  writeLe32(header.payloadLength, out + kLengthOffset);
}

std::array<std::uint8_t, kPingSize> makePing(const platform::Guid& id, std::uint8_t ttl) {
  std::array<std::uint8_t, kPingSize> ping{};
  // The braces follow the struct's field order (id, function, ttl, hops, payload length), so the
  // two zeros are hops and a payload length of 0.
  writeHeader({id, kPing, ttl, 0, 0}, ping.data());
  return ping;
}

std::array<std::uint8_t, kPongSize> makePong(const platform::Guid& id, std::uint8_t ttl,
                                             const PongInfo& info) {
  std::array<std::uint8_t, kPongSize> pong{};
  writeHeader({id, kPong, ttl, 0, kPongPayloadSize}, pong.data());
  std::uint8_t* payload = pong.data() + kHeaderSize;
  writeLe16(info.port, payload);
  // The address value keeps the first octet in its lowest byte, so its
  // little-endian bytes are the octets in wire order.
  writeLe32(info.address, payload + 2);
  writeLe32(info.files, payload + 6);
  writeLe32(info.kilobytes, payload + 10);
  return pong;
}

bool readPong(const std::uint8_t* payload, std::size_t length, PongInfo* out) {
  // Bytes beyond the first 14 are ignored, and on false `out` is left as it was.
  if (length < kPongPayloadSize) return false;
  out->port = readLe16(payload);
  out->address = readLe32(payload + 2);
  out->files = readLe32(payload + 6);
  out->kilobytes = readLe32(payload + 10);
  return true;
}

}  // namespace qv::gnutella
