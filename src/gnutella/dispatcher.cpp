#include "gnutella/dispatcher.h"

namespace qv::gnutella {

void Dispatcher::dispatchDescriptor(const std::uint8_t* bytes, platform::Socket socket,
                                    std::size_t length) {
  const DescriptorHeader header = readHeader(bytes);
  node::count(counters_.messagesReceived);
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
      router_.forward(socket, header, payload);
      return;
    case kQueryHit:
      // Whoever sent it is reached through this link: pushes for it go back here.
      if (const auto servent = hitServentId(payload, payloadSize)) {
        router_.learnServent(*servent, socket);
      }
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
      // Only a leaf of ours tells us what to route to it.
      if (leafTables_ != nullptr && links_.isLeaf(socket)) {
        leafTables_->take(socket, payload, payloadSize);
      }
      return;
    default:  // unknown functions are only counted
      return;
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
