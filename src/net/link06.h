// What the Gnutella 0.6 handshake says about us: the headers we send as a
// leaf or as an ultrapeer, the reasons of the Bye we send, and the limits on the host lists we
// offer and take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/handshake.h"
#include "platform/inet.h"

namespace qv::net {

inline constexpr std::string_view kOk06Reason = "OK";

// The code and reason of the Bye we send when we end a link (its bytes are
// the Gnutella layer's: see ByeFormat in link_layer.h).
inline constexpr std::uint16_t kByeUserClosed = 200;
inline constexpr std::string_view kByeUserClosedReason = "Closed by the user";
inline constexpr std::uint16_t kByeShutdown = 200;
inline constexpr std::string_view kByeShutdownReason = "Servent shutting down";
// At most this many hosts are offered in the X-Try-Ultrapeers of a refusal,
// and taken from a peer's host lists (X-Try and X-Try-Ultrapeers together).
inline constexpr std::size_t kTryHostsLimit = 10;
inline constexpr std::size_t kTakenHostsLimit = 20;

// The headers we send in a connect block or in our answer to one, as a leaf:
// our name, no ultrapeer, query routing, vendor messages (we answer query
// status), where we listen and where we see the peer, and that we take a
// deflated stream. `compress` adds
// "Content-Encoding: deflate" (an answer to a peer that takes one).
HandshakeHeaders leafHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                             std::uint32_t remoteAddress, bool compress);

// The same as an ultrapeer: "X-Ultrapeer: True", query routing between
// ultrapeers too, how many ultrapeer links we keep (X-Degree), and dynamic
// querying.
HandshakeHeaders ultrapeerHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                                  std::uint32_t remoteAddress, bool compress, int degree);

// Leaf guidance between ultrapeers ("X-Ultrapeer-Needed"). An ultrapeer
// that dials us hears "True" (stay one: we link to more ultrapeers) unless
// we hold fewer than half of our leaf slots filled and at least
// kUltrapeerLinksEnough ultrapeer links already: then "False", that is,
// come as our leaf, since the network around us has ultrapeers enough and
// we have room for the leaves it would bring. An ultrapeer that decides by
// itself and holds fewer than kStepDownLeaves leaves takes such a "False"
// from an ultrapeer it dials and becomes its leaf on that link; one with
// more leaves keeps them and stays an ultrapeer.
inline constexpr int kUltrapeerLinksEnough = 6;
inline constexpr int kStepDownLeaves = 3;

// What we say in "X-Ultrapeer-Needed" to an ultrapeer that dials us, as an
// ultrapeer holding `leaves` of `leafLimit` leaves and `ultrapeerLinks`
// links to other ultrapeers.
bool ultrapeerNeeded(int leaves, int leafLimit, int ultrapeerLinks);

// Whether the peer's headers say it takes a deflated stream.
bool acceptsDeflate(const HandshakeHeaders& peer);

}  // namespace qv::net
