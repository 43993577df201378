// Descriptor dispatch and routing: counting, the size, TTL and duplicate
// checks, the handlers, and forwarding requests out and replies back.
#include <cstring>

#include "core/servent.h"

namespace qv::core {

using gnutella::DescriptorHeader;

void Servent::dispatchDescriptor(const std::uint8_t* bytes, Socket socket, std::size_t length) {
  const DescriptorHeader header = gnutella::readHeader(bytes);
  ++counters_.messagesReceived;
  connections_.countReceived(socket);
  if (header.payloadLength > gnutella::kMaxPayload) {
    ++counters_.routingErrors;
    return;
  }
  if (header.ttl == 0) return;
  const std::uint8_t* payload = bytes + gnutella::kHeaderSize;
  const std::size_t payloadSize = length - gnutella::kHeaderSize;

  switch (header.function) {
    case gnutella::kPing:
      if (routes_.isDuplicate(header.id)) return;
      sendPong(socket, header);
      forwardDescriptor(socket, header, payload);
      recordRoute(header.id, socket);
      return;
    case gnutella::kPong:
      handlePong(header, payload, payloadSize);
      if (header.id != ourPingId_) forwardDescriptor(socket, header, payload);
      return;
    case gnutella::kQuery:
      if (routes_.isDuplicate(header.id)) return;
      ++counters_.localSearches;
      recordRoute(header.id, socket);
      handleQuery(header, payload, payloadSize, socket);
      forwardDescriptor(socket, header, payload);
      return;
    case gnutella::kQueryHit:
      if (header.id != ourQueryId_) forwardDescriptor(socket, header, payload);
      return;
    default:  // pushes and unknown functions are only counted
      return;
  }
}

void Servent::recordRoute(const platform::Guid& id, Socket socket) {
  routes_.recordRoute(id, socket);
}

bool Servent::isLink(Socket socket) const {
  const int i = connections_.find(socket);
  return i != 0 && connections_.slot(i).handshaken;
}

void Servent::forwardDescriptor(Socket source, const DescriptorHeader& header,
                                const std::uint8_t* payload) {
  const std::int32_t maxttl = settings_.maxttl2;
  if (header.hops > maxttl) return;
  if (header.ttl <= 1) {
    ++counters_.droppedMessages;
    connections_.countDropped(source);
    return;
  }
  DescriptorHeader out = header;
  out.ttl = static_cast<std::uint8_t>(header.ttl - 1);
  if (out.ttl > maxttl) out.ttl = static_cast<std::uint8_t>(maxttl);
  out.hops = static_cast<std::uint8_t>(header.hops + 1);

  // The copy is built once and written to every target.
  const std::size_t size = gnutella::kHeaderSize + header.payloadLength;
  forwardCopy_.resize(size);
  gnutella::writeHeader(out, forwardCopy_.data());
  if (header.payloadLength) {
    std::memcpy(forwardCopy_.data() + gnutella::kHeaderSize, payload, header.payloadLength);
  }

  if (header.function == gnutella::kPing || header.function == gnutella::kQuery) {
    for (int i = 1; i <= connections_.highestUsed(); ++i) {
      const net::SocketSlot& slot = connections_.slot(i);
      // Only links whose handshake is complete: bytes sent earlier would
      // land in the middle of the handshake.
      if (slot.socket == platform::kInvalidSocket || slot.socket == source || !slot.handshaken) {
        continue;
      }
      const Socket target = slot.socket;
      if (sendOnLink(target, forwardCopy_.data(), size, SendClass::Request)) {
        connections_.countSent(target);
      }
    }
    return;
  }
  // Replies go back along the path of their request, to a link that still is one.
  const Socket back = routes_.routeFor(header.id, [this](Socket s) { return isLink(s); });
  if (back != platform::kInvalidSocket) {
    sendOnLink(back, forwardCopy_.data(), size, SendClass::Reply);
  }
}

}  // namespace qv::core
