#include "net/link_layer.h"

#include <utility>
#include <vector>

#include "net/framing.h"

namespace qv::net {

using platform::Socket;

namespace {

int baseMask(SlotKind kind) { return kind == SlotKind::Outgoing ? kOutgoingMask : kIncomingMask; }

std::size_t limitFor(SendClass what) {
  return what == SendClass::Control   ? OutputQueue::kNoLimit
         : what == SendClass::Request ? kRequestQueueLimit
                                      : kOutputQueueLimit;
}

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

LinkLayer::LinkLayer(platform::EventLoop& loop, ui::Control& connectionList,
                     common::TrafficCounters& counters, std::function<std::uint32_t()> clock)
    : loop_(loop),
      list_(connectionList),
      counters_(counters),
      connections_(connectionList),
      clock_(std::move(clock)),
      scratch_(new std::uint8_t[kReadBudget]) {
  connections_.init();
}

LinkLayer::~LinkLayer() { loop_.detach(this); }

void LinkLayer::init() { connections_.init(); }

void LinkLayer::adoptIncoming(Socket socket, const platform::Endpoint& peer) {
  int used = 0;
  const int handshaking = connections_.handshakingFrom(peer.address, &used);
  if (used > kSlotCount / 2 && handshaking >= kHandshakesPerAddress) {
    loop_.close(socket);
    return;
  }
  connections_.addSlot(socket, SlotKind::Incoming, peer);
  if (connections_.find(socket) == 0) {  // no slot free
    loop_.close(socket);
    return;
  }
  stamp(socket);
  connections_.markConnected(socket);
  loop_.select(socket, kIncomingMask, this);
}

void LinkLayer::stamp(Socket socket) {
  if (SocketSlot* slot = connections_.slotFor(socket)) slot->since = clock_();
}

void LinkLayer::addConnectingRow(Socket socket, const std::string& host) {
  list_.insertRow(0, socket, {host, "Outgoing", "Connecting"});
}

void LinkLayer::connectOutgoing(Socket socket, const platform::Endpoint& remote) {
  loop_.select(socket, kOutgoingMask, this);
  loop_.connect(socket, remote);
  connections_.addSlot(socket, SlotKind::Outgoing, remote);
  // With every slot taken the link could never be served: drop it (and its
  // row) now rather than leave a socket that belongs to no table.
  if (connections_.find(socket) == 0) {
    remove(socket);
  } else {
    stamp(socket);
  }
}

void LinkLayer::remove(Socket socket) {
  connections_.removeSlot(socket);  // also deletes its row
  loop_.close(socket);
}

void LinkLayer::closeAll() { connections_.closeAllSlots(loop_); }

void LinkLayer::expireHandshakes() {
  const std::uint32_t now = clock_();
  std::vector<Socket> late;
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    const SocketSlot& slot = connections_.slot(i);
    if (slot.socket == platform::kInvalidSocket || slot.handshaken) continue;
    if (now - slot.since >= kHandshakeDeadlineMs) late.push_back(slot.socket);
  }
  for (Socket socket : late) remove(socket);
}

bool LinkLayer::isLink(Socket socket) const {
  const int i = connections_.find(socket);
  return i != 0 && connections_.slot(i).handshaken;
}

void LinkLayer::onSocketEvent(Socket socket, int event, int error) {
  switch (event) {
    case platform::kEventRead: {
      const int n = loop_.recv(socket, scratch_.get(), kReadBudget);
      if (n >= 0) read(socket, scratch_.get(), static_cast<std::size_t>(n));
      return;
    }
    case platform::kEventWrite:
      flush(socket);
      return;
    case platform::kEventConnect:
      if (error != 0) {
        remove(socket);
      } else {
        outgoingHandshake(socket);
      }
      return;
    case platform::kEventClose:
      remove(socket);
      return;
    default:
      return;
  }
}

void LinkLayer::outgoingHandshake(Socket socket) {
  send(socket, bytesOf(kConnectLine), kConnectLine.size(), SendClass::Control);
  std::string peer;
  connections_.formatSlotAddress(socket, &peer);
  connections_.markConnected(socket);  // also removes the "Connecting" row
  list_.insertRow(0, socket, {peer, "Outgoing", "OK: 0,0,0"});
}

void LinkLayer::read(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  // A socket in no slot, or whose connection is not up, has nothing to say.
  if (!connections_.isConnected(socket)) return;
  SocketSlot& slot = *connections_.slotFor(socket);
  batching_ = true;
  const LinkReadResult result = readLink(slot.input, kReceiveBufferSize, slot.handshaken, bytes, n,
                                         [&](const std::uint8_t* descriptor, std::size_t length) {
                                           if (events_)
                                             events_->onDescriptor(socket, descriptor, length);
                                         });
  common::count(counters_.routingErrors, static_cast<std::uint32_t>(result.routingErrors));
  if (events_ && result.dispatched > 0) events_->onReadEnd();
  batching_ = false;
  flushBatch();

  switch (result.input) {
    case LinkInput::Connect:
      send(socket, bytesOf(kOkLine), kOkLine.size(), SendClass::Control);
      completeHandshake(socket);
      addIncomingRow(socket);
      return;
    case LinkInput::Ok:
      // The answer to our connect line: only an outgoing link has sent one.
      // On an incoming link it would make a link with no row, which the
      // user could neither see nor remove.
      if (slot.kind == SlotKind::Outgoing) completeHandshake(socket);
      return;
    case LinkInput::Get: {
      platform::Endpoint peer;
      connections_.slotAddress(socket, &peer);
      if (http_) {
        http_->adoptHttpRequest(socket, peer, reinterpret_cast<char*>(slot.input.bytes.data()));
      } else {
        loop_.close(socket);
      }
      connections_.removeSlot(socket);  // frees the text, leaves the socket to its taker
      return;
    }
    case LinkInput::Overlong:
      remove(socket);
      return;
    case LinkInput::Giv:
    case LinkInput::Descriptors:
    case LinkInput::Nothing:
      return;
  }
}

void LinkLayer::completeHandshake(Socket socket) {
  connections_.setHandshaken(socket);
  if (events_) events_->onHandshaken(socket);
}

void LinkLayer::addIncomingRow(Socket socket) {
  platform::Endpoint peer;
  if (!connections_.slotAddress(socket, &peer)) return;
  list_.insertRow(0, socket, {platform::formatAddress(peer.address), "Incoming", "OK: 0,0,0"});
}

bool LinkLayer::send(Socket socket, const std::uint8_t* bytes, std::size_t size, SendClass what) {
  SocketSlot* slot = connections_.slotFor(socket);
  if (!slot) return false;
  if (batching_ && what != SendClass::Control) {
    if (!slot->output.append(bytes, size, limitFor(what))) {
      connections_.countDropped(socket);
      common::count(counters_.droppedMessages);
      return false;
    }
    if (!slot->inBatch) {
      slot->inBatch = true;
      batch_.push_back(socket);
    }
    return true;
  }
  const bool wasEmpty = slot->output.empty();
  if (!slot->output.write(loop_, socket, bytes, size, limitFor(what))) {
    connections_.countDropped(socket);
    common::count(counters_.droppedMessages);
    return false;
  }
  // Bytes began to wait: the socket reports when it can take more.
  if (wasEmpty && !slot->output.empty()) {
    loop_.select(socket, baseMask(slot->kind) | platform::kEventWrite, this);
  }
  return true;
}

void LinkLayer::flush(Socket socket) {
  SocketSlot* slot = connections_.slotFor(socket);
  if (!slot) return;
  if (slot->output.flush(loop_, socket)) {
    loop_.select(socket, baseMask(slot->kind), this);  // nothing left to write
  }
}

void LinkLayer::flushBatch() {
  for (Socket socket : batch_) {
    SocketSlot* slot = connections_.slotFor(socket);
    if (!slot || !slot->inBatch) continue;
    slot->inBatch = false;
    // Bytes that wait on after the flush need the socket's write event.
    if (!slot->output.flush(loop_, socket)) {
      loop_.select(socket, baseMask(slot->kind) | platform::kEventWrite, this);
    }
  }
  batch_.clear();
}

}  // namespace qv::net
