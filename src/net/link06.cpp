/*
 * Builds the header lists we send in a 0.6 handshake and answers two questions the handshake asks
 * of them. Both role builders hand their values to one helper, which lays out the shared headers
 * in a fixed order and splices the ultrapeer's own headers after query routing. The leaf and
 * ultrapeer builders differ only in that role flag and those extra headers.
 */
#include "net/link06.h"

#include "node/product.h"

namespace qv::net {

namespace {

// The headers of both roles: `roleHeaders` go after query routing, before
// the vendor messages and the addresses.
HandshakeHeaders greetingHeaders(bool ultrapeer, HandshakeHeaders roleHeaders,
                                 std::uint32_t listenAddress, std::uint16_t listenPort,
                                 std::uint32_t remoteAddress, bool compress) {
  HandshakeHeaders headers{
      {"User-Agent", node::kProductName},
      {"X-Ultrapeer", ultrapeer ? "True" : "False"},
      {"X-Query-Routing", "0.1"},
  };
  headers.insert(headers.end(), roleHeaders.begin(), roleHeaders.end());
  headers.insert(headers.end(), {
                                    {"Vendor-Message", "0.1"},
                                    {"Listen-IP", platform::formatAddress(listenAddress) + ":" +
                                                      std::to_string(listenPort)},
                                    {"Remote-IP", platform::formatAddress(remoteAddress)},
                                    {"Accept-Encoding", "deflate"},
                                });
  // Content-Encoding is appended last, and only when compress is set.
  if (compress) headers.push_back({"Content-Encoding", "deflate"});
  return headers;
}

}  // namespace

HandshakeHeaders leafHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                             std::uint32_t remoteAddress, bool compress) {
  return greetingHeaders(false, {}, listenAddress, listenPort, remoteAddress, compress);
}

HandshakeHeaders ultrapeerHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                                  std::uint32_t remoteAddress, bool compress, int degree) {
  // X-Degree carries the caller's degree as a decimal string, e.g. 32 gives "32".
  return greetingHeaders(true,
                         {
                             {"X-Ultrapeer-Query-Routing", "0.1"},
                             {"X-Degree", std::to_string(degree)},
                             {"X-Dynamic-Querying", "0.1"},
                         },
                         listenAddress, listenPort, remoteAddress, compress);
}

bool ultrapeerNeeded(int leaves, int leafLimit, int ultrapeerLinks) {
  // Room means under half full: 4 of 10 leaves gives 8 < 10, so with 6 ultrapeer links this
  // returns false; 5 of 10 gives 10 < 10, false, so it returns true.
  const bool roomForLeaves = 2 * leaves < leafLimit;
  return !(roomForLeaves && ultrapeerLinks >= kUltrapeerLinksEnough);
}

bool acceptsDeflate(const HandshakeHeaders& peer) {
  // Our side is passed as a single Content-Encoding: deflate header, and the decision's
  // deflateOutgoing is the answer.
  return decideEncoding(peer, {{"Content-Encoding", "deflate"}}).deflateOutgoing;
}

}  // namespace qv::net
