// Descriptor dispatch: what the link layer hands up goes to the subsystem
// that handles it. Every descriptor is counted and checked (size, TTL,
// duplicate), then handled here and forwarded by the router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "gnutella/dynamic_query.h"
#include "gnutella/leaf_routing.h"
#include "gnutella/leaf_tables.h"
#include "gnutella/link_sender.h"
#include "gnutella/ping_pong.h"
#include "gnutella/push.h"
#include "gnutella/query_answer.h"
#include "gnutella/router.h"
#include "gnutella/search.h"
#include "net/link_layer.h"
#include "node/counters.h"

namespace qv::gnutella {

// A link that brings more queries than this in one second of the clock has
// the rest dropped (and counted) unanswered and unforwarded: one flooding
// neighbour cannot take the loop, or the links it would be forwarded on,
// from everyone else.
inline constexpr std::uint32_t kQueriesPerLinkPerSecond = 200;
// The same for pings: a servent pings its neighbours every few seconds, so
// this leaves room for a busy neighbour's forwarding and bounds what one
// flooding link makes us answer and forward to every other.
inline constexpr std::uint32_t kPingsPerLinkPerSecond = 100;

// What one link may bring per second of the clock; 0: no limit.
struct LinkBudgets {
  std::uint32_t queriesPerSecond = kQueriesPerLinkPerSecond;
  std::uint32_t pingsPerSecond = kPingsPerLinkPerSecond;
};

class Dispatcher final : public net::LinkEvents {
 public:
  // `clock` gives milliseconds.
  Dispatcher(LinkSender& links, Router& router, PingPong& pingPong, QueryAnswer& queries,
             Search& search, LeafRouting& leafRouting, node::TrafficCounters& counters,
             std::function<std::uint32_t()> clock, LinkBudgets budgets)
      : links_(links),
        router_(router),
        pingPong_(pingPong),
        queries_(queries),
        search_(search),
        leafRouting_(leafRouting),
        counters_(counters),
        clock_(std::move(clock)),
        limits_(budgets) {}

  // Who answers pushes for this servent (nullptr: nobody; such pushes are
  // then dropped as pushes for a servent we know no way to).
  void setPushHandler(PushHandler* handler) { pushes_ = handler; }
  // As an ultrapeer: where our leaves' route table updates go (nullptr:
  // nowhere; they are only counted, as from any other link).
  void setLeafTables(LeafTables* tables) { leafTables_ = tables; }
  // As an ultrapeer: where our ultrapeer neighbours' route tables go, and
  // the dynamic querying that our leaves' queries take instead of the
  // flood (nullptr: none; queries from leaves are then forwarded as any).
  void setNeighbourTables(LeafTables* tables) { neighbourTables_ = tables; }
  void setDynamic(DynamicQueries* dynamic) { dynamic_ = dynamic; }

  // One whole descriptor (`length` = 23 + its payload length) from a link.
  void dispatchDescriptor(const std::uint8_t* bytes, platform::Socket socket, std::size_t length);

  void onDescriptor(platform::Socket socket, const std::uint8_t* bytes,
                    std::size_t length) override {
    dispatchDescriptor(bytes, socket, length);
  }
  void onReadEnd() override { search_.endOfRead(); }
  void onHandshaken(platform::Socket socket) override;
  void onLinkIdle(platform::Socket socket) override { pingPong_.pingIdle(socket); }
  void onHostsOffered(const platform::Endpoint& peer,
                      const std::vector<platform::Endpoint>& hosts) override {
    pingPong_.catchHosts(net::HostSource::peer(peer.address), hosts);
  }
  std::string hostsToOffer() override { return pingPong_.hostsToOffer(net::kTryHostsLimit); }

 private:
  struct Budget {
    std::uint32_t second = 0;
    std::uint32_t queries = 0;
    std::uint32_t pings = 0;
  };
  // Counts a query or ping from the link against its budget for this
  // second; false (and counted as dropped) when the budget is spent.
  bool withinBudget(platform::Socket socket, std::uint32_t Budget::*used, std::uint32_t limit);
  void routeTableUpdate(platform::Socket socket, const std::uint8_t* payload, std::size_t n);
  void vendorMessage(platform::Socket socket, const DescriptorHeader& header,
                     const std::uint8_t* payload, std::size_t n);

  LinkSender& links_;
  Router& router_;
  PingPong& pingPong_;
  QueryAnswer& queries_;
  Search& search_;
  LeafRouting& leafRouting_;
  node::TrafficCounters& counters_;
  std::function<std::uint32_t()> clock_;
  LinkBudgets limits_;
  PushHandler* pushes_ = nullptr;
  LeafTables* leafTables_ = nullptr;
  LeafTables* neighbourTables_ = nullptr;
  DynamicQueries* dynamic_ = nullptr;
  std::unordered_map<platform::Socket, Budget> budgets_;
};

}  // namespace qv::gnutella
