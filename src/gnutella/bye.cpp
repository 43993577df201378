/*
 * Builds Bye descriptors into a fresh byte vector and recognises them by their function byte,
 * behind the net::ByeFormat interface that the link layer calls through one shared stateless
 * instance.
 */
#include "gnutella/bye.h"

#include <cstring>

#include "gnutella/descriptor.h"
#include "platform/guid.h"

namespace qv::gnutella {

std::vector<std::uint8_t> makeBye(std::uint16_t code, std::string_view reason) {
  // Two code bytes, the reason, then a zero byte that the zero-filled vector already holds: reason
  // "ok" gives a 5-byte payload and a 28-byte descriptor.
  const std::size_t payload = 2 + reason.size() + 1;
  std::vector<std::uint8_t> bytes(kHeaderSize + payload, 0);
  DescriptorHeader header;
  header.id = platform::makeGuid();
  header.function = kBye;
  header.ttl = 1;
  header.hops = 0;
  header.payloadLength = static_cast<std::uint32_t>(payload);
  writeHeader(header, bytes.data());
  std::uint8_t* p = bytes.data() + kHeaderSize;
  p[0] = static_cast<std::uint8_t>(code & 0xFF);
  p[1] = static_cast<std::uint8_t>(code >> 8);
  std::memcpy(p + 2, reason.data(), reason.size());
  return bytes;
}

bool ByeMessages::isBye(const std::uint8_t* descriptor, std::size_t length) const {
  // Reading the function byte needs at least 17 bytes, so a shorter buffer is simply not a Bye.
  return length > kFunctionOffset && descriptor[kFunctionOffset] == kBye;
}

const ByeMessages& byeMessages() {
  static const ByeMessages bye;
  return bye;
}

}  // namespace qv::gnutella
