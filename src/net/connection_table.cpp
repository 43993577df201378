#include "net/connection_table.h"

#include <utility>

namespace qv::net {

void ConnectionTable::init() {
  for (SocketSlot& s : slots_) s = SocketSlot{};
  highest_ = 0;
  counts_ = LinkCounts{};
  first_.clear();
  first_.reserve(kSlotCount);
  nextHolding_.fill(0);
}

void ConnectionTable::addSlot(Socket socket, SlotKind kind, const platform::Endpoint& peer) {
  // The free marker itself can never be entered: it would make a used slot
  // look free.
  if (socket == platform::kInvalidSocket) return;
  // The search for a free slot covers the whole table, not just the scan.
  int index = 0;
  for (int i = 1; i < kSlotCount; ++i) {
    if (slots_[i].socket == platform::kInvalidSocket) {
      index = i;
      break;
    }
  }
  if (index == 0) return;  // full: the socket belongs to no slot

  SocketSlot& s = slots_[index];
  s = SocketSlot{};
  s.socket = socket;
  s.peer = peer;
  s.kind = kind;
  if (index > highest_) highest_ = index;

  // A socket already entered keeps its chain in rising slot order: the free
  // slot found may lie below the ones it holds.
  nextHolding_[index] = 0;
  const auto [entry, fresh] = first_.try_emplace(socket, index);
  if (fresh) return;
  int& first = entry->second;
  s.shared = true;
  for (int i = first; i != 0; i = nextHolding_[i]) slots_[i].shared = true;
  if (index < first) {
    nextHolding_[index] = static_cast<std::int16_t>(first);
    first = index;
    return;
  }
  int at = first;
  while (nextHolding_[at] != 0 && nextHolding_[at] < index) at = nextHolding_[at];
  nextHolding_[index] = nextHolding_[at];
  nextHolding_[at] = static_cast<std::int16_t>(index);
}

void ConnectionTable::markConnected(Socket socket) {
  // No slot above the scan is ever used: the first slot of the scan is the
  // first of the whole table.
  if (const int i = find(socket); i != 0) slots_[i].connected = true;
  announce(LinkChange::Kind::Connected, socket);
}

void ConnectionTable::removeSlot(Socket socket) {
  if (const auto entry = first_.find(socket); entry != first_.end()) {
    // Rising order, as a scan would free them.
    for (int i = entry->second; i != 0;) {
      const int next = nextHolding_[i];
      nextHolding_[i] = 0;
      release(slots_[i]);
      // Falls by exactly one: a free slot below the top is not skipped.
      if (i == highest_) --highest_;
      i = next;
    }
    first_.erase(entry);
  }
  announce(LinkChange::Kind::Removed, socket);
}

SocketSlot* ConnectionTable::slotFor(Socket socket) {
  const int i = find(socket);
  return i != 0 ? &slots_[i] : nullptr;
}

int ConnectionTable::find(Socket socket) const {
  // The free marker is never entered, so it is never found.
  const auto entry = first_.find(socket);
  return entry != first_.end() ? entry->second : 0;
}

bool ConnectionTable::isConnected(Socket socket) const {
  int i = find(socket);
  return i != 0 && slots_[i].connected;
}

bool ConnectionTable::isHandshaken(Socket socket) const {
  int i = find(socket);
  return i != 0 && slots_[i].handshaken;
}

std::uint32_t ConnectionTable::slotFill(Socket socket) const {
  int i = find(socket);
  return i != 0 ? static_cast<std::uint32_t>(slots_[i].input.bytes.size()) : 0;
}

std::uint32_t ConnectionTable::slotPartialReads(Socket socket) const {
  int i = find(socket);
  return i != 0 ? slots_[i].input.partialReads : 0;
}

bool ConnectionTable::slotAddress(Socket socket, platform::Endpoint* out) const {
  int i = find(socket);
  if (i == 0 || out == nullptr) return false;
  *out = slots_[i].peer;
  return true;
}

bool ConnectionTable::formatSlotAddress(Socket socket, std::string* out) const {
  int i = find(socket);
  if (i == 0 || out == nullptr) return false;
  *out = platform::formatEndpoint(slots_[i].peer);
  return true;
}

void ConnectionTable::countReceived(Socket socket) {
  forEachHolding(socket, [](SocketSlot& s) { ++s.receivedCount; });
}

void ConnectionTable::countSent(Socket socket) {
  forEachHolding(socket, [](SocketSlot& s) { ++s.sentCount; });
}

void ConnectionTable::countDropped(Socket socket) {
  forEachHolding(socket, [](SocketSlot& s) { ++s.droppedCount; });
}

void ConnectionTable::setHandshaken(Socket socket) {
  forEachHolding(socket, [](SocketSlot& s) { s.handshaken = true; });
}

void ConnectionTable::countLinks() {
  LinkCounts c;
  for (int i = 1; i <= highest_; ++i) {
    const SocketSlot& s = slots_[i];
    if (s.socket == platform::kInvalidSocket) continue;
    if (s.connected) ++c.connected;
    if (s.connected && s.handshaken) ++c.handshaken;
    if (s.kind != SlotKind::None && !s.connected) ++c.pending;
  }
  counts_ = c;
}

bool ConnectionTable::anyInUse() const {
  for (int i = 1; i <= highest_; ++i) {
    if (slots_[i].socket != platform::kInvalidSocket) return true;
  }
  return false;
}

int ConnectionTable::incomingFrom(std::uint32_t address) const {
  int count = 0;
  for (int i = 1; i <= highest_; ++i) {
    const SocketSlot& s = slots_[i];
    if (s.socket != platform::kInvalidSocket && s.kind == SlotKind::Incoming &&
        s.peer.address == address) {
      ++count;
    }
  }
  return count;
}

void ConnectionTable::refreshLinkRows() {
  for (int i = 1; i <= highest_; ++i) {
    SocketSlot& s = slots_[i];
    if (s.socket == platform::kInvalidSocket || !s.connected) continue;
    const LinkTraffic now = s.traffic();
    if (s.announcedOnce && s.announced == now) continue;
    s.announced = now;
    s.announcedOnce = true;
    if (observer_) observer_->linkChanged({LinkChange::Kind::Traffic, recordOf(s), {}});
  }
}

LinkRecord ConnectionTable::recordOf(const SocketSlot& slot) {
  return {slot.socket, slot.peer, slot.kind, slot.state(), slot.announced};
}

LinkRecord ConnectionTable::record(Socket socket) const {
  const int i = find(socket);
  if (i != 0) return recordOf(slots_[i]);
  LinkRecord r;
  r.socket = socket;
  return r;
}

void ConnectionTable::closeAllSlots(platform::EventLoop& loop) {
  for (int i = 1; i <= highest_; ++i) {
    SocketSlot& s = slots_[i];
    if (s.socket == platform::kInvalidSocket) continue;
    loop.close(s.socket);
    // Freed as well, so that a later close or removal cannot reach the
    // socket a second time.
    release(s);
  }
  highest_ = 0;
  first_.clear();
  nextHolding_.fill(0);
}

void ConnectionTable::release(SocketSlot& s) {
  s.socket = platform::kInvalidSocket;
  s.connected = false;
  s.input = HeldInput{};
  s.output.clear();
  s.inBatch = false;
  s.greeting.reset();
  s.inflater.reset();
  s.deflater.reset();
}

void ConnectionTable::announce(LinkChange::Kind kind, Socket socket) const {
  if (observer_) observer_->linkChanged({kind, record(socket), {}});
}

}  // namespace qv::net
