#include "net/link06.h"

#include "node/product.h"

namespace qv::net {

HandshakeHeaders leafHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                             std::uint32_t remoteAddress, bool compress) {
  HandshakeHeaders headers{
      {"User-Agent", node::kProductName},
      {"X-Ultrapeer", "False"},
      {"X-Query-Routing", "0.1"},
      {"Vendor-Message", "0.1"},
      {"Listen-IP", platform::formatAddress(listenAddress) + ":" + std::to_string(listenPort)},
      {"Remote-IP", platform::formatAddress(remoteAddress)},
      {"Accept-Encoding", "deflate"},
  };
  if (compress) headers.push_back({"Content-Encoding", "deflate"});
  return headers;
}

HandshakeHeaders ultrapeerHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                                  std::uint32_t remoteAddress, bool compress, int degree) {
  HandshakeHeaders headers{
      {"User-Agent", node::kProductName},
      {"X-Ultrapeer", "True"},
      {"X-Query-Routing", "0.1"},
      {"X-Ultrapeer-Query-Routing", "0.1"},
      {"X-Degree", std::to_string(degree)},
      {"X-Dynamic-Querying", "0.1"},
      {"Vendor-Message", "0.1"},
      {"Listen-IP", platform::formatAddress(listenAddress) + ":" + std::to_string(listenPort)},
      {"Remote-IP", platform::formatAddress(remoteAddress)},
      {"Accept-Encoding", "deflate"},
  };
  if (compress) headers.push_back({"Content-Encoding", "deflate"});
  return headers;
}

bool ultrapeerNeeded(int leaves, int leafLimit, int ultrapeerLinks) {
  const bool roomForLeaves = 2 * leaves < leafLimit;
  return !(roomForLeaves && ultrapeerLinks >= kUltrapeerLinksEnough);
}

bool acceptsDeflate(const HandshakeHeaders& peer) {
  return decideEncoding(peer, {{"Content-Encoding", "deflate"}}).deflateOutgoing;
}

}  // namespace qv::net
