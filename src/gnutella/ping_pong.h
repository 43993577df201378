// Pings and pongs: our ping, the pongs that answer others' pings, and what
// the pongs answering ours teach: the network totals, replayed one sample
// per tick as the statistics the main window shows (NetworkStats), and new
// hosts for the host catcher list, which is kept across runs in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "gnutella/descriptor.h"
#include "gnutella/link_sender.h"
#include "gnutella/network_totals.h"
#include "gnutella/route_table.h"
#include "library/library.h"
#include "net/host_catcher.h"
#include "node/identity.h"
#include "node/settings.h"

namespace qv::gnutella {

// The statistics of the network as they are shown: a new count just begun
// (no sample replayed since), or the totals of the pong sample replayed last.
struct NetworkStats {
  bool newCount = false;
  NetworkTotals sample{};  // all zero while newCount
};

// Of the pongs one link brings in answer to one ping of ours, at most this
// many hosts are offered to the host list (they all count in the totals).
inline constexpr std::uint32_t kPongHostsPerLink = 50;

// As an ultrapeer, pings are answered from a cache of the pongs that passed
// by lately instead of being flooded on: at most kCachedPongs of them, none
// older than kPongCacheMs, and at most kPongsPerPing sent for one ping (one
// whose TTL is above 1: a ping that goes no further than us asks only
// whether we are there).
inline constexpr std::size_t kCachedPongs = 64;
inline constexpr std::uint32_t kPongCacheMs = 30'000;
inline constexpr std::size_t kPongsPerPing = 10;

class PingPong {
 public:
  // Our pings and pongs go out on `links`, recorded in `routes`; `hosts`
  // learns the hosts of the pongs for our pings.
  PingPong(LinkSender& links, RouteTable& routes, const node::Settings& settings,
           const node::Identity& identity, const library::Library& library, net::HostCatcher& hosts)
      : links_(links),
        routes_(routes),
        settings_(settings),
        identity_(identity),
        library_(library),
        hosts_(hosts) {}

  // Called each time the statistics shown change: a new count begins or the
  // next sample is replayed (also when it equals the last one).
  void setOnStats(std::function<void(const NetworkStats&)> onStats) {
    onStats_ = std::move(onStats);
  }
  const NetworkStats& stats() const { return stats_; }

  // A new ping id for a new run.
  void start();
  // A link has completed its handshake: it gets our ping, or, when it is the
  // first link, a new count of the network starts.
  void linkUp(platform::Socket socket);
  // A new count of the network: totals reset, the statistics a new count,
  // and a new ping to every link.
  void recount();
  void resetNetworkTotals();
  void pingAll();
  void sendPing(platform::Socket socket);
  // Asks a silent link for a sign of life: a ping that goes no further than
  // the peer (TTL 1), recorded as ours so that its pong ends here.
  void pingIdle(platform::Socket socket);
  // Answers a ping with a pong describing this servent.
  void sendPong(platform::Socket socket, const DescriptorHeader& ping);

  // Whether pings are answered from the pong cache and not forwarded (as
  // an ultrapeer; off at the start).
  void setCaching(bool on) { caching_ = on; }
  bool caching() const { return caching_; }
  // A pong from `socket` passed by at `now` (milliseconds): its host goes
  // into the cache, the newest first, replacing an older entry of the same
  // host. Nothing when caching is off.
  void cachePong(platform::Socket socket, const std::uint8_t* payload, std::size_t length,
                 std::uint32_t now);
  // Answers a ping from `socket` with the cached pongs of other links,
  // newest first, as pongs for its id (see kPongsPerPing).
  void sendCachedPongs(platform::Socket socket, const DescriptorHeader& ping, std::uint32_t now);
  // A pong that answers our ping, from `socket`: its host is offered to the
  // list as named by the link's peer (within kPongHostsPerLink for this
  // ping), and when the host passes the list's rules its counts go to the
  // totals; others are left to the router.
  void handlePong(platform::Socket socket, const DescriptorHeader& header,
                  const std::uint8_t* payload, std::size_t length);
  // Every tick: pending samples of a network this servent is no longer part
  // of are dropped; otherwise the next one is shown.
  void tick();
  void showNextPongSample();

  // Hosts a peer named in its handshake are offered to the host list as
  // named by `source`.
  void catchHosts(net::HostSource source, const std::vector<platform::Endpoint>& hosts);
  // Up to `limit` entries of the host list, newest first, as "a.b.c.d:port,...".
  std::string hostsToOffer(std::size_t limit) const;

  const platform::Guid& ourPingId() const { return ourPingId_; }
  NetworkTotals& totals() { return totals_; }
  PongSampleRing& pongSamples() { return samples_; }

 private:
  void showStats(const NetworkStats& stats);

  LinkSender& links_;
  RouteTable& routes_;
  const node::Settings& settings_;
  const node::Identity& identity_;
  const library::Library& library_;
  net::HostCatcher& hosts_;
  std::function<void(const NetworkStats&)> onStats_;
  NetworkStats stats_;
  platform::Guid ourPingId_{};
  NetworkTotals totals_;
  PongSampleRing samples_;
  // Hosts offered from each link's pongs since our last ping to all links.
  std::unordered_map<platform::Socket, std::uint32_t> pongHosts_;
  struct CachedPong {
    PongInfo info;
    platform::Socket from = platform::kInvalidSocket;
    std::uint32_t at = 0;
  };
  bool caching_ = false;
  std::deque<CachedPong> cache_;  // newest first
};

}  // namespace qv::gnutella
