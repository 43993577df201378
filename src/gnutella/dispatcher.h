// Descriptor dispatch: what the link layer hands up goes to the subsystem
// that handles it. Every descriptor is counted and checked (size, TTL,
// duplicate), then handled here and forwarded by the router.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/counters.h"
#include "gnutella/ping_pong.h"
#include "gnutella/query_answer.h"
#include "gnutella/router.h"
#include "gnutella/search.h"
#include "net/link_layer.h"

namespace qv::gnutella {

class Dispatcher final : public net::LinkEvents {
 public:
  Dispatcher(net::LinkLayer& links, Router& router, PingPong& pingPong, QueryAnswer& queries,
             Search& search, common::TrafficCounters& counters)
      : links_(links),
        router_(router),
        pingPong_(pingPong),
        queries_(queries),
        search_(search),
        counters_(counters) {}

  // One whole descriptor (`length` = 23 + its payload length) from a link.
  void dispatchDescriptor(const std::uint8_t* bytes, platform::Socket socket, std::size_t length);

  void onDescriptor(platform::Socket socket, const std::uint8_t* bytes,
                    std::size_t length) override {
    dispatchDescriptor(bytes, socket, length);
  }
  void onReadEnd() override { search_.endOfRead(); }
  void onHandshaken(platform::Socket socket) override { pingPong_.linkUp(socket); }

 private:
  net::LinkLayer& links_;
  Router& router_;
  PingPong& pingPong_;
  QueryAnswer& queries_;
  Search& search_;
  common::TrafficCounters& counters_;
};

}  // namespace qv::gnutella
