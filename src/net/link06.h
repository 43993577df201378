// What a Gnutella 0.6 link keeps beyond a 0.4 one: the state of its
// three-block handshake while it runs, then the compressed streams both
// sides agreed on and whether the peer is an ultrapeer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/deflate_stream.h"
#include "net/handshake.h"
#include "platform/inet.h"

namespace qv::net {

inline constexpr std::string_view kOk06Reason = "OK";

// The code and reason of the Bye we send when we end a link.
inline constexpr std::uint16_t kByeUserClosed = 200;
inline constexpr std::string_view kByeUserClosedReason = "Closed by the user";
inline constexpr std::uint16_t kByeShutdown = 200;
inline constexpr std::string_view kByeShutdownReason = "Servent shutting down";
// The Bye descriptor's function byte.
inline constexpr std::uint8_t kByeFunction = 0x02;
// At most this many hosts are offered in the X-Try-Ultrapeers of a refusal,
// and taken from a peer's host lists.
inline constexpr std::size_t kTryHostsLimit = 10;
inline constexpr std::size_t kTakenHostsLimit = 50;

struct Link06 {
  enum class Stage {
    AwaitConnect,   // incoming: reading the peer's connect block
    AwaitResponse,  // outgoing: our connect block sent, waiting for the peer's answer
    AwaitFinal,     // incoming: our 200 sent, waiting for the peer's final block
    Open,           // handshake done
  };
  Stage stage = Stage::AwaitResponse;
  // Gathers the block being read; let go once the link is open.
  std::unique_ptr<HandshakeParser> parser = std::make_unique<HandshakeParser>();
  HandshakeHeaders ours;  // every header we sent
  HandshakeHeaders peer;  // every header the peer sent
  bool ultrapeer = false;
  std::unique_ptr<Inflater> inflater;  // when the peer compresses what it sends
  std::unique_ptr<Deflater> deflater;  // when we compress what we send
};

// The headers we send in a connect block or in our answer to one, as a leaf:
// our name, no ultrapeer, query routing, where we listen and where we see
// the peer, and that we take a deflated stream. `compress` adds
// "Content-Encoding: deflate" (an answer to a peer that takes one).
HandshakeHeaders leafHeaders(std::uint32_t listenAddress, std::uint16_t listenPort,
                             std::uint32_t remoteAddress, bool compress);

// Whether the peer's headers say it takes a deflated stream.
bool acceptsDeflate(const HandshakeHeaders& peer);

// A Bye descriptor: a 23-byte header (a fresh id, function 0x02, TTL 1,
// hops 0) and the payload {code (2 bytes, low first), reason, zero byte}.
std::vector<std::uint8_t> byeDescriptor(std::uint16_t code, std::string_view reason);

}  // namespace qv::net
