// Routing: the duplicate filter and route table, and forwarding requests out
// to every other link and replies back along the path of their request.
#pragma once

#include <cstdint>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/link_sender.h"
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

  RouteTable& routes() { return routes_; }

 private:
  LinkSender& links_;
  const node::Settings& settings_;
  node::TrafficCounters& counters_;
  RouteTable routes_;
  std::vector<std::uint8_t> copy_;  // the descriptor being forwarded
};

}  // namespace qv::gnutella
