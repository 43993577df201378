#include "net/link_layer.h"

#include <utility>
#include <vector>

#include "common/product.h"
#include "net/framing.h"
#include "net/handshake.h"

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

std::uint64_t endpointKey(const platform::Endpoint& e) {
  return std::uint64_t{e.address} << 16 | e.port;
}

// Hosts that never answered 0.6 are kept up to this many; then forgotten.
constexpr std::size_t kOnly04Limit = 4096;

}  // namespace

LinkLayer::LinkLayer(platform::EventLoop& loop, common::TrafficCounters& counters,
                     std::function<std::uint32_t()> clock)
    : loop_(loop),
      counters_(counters),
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

void LinkLayer::announceAttempt(Socket socket, const std::string& host) {
  LinkChange change{LinkChange::Kind::Connecting, {}, host};
  change.record.socket = socket;
  change.record.kind = SlotKind::Outgoing;
  connections_.announce(change);
}

void LinkLayer::connectOutgoing(Socket socket, const platform::Endpoint& remote) {
  loop_.select(socket, kOutgoingMask, this);
  loop_.connect(socket, remote);
  connections_.addSlot(socket, SlotKind::Outgoing, remote);
  // With every slot taken the link could never be served: drop it now rather than leave a socket that belongs to no table.
  if (connections_.find(socket) == 0) {
    remove(socket);
  } else {
    stamp(socket);
  }
}

void LinkLayer::remove(Socket socket) {
  connections_.removeSlot(socket);  // also announces it gone
  loop_.close(socket);
}

void LinkLayer::removeByUser(Socket socket) {
  if (is06(socket)) sendBye(socket, kByeUserClosed, kByeUserClosedReason);
  remove(socket);
}

void LinkLayer::closeAll() {
  forEachLink([&](Socket socket) {
    if (is06(socket)) sendBye(socket, kByeShutdown, kByeShutdownReason);
  });
  connections_.closeAllSlots(loop_);
}

void LinkLayer::sendBye(Socket socket, std::uint16_t code, std::string_view reason) {
  const std::vector<std::uint8_t> bye = byeDescriptor(code, reason);
  send(socket, bye.data(), bye.size(), SendClass::Control);
}

void LinkLayer::expireHandshakes() {
  const std::uint32_t now = clock_();
  std::vector<Socket> late;
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    const SocketSlot& slot = connections_.slot(i);
    if (slot.socket == platform::kInvalidSocket || slot.handshaken) continue;
    if (now - slot.since >= kHandshakeDeadlineMs) late.push_back(slot.socket);
  }
  for (Socket socket : late) retryWith04(socket);
}

bool LinkLayer::isUltrapeer(Socket socket) const {
  const int i = connections_.find(socket);
  if (i == 0) return false;
  const SocketSlot& slot = connections_.slot(i);
  return slot.handshaken && slot.v06 && slot.v06->ultrapeer;
}

bool LinkLayer::is06(Socket socket) const {
  const int i = connections_.find(socket);
  if (i == 0) return false;
  const SocketSlot& slot = connections_.slot(i);
  return slot.handshaken && slot.v06 != nullptr;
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
      retryWith04(socket);
      return;
    default:
      return;
  }
}

void LinkLayer::outgoingHandshake(Socket socket) {
  SocketSlot* slot = connections_.slotFor(socket);
  if (slot == nullptr) return;
  if (enable06_ && !only04_.contains(endpointKey(slot->peer))) {
    slot->v06 = std::make_unique<Link06>();
    const platform::Endpoint us = listenAt_ ? listenAt_() : platform::Endpoint{};
    slot->v06->ours = leafHeaders(us.address, us.port, slot->peer.address, false);
    const std::string block = buildHandshakeBlock(kConnect06Line, slot->v06->ours);
    send(socket, bytesOf(block), block.size(), SendClass::Control);
  } else {
    send(socket, bytesOf(kConnectLine), kConnectLine.size(), SendClass::Control);
  }
  connections_.markConnected(socket);  // the Connecting stage is over
  if (connections_.find(socket) != 0) {
    connections_.announce({LinkChange::Kind::Greeted, connections_.record(socket), {}});
  }
}

void LinkLayer::read(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  // A socket in no slot, or whose connection is not up, has nothing to say.
  if (!connections_.isConnected(socket)) return;
  SocketSlot& slot = *connections_.slotFor(socket);
  if (slot.v06 && slot.v06->stage != Link06::Stage::Open) {
    readHandshake06(socket, bytes, n);
    return;
  }
  if (slot.v06 && slot.v06->inflater) {
    inflated_.clear();
    if (!slot.v06->inflater->inflate(bytes, n, inflated_)) {
      remove(socket);  // corrupt, or a bomb
      return;
    }
    frame(socket, inflated_.data(), inflated_.size());
    return;
  }
  frame(socket, bytes, n);
}

void LinkLayer::frame(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  SocketSlot& slot = *connections_.slotFor(socket);
  const bool is06 = slot.v06 != nullptr;
  byeRead_ = false;
  batching_ = true;
  const LinkReadResult result = readLink(slot.input, kReceiveBufferSize, slot.handshaken, bytes, n,
                                         [&](const std::uint8_t* descriptor, std::size_t length) {
                                           if (byeRead_) return;  // nothing after a Bye counts
                                           if (is06 && descriptor[16] == kByeFunction) {
                                             byeRead_ = true;
                                           } else if (events_) {
                                             events_->onDescriptor(socket, descriptor, length);
                                           }
                                         });
  common::count(counters_.routingErrors, static_cast<std::uint32_t>(result.routingErrors));
  if (events_ && result.dispatched > 0) events_->onReadEnd();
  batching_ = false;
  flushBatch();
  if (byeRead_) {
    remove(socket);  // the peer is done with the link
    return;
  }

  switch (result.input) {
    case LinkInput::Connect:
      send(socket, bytesOf(kOkLine), kOkLine.size(), SendClass::Control);
      completeHandshake(socket);
      announceOpen(socket, true);
      return;
    case LinkInput::Connect06:
      answer06(socket);
      return;
    case LinkInput::Ok:
      // The answer to our connect line: only an outgoing link has sent one.
      // On an incoming link it would make a link never announced open,
      // which the user could neither see nor remove.
      if (slot.kind == SlotKind::Outgoing) {
        completeHandshake(socket);
        announceOpen(socket, false);
      }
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

void LinkLayer::answer06(Socket socket) {
  SocketSlot& slot = *connections_.slotFor(socket);
  if (!enable06_ || slot.kind != SlotKind::Incoming) {
    remove(socket);  // a peer that speaks only 0.6 finds no partner here
    return;
  }
  std::vector<std::uint8_t> held = std::move(slot.input.bytes);
  slot.input = HeldInput{};
  slot.v06 = std::make_unique<Link06>();
  slot.v06->stage = Link06::Stage::AwaitConnect;
  readHandshake06(socket, held.data(), held.size());
}

void LinkLayer::readHandshake06(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  SocketSlot& slot = *connections_.slotFor(socket);
  Link06& link = *slot.v06;
  const HandshakeFeed feed = link.parser->feed(bytes, n);
  if (feed.state == HandshakeState::NeedMore) return;
  if (feed.state == HandshakeState::Bad) {
    // A 0.4 servent may answer our 0.6 greeting the 0.4 way: a 0.4 link.
    const std::string_view text(reinterpret_cast<const char*>(bytes), n);
    if (link.stage == Link06::Stage::AwaitResponse && text.starts_with(kOkLine.substr(0, 11))) {
      slot.v06.reset();
      completeHandshake(socket);
      announceOpen(socket, false);
      return;
    }
    remove(socket);
    return;
  }
  const HandshakeBlock block = link.parser->block();
  link.parser->reset();
  link.peer.insert(link.peer.end(), block.headers.begin(), block.headers.end());
  if (events_) {
    for (const char* name : {"X-Try", "X-Try-Ultrapeers"}) {
      if (const auto hosts = block.find(name)) {
        events_->onHostsOffered(parseHostList(*hosts, kTakenHostsLimit));
      }
    }
  }
  const std::uint8_t* rest = bytes + feed.consumed;
  const std::size_t restSize = n - feed.consumed;
  switch (link.stage) {
    case Link06::Stage::AwaitConnect: {
      if (!block.isConnect) break;
      int incoming06 = 0;
      for (int i = 1; i <= connections_.highestUsed(); ++i) {
        const SocketSlot& other = connections_.slot(i);
        // Links still completing their handshake count too, so that a burst
        // of greetings cannot go past the limit.
        incoming06 += other.kind == SlotKind::Incoming && other.v06 &&
                              other.v06->stage != Link06::Stage::AwaitConnect
                          ? 1
                          : 0;
      }
      if (incoming06 >= incoming06Limit_) {
        HandshakeHeaders refusal{{"User-Agent", common::kProductName}};
        const std::string hosts = events_ ? events_->hostsToOffer() : std::string();
        if (!hosts.empty()) refusal.push_back({"X-Try-Ultrapeers", hosts});
        const std::string text = buildHandshakeBlock(statusLine(503, "Full"), refusal);
        send(socket, bytesOf(text), text.size(), SendClass::Control);
        remove(socket);
        return;
      }
      const platform::Endpoint us = listenAt_ ? listenAt_() : platform::Endpoint{};
      link.ours = leafHeaders(us.address, us.port, slot.peer.address, acceptsDeflate(link.peer));
      const std::string text = buildHandshakeBlock(statusLine(200, kOk06Reason), link.ours);
      send(socket, bytesOf(text), text.size(), SendClass::Control);
      link.stage = Link06::Stage::AwaitFinal;
      return;
    }
    case Link06::Stage::AwaitResponse: {
      if (block.isConnect || block.status != 200) break;
      HandshakeHeaders final;
      if (acceptsDeflate(link.peer)) final.push_back({"Content-Encoding", "deflate"});
      link.ours.insert(link.ours.end(), final.begin(), final.end());
      const std::string text = buildHandshakeBlock(statusLine(200, kOk06Reason), final);
      send(socket, bytesOf(text), text.size(), SendClass::Control);
      open06(socket, rest, restSize);
      return;
    }
    case Link06::Stage::AwaitFinal:
      if (block.isConnect || block.status != 200) break;
      open06(socket, rest, restSize);
      return;
    case Link06::Stage::Open:
      break;
  }
  remove(socket);  // refused, or not the block this stage waits for
}

void LinkLayer::open06(Socket socket, const std::uint8_t* rest, std::size_t n) {
  SocketSlot& slot = *connections_.slotFor(socket);
  Link06& link = *slot.v06;
  const LinkEncoding encoding = decideEncoding(link.peer, link.ours);
  link.ultrapeer = encoding.peerIsUltrapeer;
  if (encoding.inflateIncoming) link.inflater = std::make_unique<Inflater>();
  if (encoding.deflateOutgoing) link.deflater = std::make_unique<Deflater>();
  link.parser.reset();
  HandshakeHeaders().swap(link.ours);
  HandshakeHeaders().swap(link.peer);
  link.stage = Link06::Stage::Open;
  const bool incoming = slot.kind == SlotKind::Incoming;
  completeHandshake(socket);
  announceOpen(socket, incoming);
  // What followed the last block in the same read is the first of the stream.
  if (n > 0 && connections_.isConnected(socket)) read(socket, rest, n);
}

void LinkLayer::retryWith04(Socket socket) {
  SocketSlot* slot = connections_.slotFor(socket);
  const bool greeted06 = slot != nullptr && slot->kind == SlotKind::Outgoing && slot->v06 &&
                         slot->v06->stage == Link06::Stage::AwaitResponse;
  if (!greeted06) {
    remove(socket);
    return;
  }
  const platform::Endpoint peer = slot->peer;
  remove(socket);
  if (only04_.size() >= kOnly04Limit) only04_.clear();
  only04_.insert(endpointKey(peer));
  const Socket again = loop_.tcpSocket();
  if (again == platform::kInvalidSocket) return;
  announceAttempt(again, platform::formatAddress(peer.address) + ":" + std::to_string(peer.port));
  connectOutgoing(again, peer);
}

void LinkLayer::completeHandshake(Socket socket) {
  connections_.setHandshaken(socket);
  if (events_) events_->onHandshaken(socket);
}

void LinkLayer::announceOpen(Socket socket, bool accepted) {
  // The layers above may have ended the link while they heard of it.
  if (connections_.find(socket) == 0) return;
  connections_.announce({accepted ? LinkChange::Kind::Accepted : LinkChange::Kind::Opened,
                         connections_.record(socket), {}});
}

bool LinkLayer::send(Socket socket, const std::uint8_t* bytes, std::size_t size, SendClass what) {
  SocketSlot* slot = connections_.slotFor(socket);
  if (!slot) return false;
  if (slot->v06 && slot->v06->deflater) return sendDeflated(*slot, socket, bytes, size, what);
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

bool LinkLayer::sendDeflated(SocketSlot& slot, Socket socket, const std::uint8_t* bytes,
                             std::size_t size, SendClass what) {
  // Bytes once deflated are part of the stream and can no longer be
  // dropped: the queue's limits are applied before.
  if (slot.output.waiting() + size > limitFor(what)) {
    connections_.countDropped(socket);
    common::count(counters_.droppedMessages);
    return false;
  }
  deflated_.clear();
  Deflater& deflater = *slot.v06->deflater;
  if (!deflater.write(bytes, size, deflated_)) return false;
  if (batching_) {
    // Flushed with the rest of the read's output in flushBatch().
    slot.output.append(deflated_.data(), deflated_.size());
    if (!slot.inBatch) {
      slot.inBatch = true;
      batch_.push_back(socket);
    }
    return true;
  }
  deflater.flush(deflated_);
  const bool wasEmpty = slot.output.empty();
  slot.output.write(loop_, socket, deflated_.data(), deflated_.size());
  if (wasEmpty && !slot.output.empty()) {
    loop_.select(socket, baseMask(slot.kind) | platform::kEventWrite, this);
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
    if (slot->v06 && slot->v06->deflater) {
      deflated_.clear();
      slot->v06->deflater->flush(deflated_);
      slot->output.append(deflated_.data(), deflated_.size());
    }
    // Bytes that wait on after the flush need the socket's write event.
    if (!slot->output.flush(loop_, socket)) {
      loop_.select(socket, baseMask(slot->kind) | platform::kEventWrite, this);
    }
  }
  batch_.clear();
}

}  // namespace qv::net
