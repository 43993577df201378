#include "net/link_layer.h"

#include <algorithm>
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

std::uint64_t endpointKey(const platform::Endpoint& e) {
  return std::uint64_t{e.address} << 16 | e.port;
}

// Hosts that never answered 0.6 are kept up to this many; then forgotten.
constexpr std::size_t kOnly04Limit = 4096;

}  // namespace

LinkLayer::LinkLayer(platform::EventLoop& loop, node::TrafficCounters& counters,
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
  if (connections_.incomingFrom(peer.address) >= linksPerAddress_) {
    loop_.close(socket);
    return;
  }
  connections_.addSlot(socket, SlotKind::Incoming, peer);
  if (connections_.find(socket) == 0) {  // no slot free
    loop_.close(socket);
    return;
  }
  stamp(socket);
  // The peer speaks first; what it says picks the greeting's version.
  connections_.slotFor(socket)->greeting = std::make_unique<Greeting04>(false, peer.address);
  connections_.markConnected(socket);
  loop_.select(socket, kIncomingMask, this);
}

void LinkLayer::stamp(Socket socket) {
  if (SocketSlot* slot = connections_.slotFor(socket)) slot->since = slot->heardAt = clock_();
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
  // With every slot taken the link could never be served: drop it now
  // rather than leave a socket that belongs to no table.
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
  if (bye_ == nullptr) return;
  const std::vector<std::uint8_t> bye = bye_->build(code, reason);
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

void LinkLayer::expireIdleLinks() {
  const std::uint32_t now = clock_();
  std::vector<Socket> idle;
  std::vector<Socket> silent;
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    SocketSlot& slot = connections_.slotAt(i);
    if (slot.socket == platform::kInvalidSocket || !slot.handshaken) continue;
    const std::uint32_t quiet = now - slot.heardAt;
    if (quiet >= kLinkIdleMs + kIdleAnswerMs) {
      silent.push_back(slot.socket);
    } else if (quiet >= kLinkIdleMs && !slot.idlePinged) {
      slot.idlePinged = true;
      idle.push_back(slot.socket);
    }
  }
  // Collected first: what the layers above send may end a link.
  for (Socket socket : silent) remove(socket);
  for (Socket socket : idle) {
    if (events_ && isLink(socket)) events_->onLinkIdle(socket);
  }
}

bool LinkLayer::isUltrapeer(Socket socket) const {
  const int i = connections_.find(socket);
  if (i == 0) return false;
  const SocketSlot& slot = connections_.slot(i);
  return slot.handshaken && slot.version == ProtocolVersion::V06 && slot.ultrapeer;
}

bool LinkLayer::isLeaf(Socket socket) const {
  const int i = connections_.find(socket);
  return i != 0 && connections_.slot(i).handshaken && connections_.slot(i).leaf;
}

std::vector<platform::Endpoint> LinkLayer::pushProxies() const {
  std::vector<platform::Endpoint> out;
  for (int i = 1; i <= connections_.highestUsed() && out.size() < kPushProxiesKept; ++i) {
    const SocketSlot& slot = connections_.slot(i);
    if (slot.socket == platform::kInvalidSocket || !slot.handshaken || !slot.ultrapeer ||
        !slot.pushProxy) {
      continue;
    }
    if (std::find(out.begin(), out.end(), *slot.pushProxy) == out.end()) {
      out.push_back(*slot.pushProxy);
    }
  }
  return out;
}

bool LinkLayer::is06(Socket socket) const {
  const int i = connections_.find(socket);
  if (i == 0) return false;
  const SocketSlot& slot = connections_.slot(i);
  return slot.handshaken && slot.version == ProtocolVersion::V06;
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

// What a greeting may ask of the link layer, for the one link it runs on.
class LinkLayer::Port final : public GreetingPort {
 public:
  Port(LinkLayer& layer, Socket socket) : layer_(layer), socket_(socket) {}

  void send(std::string_view text) override {
    layer_.send(socket_, bytesOf(text), text.size(), SendClass::Control);
  }
  void hostsOffered(const std::vector<platform::Endpoint>& hosts) override {
    const SocketSlot* slot = layer_.connections_.slotFor(socket_);
    if (layer_.events_ && slot) layer_.events_->onHostsOffered(slot->peer, hosts);
  }
  std::string hostsToOffer() override {
    return layer_.events_ ? layer_.events_->hostsToOffer() : std::string();
  }
  bool speaks06() override { return layer_.enable06_; }
  bool incoming06Full() override { return layer_.incoming06Full(); }
  bool ultrapeer() override { return layer_.ultrapeer_; }
  bool leavesFull() override { return layer_.leavesFull(); }
  int degree() override { return layer_.incoming06Limit_; }
  platform::Endpoint listenAt() override {
    return layer_.listenAt_ ? layer_.listenAt_() : platform::Endpoint{};
  }
  std::optional<platform::Endpoint> pushProxyAt() override {
    const SocketSlot* slot = layer_.connections_.slotFor(socket_);
    if (slot == nullptr) return std::nullopt;
    platform::Endpoint at = listenAt();
    if (layer_.pushProxyAt_) {
      platform::Endpoint reached;
      const bool known = layer_.loop_.localEndpoint(socket_, &reached);
      at = layer_.pushProxyAt_(slot->peer.address, known ? std::optional(reached) : std::nullopt);
    }
    // An offer a leaf could not dial is no offer.
    if (at.address == 0 || at.port == 0) return std::nullopt;
    return at;
  }
  std::optional<bool> ultrapeerNeeded() override {
    return net::ultrapeerNeeded(layer_.leafCount(), layer_.leafLimit_, layer_.ultrapeerLinkCount());
  }
  bool mayStepDown() override {
    return layer_.mayStepDown_ && layer_.leafCount() < kStepDownLeaves;
  }

 private:
  LinkLayer& layer_;
  Socket socket_;
};

void LinkLayer::outgoingHandshake(Socket socket) {
  SocketSlot* slot = connections_.slotFor(socket);
  if (slot == nullptr) return;
  Port port(*this, socket);
  if (enable06_ && !only04_.contains(endpointKey(slot->peer))) {
    auto greeting = std::make_unique<Greeting06Out>(slot->peer.address);
    greeting->start(port);
    slot->greeting = std::move(greeting);
  } else {
    auto greeting = std::make_unique<Greeting04>(true, slot->peer.address);
    greeting->start(port);
    slot->greeting = std::move(greeting);
  }
  slot->version = slot->greeting->version();
  connections_.markConnected(socket);  // the Connecting stage is over
  if (connections_.find(socket) != 0) {
    connections_.announce({LinkChange::Kind::Greeted, connections_.record(socket), {}});
  }
}

void LinkLayer::read(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  // A socket in no slot, or whose connection is not up, has nothing to say.
  if (!connections_.isConnected(socket)) return;
  SocketSlot& slot = *connections_.slotFor(socket);
  if (!slot.handshaken) {
    greet(slot, bytes, n);
    return;
  }
  if (n > 0) {
    slot.heardAt = clock_();
    slot.idlePinged = false;
  }
  if (slot.inflater) {
    inflated_.clear();
    if (!slot.inflater->inflate(bytes, n, inflated_)) {
      remove(socket);  // corrupt, or a bomb
      return;
    }
    frame(slot, inflated_.data(), inflated_.size());
    return;
  }
  frame(slot, bytes, n);
}

void LinkLayer::greet(SocketSlot& slot, const std::uint8_t* bytes, std::size_t n) {
  const Socket socket = slot.socket;
  // A link entered without one (not through adoptIncoming or a connect)
  // is greeted as 0.4.
  if (!slot.greeting) {
    slot.greeting =
        std::make_unique<Greeting04>(slot.kind == SlotKind::Outgoing, slot.peer.address);
  }
  Port port(*this, socket);
  GreetingStep step = slot.greeting->read(port, slot, bytes, n);
  slot.version = slot.greeting->version();
  if (step.next) {
    // The greeting goes on as another, from what the link holds.
    std::vector<std::uint8_t> held = std::move(slot.input.bytes);
    slot.input = HeldInput{};
    slot.greeting = std::move(step.next);
    greet(slot, held.data(), held.size());
    return;
  }
  switch (step.end) {
    case GreetingEnd::Pending:
      return;
    case GreetingEnd::Open:
      open(slot, step);
      return;
    case GreetingEnd::HttpHandoff:
      handOff(slot);
      return;
    case GreetingEnd::Refuse:  // the refusal is queued
    case GreetingEnd::Close:
      remove(socket);
      return;
  }
}

void LinkLayer::open(SocketSlot& slot, const GreetingStep& step) {
  const Socket socket = slot.socket;
  slot.greeting.reset();
  slot.version = step.version;
  // Roles are the link's own, as its handshake ended: we may be the leaf of
  // an ultrapeer while an ultrapeer to others (one that stepped down on
  // leaf guidance, or links from before we became an ultrapeer), and
  // between two ultrapeers neither is the other's leaf.
  slot.ultrapeer = step.encoding.peerIsUltrapeer && step.encoding.weAreLeaf;
  slot.leaf = step.encoding.peerIsLeaf;
  slot.betweenUltrapeers =
      step.encoding.peerIsUltrapeer && !step.encoding.weAreLeaf && !step.encoding.peerIsLeaf;
  slot.pushProxy = step.pushProxy;
  if (step.encoding.inflateIncoming) slot.inflater = std::make_unique<Inflater>();
  if (step.encoding.deflateOutgoing) slot.deflater = std::make_unique<Deflater>();
  connections_.setHandshaken(socket);
  slot.heardAt = clock_();
  if (events_) events_->onHandshaken(socket);
  // The layers above may have ended the link while they heard of it.
  if (connections_.find(socket) != 0) {
    connections_.announce({step.accepted ? LinkChange::Kind::Accepted : LinkChange::Kind::Opened,
                           connections_.record(socket),
                           {}});
  }
  // What followed the greeting in the same read is the first of the stream.
  if (step.restSize > 0 && connections_.isConnected(socket)) read(socket, step.rest, step.restSize);
}

void LinkLayer::handOff(SocketSlot& slot) {
  const Socket socket = slot.socket;
  const char* text = reinterpret_cast<const char*>(slot.input.bytes.data());
  if (giv_ && std::string_view(text).starts_with("GIV")) {
    giv_->adoptGiv(socket, slot.peer, text);
  } else if (http_) {
    http_->adoptHttpRequest(socket, slot.peer, reinterpret_cast<char*>(slot.input.bytes.data()));
  } else {
    loop_.close(socket);
  }
  connections_.removeSlot(socket);  // frees the text, leaves the socket to its taker
}

bool LinkLayer::incoming06Full() const {
  int incoming06 = 0;
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    const SocketSlot& other = connections_.slot(i);
    // Links still completing their handshake count too, once answered, so
    // that a burst of greetings cannot go past the limit. Our leaves have
    // a limit of their own.
    incoming06 += other.socket != platform::kInvalidSocket && other.kind == SlotKind::Incoming &&
                          other.version == ProtocolVersion::V06 && !other.leaf
                      ? 1
                      : 0;
  }
  return incoming06 >= incoming06Limit_;
}

int LinkLayer::leafCount() const {
  int leaves = 0;
  forEachLink([&](Socket socket) { leaves += isLeaf(socket) ? 1 : 0; });
  return leaves;
}

int LinkLayer::ultrapeerLinkCount() const {
  int count = 0;
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    const SocketSlot& slot = connections_.slot(i);
    count += slot.socket != platform::kInvalidSocket && slot.handshaken && slot.betweenUltrapeers
                 ? 1
                 : 0;
  }
  return count;
}

bool LinkLayer::leavesFull() const {
  int leaves = 0;
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    const SocketSlot& other = connections_.slot(i);
    // Greetings answered but not yet complete may be leaves too.
    leaves += other.socket != platform::kInvalidSocket && other.kind == SlotKind::Incoming &&
                      other.version == ProtocolVersion::V06 && (other.leaf || !other.handshaken)
                  ? 1
                  : 0;
  }
  return leaves >= leafLimit_;
}

void LinkLayer::frame(SocketSlot& slot, const std::uint8_t* bytes, std::size_t n) {
  const Socket socket = slot.socket;
  const ByeFormat* bye = slot.version == ProtocolVersion::V06 ? bye_ : nullptr;
  byeRead_ = false;
  batching_ = true;
  const LinkReadResult result = readLink(slot.input, kReceiveBufferSize, true, bytes, n,
                                         [&](const std::uint8_t* descriptor, std::size_t length) {
                                           if (byeRead_) return;  // nothing after a Bye counts
                                           if (bye && bye->isBye(descriptor, length)) {
                                             byeRead_ = true;
                                           } else if (events_) {
                                             events_->onDescriptor(socket, descriptor, length);
                                           }
                                         });
  node::count(counters_.routingErrors, static_cast<std::uint32_t>(result.routingErrors));
  if (events_ && result.dispatched > 0) events_->onReadEnd();
  batching_ = false;
  flushBatch();
  if (byeRead_) remove(socket);  // the peer is done with the link
}

void LinkLayer::retryWith04(Socket socket) {
  SocketSlot* slot = connections_.slotFor(socket);
  const bool greeted06 = slot != nullptr && slot->kind == SlotKind::Outgoing && !slot->handshaken &&
                         slot->greeting && slot->greeting->unanswered06();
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

bool LinkLayer::send(Socket socket, const std::uint8_t* bytes, std::size_t size, SendClass what) {
  SocketSlot* slot = connections_.slotFor(socket);
  if (!slot) return false;
  return sendOn(*slot, bytes, size, what);
}

int LinkLayer::sendToLinks(Socket except, const std::uint8_t* bytes, std::size_t size,
                           SendClass what, bool toUltrapeers, bool toLeaves) {
  int sent = 0;
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    SocketSlot& slot = connections_.slotAt(i);
    const Socket target = slot.socket;
    if (target == platform::kInvalidSocket || !slot.handshaken || target == except) continue;
    if (slot.shared) {
      // A socket held twice is reached through its first slot, as send()
      // and the counters do.
      if (!toUltrapeers && isUltrapeer(target)) continue;
      if (!toLeaves && isLeaf(target)) continue;
      if (send(target, bytes, size, what)) {
        connections_.countSent(target);
        ++sent;
      }
      continue;
    }
    if (!toUltrapeers && slot.version == ProtocolVersion::V06 && slot.ultrapeer) continue;
    if (!toLeaves && slot.leaf) continue;
    if (sendOn(slot, bytes, size, what)) {
      ++slot.sentCount;
      ++sent;
    }
  }
  return sent;
}

void LinkLayer::addToBatch(SocketSlot& slot) {
  if (slot.inBatch) return;
  slot.inBatch = true;
  batch_.push_back(slot.socket);
  // An empty queue takes the room another link's batch left, rather than
  // growing a buffer of its own byte by byte every read.
  if (slot.output.empty() && slot.output.room() < kBatchRoom && !spare_.empty()) {
    slot.output.giveRoom(std::move(spare_.back()));
    spare_.pop_back();
  }
}

bool LinkLayer::sendOn(SocketSlot& slot, const std::uint8_t* bytes, std::size_t size,
                       SendClass what) {
  const Socket socket = slot.socket;
  if (slot.deflater) return sendDeflated(slot, socket, bytes, size, what);
  if (batching_ && what != SendClass::Control) {
    if (!slot.output.empty() && slot.output.waiting() + size > limitFor(what)) {
      connections_.countDropped(socket);
      node::count(counters_.droppedMessages);
      return false;
    }
    addToBatch(slot);
    slot.output.append(bytes, size);
    return true;
  }
  const bool wasEmpty = slot.output.empty();
  if (!slot.output.write(loop_, socket, bytes, size, limitFor(what))) {
    connections_.countDropped(socket);
    node::count(counters_.droppedMessages);
    return false;
  }
  // Bytes began to wait: the socket reports when it can take more.
  if (wasEmpty && !slot.output.empty()) {
    loop_.select(socket, baseMask(slot.kind) | platform::kEventWrite, this);
  }
  return true;
}

bool LinkLayer::sendDeflated(SocketSlot& slot, Socket socket, const std::uint8_t* bytes,
                             std::size_t size, SendClass what) {
  // Bytes once deflated are part of the stream and can no longer be
  // dropped: the queue's limits are applied before.
  if (slot.output.waiting() + size > limitFor(what)) {
    connections_.countDropped(socket);
    node::count(counters_.droppedMessages);
    return false;
  }
  deflated_.clear();
  Deflater& deflater = *slot.deflater;
  if (!deflater.write(bytes, size, deflated_)) return false;
  if (batching_) {
    // Flushed with the rest of the read's output in flushBatch().
    addToBatch(slot);
    slot.output.append(deflated_.data(), deflated_.size());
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
    if (slot->deflater) {
      deflated_.clear();
      slot->deflater->flush(deflated_);
      slot->output.append(deflated_.data(), deflated_.size());
    }
    // Bytes that wait on after the flush need the socket's write event.
    if (!slot->output.flush(loop_, socket, kBatchRoom)) {
      loop_.select(socket, baseMask(slot->kind) | platform::kEventWrite, this);
    } else if (slot->output.room() >= kDescriptorHeaderSize) {
      // Emptied: its room serves the next read's batches, and an idle link
      // keeps none.
      spare_.push_back(slot->output.takeRoom());
    }
  }
  // No more rooms are kept than this batch needed.
  if (spare_.size() > batch_.size()) spare_.resize(batch_.size());
  batch_.clear();
}

}  // namespace qv::net
