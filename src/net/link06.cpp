#include "net/link06.h"

#include <cstring>

#include "common/product.h"
#include "net/framing.h"
#include "platform/guid.h"

namespace qv::net {

HandshakeHeaders leafHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                             std::uint32_t remoteAddress, bool compress) {
  HandshakeHeaders headers{
      {"User-Agent", common::kProductName},
      {"X-Ultrapeer", "False"},
      {"X-Query-Routing", "0.1"},
      {"Listen-IP", platform::formatAddress(listenAddress) + ":" + std::to_string(listenPort)},
      {"Remote-IP", platform::formatAddress(remoteAddress)},
      {"Accept-Encoding", "deflate"},
  };
  if (compress) headers.push_back({"Content-Encoding", "deflate"});
  return headers;
}

bool acceptsDeflate(const HandshakeHeaders& peer) {
  return decideEncoding(peer, {{"Content-Encoding", "deflate"}}).deflateOutgoing;
}

std::vector<std::uint8_t> byeDescriptor(std::uint16_t code, std::string_view reason) {
  const std::size_t payload = 2 + reason.size() + 1;
  std::vector<std::uint8_t> bytes(kDescriptorHeaderSize + payload, 0);
  const platform::Guid id = platform::makeGuid();
  std::memcpy(bytes.data(), id.data(), id.size());
  bytes[16] = kByeFunction;
  bytes[17] = 1;  // TTL
  bytes[18] = 0;  // hops
  bytes[kPayloadLengthOffset] = static_cast<std::uint8_t>(payload & 0xFF);
  bytes[kPayloadLengthOffset + 1] = static_cast<std::uint8_t>(payload >> 8);
  std::uint8_t* p = bytes.data() + kDescriptorHeaderSize;
  p[0] = static_cast<std::uint8_t>(code & 0xFF);
  p[1] = static_cast<std::uint8_t>(code >> 8);
  std::memcpy(p + 2, reason.data(), reason.size());
  return bytes;
}

}  // namespace qv::net
