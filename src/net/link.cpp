// The servent's Gnutella link layer: handshake, reading and framing, and the
// per-link output queue.
#include <string>

#include "core/servent.h"
#include "net/framing.h"
#include "ui/model/ids.h"

namespace qv::core {

namespace ids = ui::ids;

namespace {

int baseMask(net::SlotKind kind) {
  return kind == net::SlotKind::Outgoing ? kOutgoingMask : kIncomingMask;
}

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

void Servent::outgoingHandshake(Socket socket) {
  sendOnLink(socket, bytesOf(net::kConnectLine), net::kConnectLine.size(), SendClass::Control);
  std::string peer;
  connections_.formatSlotAddress(socket, &peer);
  connections_.markConnected(socket);  // also removes the "Connecting" row
  dialogs_.gnutellaNet.findByName(ids::net::kConnectionList)
      ->insertRow(0, socket, {peer, "Outgoing", "OK: 0,0,0"});
}

void Servent::linkRead(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  // A socket in no slot, or whose connection is not up, has nothing to say.
  if (!connections_.isConnected(socket)) return;
  net::SocketSlot& slot = *connections_.slotFor(socket);
  const net::LinkReadResult result = net::readLink(
      slot.buffer.get(), net::kReceiveBufferSize, slot.fill, slot.partialReads, slot.handshaken,
      bytes, n, [&](const std::uint8_t* descriptor, std::size_t length) {
        dispatchDescriptor(descriptor, socket, length);
      });
  counters_.routingErrors += result.routingErrors;

  switch (result.input) {
    case net::LinkInput::Connect:
      sendOnLink(socket, bytesOf(net::kOkLine), net::kOkLine.size(), SendClass::Control);
      completeHandshake(socket);
      addIncomingRow(socket);
      return;
    case net::LinkInput::Ok:
      completeHandshake(socket);
      return;
    case net::LinkInput::Get: {
      platform::Endpoint peer;
      connections_.slotAddress(socket, &peer);
      transfers_.addTransfer(socket, net::TransferKind::Upload, peer);
      handleHttpRequest(socket, reinterpret_cast<char*>(slot.buffer.get()));
      connections_.removeSlot(socket);  // frees the buffer, leaves the socket open
      return;
    }
    case net::LinkInput::Giv:
    case net::LinkInput::Descriptors:
    case net::LinkInput::Nothing:
      return;
  }
}

void Servent::completeHandshake(Socket socket) {
  connections_.setHandshaken(socket);
  if (connections_.linkCounts().handshaken != 0) {
    sendPing(socket);
    return;
  }
  // The first link: a new count of the network starts.
  resetNetworkTotals();
  dialogs_.main.at(ids::main::kStatsText).setText("0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping");
  pingAll();
}

void Servent::addIncomingRow(Socket socket) {
  platform::Endpoint peer;
  if (!connections_.slotAddress(socket, &peer)) return;
  dialogs_.gnutellaNet.findByName(ids::net::kConnectionList)
      ->insertRow(0, socket, {platform::formatAddress(peer.address), "Incoming", "OK: 0,0,0"});
}

bool Servent::sendOnLink(Socket socket, const std::uint8_t* bytes, std::size_t size,
                         SendClass what) {
  net::SocketSlot* slot = connections_.slotFor(socket);
  if (!slot) return false;
  const std::size_t queued = slot->output.size() - slot->outputHead;
  if (queued == 0) {
    const int sent = loop_.send(socket, bytes, size);
    const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (taken == size) return true;
    // The rest of a descriptor the socket has begun to take must follow it.
    slot->output.assign(reinterpret_cast<const char*>(bytes) + taken, size - taken);
    slot->outputHead = 0;
    loop_.select(socket, baseMask(slot->kind) | platform::kEventWrite, this);
    return true;
  }
  const std::size_t limit = what == SendClass::Request ? kRequestQueueLimit : kOutputQueueLimit;
  if (what != SendClass::Control && queued + size > limit) {
    connections_.countDropped(socket);
    ++counters_.droppedMessages;
    return false;
  }
  if (slot->outputHead >= slot->output.size() / 2) {
    slot->output.erase(0, slot->outputHead);
    slot->outputHead = 0;
  }
  slot->output.append(reinterpret_cast<const char*>(bytes), size);
  return true;
}

void Servent::flushLink(Socket socket) {
  net::SocketSlot* slot = connections_.slotFor(socket);
  if (!slot) return;
  while (slot->outputHead < slot->output.size()) {
    const int sent = loop_.send(socket, slot->output.data() + slot->outputHead,
                                slot->output.size() - slot->outputHead);
    // Would block: the loop reports the next write event once it drains. An
    // error: the close event follows and releases the link.
    if (sent <= 0) return;
    slot->outputHead += static_cast<std::size_t>(sent);
  }
  slot->output.clear();
  slot->outputHead = 0;
  loop_.select(socket, baseMask(slot->kind), this);  // nothing left to write
}

}  // namespace qv::core
