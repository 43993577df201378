// One Gnutella link's own means: its socket, the bytes held between reads,
// the bytes waiting to go out, and the compressed streams a 0.6 handshake
// agreed on. The link layer's table keeps one per slot; while the greeting
// runs, the link's greeting object is what reads and writes it.
#pragma once

#include <cstdint>
#include <memory>

#include "net/deflate_stream.h"
#include "net/framing.h"
#include "net/output_queue.h"
#include "platform/event_loop.h"

namespace qv::net {

// The protocol a link speaks: decided by its greeting (an incoming link's
// once it answered a connect; an outgoing link's when it greets, and again
// by the answer).
enum class ProtocolVersion : std::uint8_t { Undecided, V04, V06 };

struct Link {
  platform::Socket socket = platform::kInvalidSocket;
  HeldInput input;  // bytes of an unfinished greeting or descriptor
  // Bytes the socket has not taken yet; descriptors are only ever queued whole.
  OutputQueue output;
  std::unique_ptr<Inflater> inflater;  // when the peer compresses what it sends
  std::unique_ptr<Deflater> deflater;  // when we compress what we send
};

}  // namespace qv::net
