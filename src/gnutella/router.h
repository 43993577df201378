// Routing: the duplicate filter and route table, and forwarding requests out
// to every other link (as an ultrapeer: queries to a leaf only when its
// query routing table may match, pings to none) and replies back along the
// path of their request.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/leaf_tables.h"
#include "gnutella/link_sender.h"
#include "gnutella/push.h"
#include "gnutella/route_table.h"
#include "node/counters.h"
#include "node/settings.h"

namespace qv::gnutella {

class Router {
 public:
  Router(LinkSender& links, const node::Settings& settings, node::TrafficCounters& counters)
      : links_(links), settings_(settings), counters_(counters) {}

  bool isDuplicate(const platform::Guid& id) const { return routes_.isDuplicate(id); }
  void recordRoute(const platform::Guid& id, platform::Socket socket) {
    routes_.recordRoute(id, socket);
  }
  // A request of our own (search or ping) went out on `socket`: recorded as
  // a route marked ours, so that a copy coming back is a duplicate and a
  // reply to it, however late, ends here.
  void recordOwnRequest(const platform::Guid& id, platform::Socket socket) {
    routes_.recordRoute(id, socket, true);
  }
  // Forwards a descriptor that arrived on `source`, one hop further and
  // with its TTL cut to the configured maximum: pings and queries to every
  // other handshaken link that is not an ultrapeer's (none when `source` is
  // an ultrapeer's: a leaf carries nothing between them), replies to the
  // link their request came in on.
  // Nothing once it has travelled more hops than the maximum; a TTL that
  // runs out, or a reply to one of our own requests, counts one dropped
  // message.
  void forward(platform::Socket source, const DescriptorHeader& header,
               const std::uint8_t* payload);

  // A hit that came in on `socket` ends with this servent id: pushes for
  // that servent go back on `socket`.
  void learnServent(const platform::Guid& servent, platform::Socket socket) {
    pushRoutes_.learn(servent, socket);
  }
  // Forwards a push that arrived on `source` on the link the hits of its
  // target came in on, with the TTL and hops handling of forward(); never
  // to any other link. A target no hit has named (or whose link has gone,
  // or is `source`) counts one dropped message.
  void forwardPush(platform::Socket source, const DescriptorHeader& header,
                   const std::uint8_t* payload, const platform::Guid& target);

  // As an ultrapeer: the query routing tables of our leaves, by which a
  // query goes to a leaf only when its table may match the query's words.
  // Without them every leaf gets every query.
  void setLeafTables(const LeafTables* tables) { leafTables_ = tables; }
  // The route tables our ultrapeer neighbours sent: a query at its last hop
  // (TTL 1) goes to a neighbour with a table only when it may match there.
  void setNeighbourTables(const LeafTables* tables) { neighbourTables_ = tables; }

  // A query's last hop to the leaves whose tables may match it (every leaf
  // when there are no tables), at TTL 1, never back to `source`. Every query
  // the router forwards passes here first.
  void toLeaves(platform::Socket source, const DescriptorHeader& header,
                const std::uint8_t* payload);

  RouteTable& routes() { return routes_; }
  const PushRoutes& pushRoutes() const { return pushRoutes_; }

 private:
  LinkSender& links_;
  const node::Settings& settings_;
  node::TrafficCounters& counters_;
  // Sends the descriptor one hop further on `target` (nothing when it is
  // kInvalidSocket), or counts it dropped on `source` when its TTL runs out.
  void relay(platform::Socket source, const DescriptorHeader& header, const std::uint8_t* payload,
             platform::Socket target);

  RouteTable routes_;
  PushRoutes pushRoutes_;
  // A query at its last hop to the neighbours (not leaves, not ultrapeers
  // of ours) whose tables may match it, or that sent none.
  void lastHop(platform::Socket source, const std::uint8_t* payload, std::size_t length);
  // The words of the query being forwarded (toLeaves starts each query),
  // hashed at most once.
  const QueryWords& words(const std::uint8_t* payload, std::size_t length);

  std::vector<std::uint8_t> copy_;      // the descriptor being forwarded
  std::vector<std::uint8_t> leafCopy_;  // a query as our leaves get it
  const LeafTables* leafTables_ = nullptr;
  const LeafTables* neighbourTables_ = nullptr;
  std::optional<QueryWords> words_;
};

}  // namespace qv::gnutella
