#include "gnutella/dispatcher.h"

#include <algorithm>

#include "gnutella/vendor.h"

namespace qv::gnutella {

void Dispatcher::dispatchDescriptor(const std::uint8_t* bytes, platform::Socket socket,
                                    std::size_t length) {
  const DescriptorHeader header = readHeader(bytes);
  node::count(counters_.messagesReceived);
  counters_.received.add(header.function, length);
  links_.countReceived(socket);
  if (header.payloadLength > kMaxPayload) {
    node::count(counters_.routingErrors);
    return;
  }
  if (header.ttl == 0) return;
  const std::uint8_t* payload = bytes + kHeaderSize;
  const std::size_t payloadSize = length - kHeaderSize;

  switch (header.function) {
    case kPing:
      if (router_.isDuplicate(header.id)) return;
      if (!withinBudget(socket, &Budget::pings, limits_.pingsPerSecond)) return;
      pingPong_.sendPong(socket, header);
      // An ultrapeer answers from its cache what the flood would have found.
      if (pingPong_.caching()) {
        pingPong_.sendCachedPongs(socket, header, clock_());
      } else {
        router_.forward(socket, header, payload);
      }
      router_.recordRoute(header.id, socket);
      return;
    case kPong:
      pingPong_.cachePong(socket, payload, payloadSize, clock_());
      pingPong_.handlePong(socket, header, payload, payloadSize);
      if (header.id != pingPong_.ourPingId()) router_.forward(socket, header, payload);
      return;
    case kQuery:
      if (router_.isDuplicate(header.id)) return;
      if (!withinBudget(socket, &Budget::queries, limits_.queriesPerSecond)) return;
      node::count(counters_.localSearches);
      router_.recordRoute(header.id, socket);
      queries_.handleQuery(header, payload, payloadSize, socket);
      // A leaf's query reaches our other leaves at once and the rest of the
      // network a few links at a time.
      if (dynamic_ != nullptr && links_.isLeaf(socket)) {
        router_.toLeaves(socket, header, payload);
        dynamic_->start(socket, header, payload);
        return;
      }
      router_.forward(socket, header, payload);
      return;
    case kQueryHit:
      // Whoever sent it is reached through this link: pushes for it go back here.
      if (const auto servent = hitServentId(payload, payloadSize)) {
        router_.learnServent(*servent, socket);
      }
      if (dynamic_ != nullptr && payloadSize != 0) dynamic_->resultsRouted(header.id, payload[0]);
      search_.handleQueryHit(header, payload, payloadSize, socket);
      if (header.id != search_.ourQueryId()) router_.forward(socket, header, payload);
      return;
    case kPush: {
      if (router_.isDuplicate(header.id)) return;
      const std::optional<PushRequest> push = readPush(payload, payloadSize);
      if (!push) {
        node::count(counters_.droppedMessages);
        links_.countDropped(socket);
        return;
      }
      router_.recordRoute(header.id, socket);
      if (pushes_ != nullptr && push->servent == pushes_->ourServentId()) {
        pushes_->pushForUs(header.id, *push, socket, links_.peerAddress(socket));
        return;
      }
      router_.forwardPush(socket, header, payload, push->servent);
      return;
    }
    case kRouteTableUpdate:
      routeTableUpdate(socket, payload, payloadSize);
      return;
    case kVendorMessage:
      vendorMessage(socket, header, payload, payloadSize);
      return;
    default:  // unknown functions are only counted
      return;
  }
}

void Dispatcher::onHandshaken(platform::Socket socket) {
  leafRouting_.linkUp(socket);
  pingPong_.linkUp(socket);
  // Control: the peer learns once what we understand, before any query.
  if (links_.is06(socket)) {
    const std::vector<std::uint8_t> supported = makeMessagesSupported(platform::makeGuid());
    links_.send(socket, supported.data(), supported.size(), net::SendClass::Control);
  }
}

void Dispatcher::routeTableUpdate(platform::Socket socket, const std::uint8_t* payload,
                                  std::size_t n) {
  // A leaf of ours tells us what to route to it, and so does a 0.6
  // neighbour that is not our ultrapeer (as a leaf we route nothing to ours).
  if (links_.isLeaf(socket)) {
    if (leafTables_ != nullptr) leafTables_->take(socket, payload, n);
  } else if (neighbourTables_ != nullptr && links_.is06(socket) && !links_.isUltrapeer(socket)) {
    neighbourTables_->take(socket, payload, n);
  }
}

void Dispatcher::vendorMessage(platform::Socket socket, const DescriptorHeader& header,
                               const std::uint8_t* payload, std::size_t n) {
  const std::optional<VendorPayload> message = readVendorPayload(payload, n);
  if (!message) return;
  if (message->kind == kMessagesSupported) {
    if (dynamic_ == nullptr || !links_.isLeaf(socket)) return;
    const std::vector<VendorKind> kinds = readMessagesSupported(*message);
    if (std::find(kinds.begin(), kinds.end(), kQueryStatusRequest) != kinds.end()) {
      dynamic_->answersStatus(socket);
    }
  } else if (message->kind == kQueryStatusResponse) {
    const std::optional<std::uint16_t> results = readQueryStatus(*message);
    if (dynamic_ != nullptr && results) dynamic_->leafStatus(socket, header.id, *results);
  } else if (message->kind == kQueryStatusRequest && links_.isUltrapeer(socket)) {
    // Our ultrapeer asks how our search fares: a search that is no longer
    // ours (a newer one replaced it) wants nothing more.
    const std::uint16_t count = header.id == search_.ourQueryId()
                                    ? static_cast<std::uint16_t>(std::min<std::size_t>(
                                          search_.resultCount(), kQueryStatusEnough - 1))
                                    : kQueryStatusEnough;
    const std::vector<std::uint8_t> answer = makeQueryStatusResponse(header.id, count);
    links_.send(socket, answer.data(), answer.size(), net::SendClass::Control);
  }
}

bool Dispatcher::withinBudget(platform::Socket socket, std::uint32_t Budget::*used,
                              std::uint32_t limit) {
  if (limit == 0) return true;
  // Links that went away leave their entries behind (handles are never
  // reused); they are swept out once there are many of them.
  if (budgets_.size() > 2 * static_cast<std::size_t>(net::kSlotCount)) {
    std::erase_if(budgets_, [this](const auto& entry) { return !links_.isLink(entry.first); });
  }
  const std::uint32_t second = clock_() / 1000;
  Budget& budget = budgets_[socket];
  if (budget.second != second) budget = Budget{second, 0, 0};
  if (budget.*used >= limit) {
    node::count(counters_.droppedMessages);
    links_.countDropped(socket);
    return false;
  }
  ++(budget.*used);
  return true;
}

}  // namespace qv::gnutella
