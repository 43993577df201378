/*
 * Sends our pings and pongs and turns the pongs answering our ping into network totals and host
 * offers. linkUp pings a new link, or, when the last tick counted no handshaken links, starts a
 * recount: the totals are reset, a new count is shown, and every link is pinged under a fresh id.
 * handlePong counts only pongs carrying the current ping id. Each counted pong pushes a snapshot
 * of the totals into the sample ring, and tick replays one snapshot per call. As an ultrapeer,
 * cachePong fills a newest-first deque of pongs and sendCachedPongs answers pings from it.
 */
#include "gnutella/ping_pong.h"

namespace qv::gnutella {

using platform::Socket;

namespace {
// Counts at or above these are implausible and left out of the totals.
constexpr std::uint32_t kMaxPongFiles = 100000;
constexpr std::uint32_t kMaxPongKilobytes = 104857600;
}  // namespace

void PingPong::start() { ourPingId_ = platform::makeGuid(); }

// handshakenLinks is the count from the last tick, so the first link to come up sees 0 and starts
// a recount instead of getting a lone ping.
void PingPong::linkUp(Socket socket) {
  // The counts are those of the last tick.
  if (links_.handshakenLinks() != 0) {
    sendPing(socket);
    return;
  }
  recount();
}

void PingPong::recount() {
  resetNetworkTotals();
  showStats({true, {}});
  pingAll();
}

void PingPong::resetNetworkTotals() {
  totals_ = NetworkTotals{};
  samples_.pending = 0;
}

// A fresh id makes pongs answering the previous ping fail handlePong's id check. Clearing
// pongHosts_ restarts each link's allowance of kPongHostsPerLink.
void PingPong::pingAll() {
  ourPingId_ = platform::makeGuid();
  pongHosts_.clear();
  links_.forEachLink([this](Socket socket) { sendPing(socket); });
}

void PingPong::sendPing(Socket socket) {
  const auto ping = makePing(ourPingId_, static_cast<std::uint8_t>(settings_.myttl2));
  links_.sendCounted(socket, ping.data(), ping.size(), net::SendClass::Request);
  // Recorded as our own, so that a copy coming back over another path is a
  // duplicate and the pongs answering it end here.
  routes_.recordRoute(ourPingId_, socket, true);
}

// The id is fresh, not ourPingId_, so the pong answering it ends here without being counted in the
// totals.
void PingPong::pingIdle(Socket socket) {
  const platform::Guid id = platform::makeGuid();
  const auto ping = makePing(id, 1);
  links_.sendCounted(socket, ping.data(), ping.size(), net::SendClass::Control);
  routes_.recordRoute(id, socket, true);
}

// The pong reuses the ping's id, so it travels back along the ping's path.
void PingPong::sendPong(Socket socket, const DescriptorHeader& ping) {
  PongInfo info;
  info.port = identity_.advertisedPort();
  info.address = identity_.advertisedAddress();
  info.files = library_.fileCount();
  info.kilobytes = library_.kilobytesShared();
  const auto pong = makePong(ping.id, static_cast<std::uint8_t>(settings_.myttl2), info);
  links_.sendCounted(socket, pong.data(), pong.size(), net::SendClass::Reply);
  routes_.recordRoute(ping.id, socket);
}

void PingPong::cachePong(Socket socket, const std::uint8_t* payload, std::size_t length,
                         std::uint32_t now) {
  // A leaf's pong names a host that takes no connections.
  if (!caching_ || links_.isLeaf(socket)) return;
  PongInfo info;
  if (!readPong(payload, length, &info) || info.port == 0 || info.address == 0) return;
  // Removing the same address and port first keeps each host in the cache once. The push_front and
  // pop_back that follow keep it newest first and capped at kCachedPongs.
  std::erase_if(cache_, [&](const CachedPong& c) {
    return c.info.address == info.address && c.info.port == info.port;
  });
  cache_.push_front(CachedPong{info, socket, now});
  if (cache_.size() > kCachedPongs) cache_.pop_back();
}

void PingPong::sendCachedPongs(Socket socket, const DescriptorHeader& ping, std::uint32_t now) {
  if (!caching_ || ping.ttl <= 1) return;
  std::size_t sent = 0;
  for (const CachedPong& c : cache_) {
    // Unsigned subtraction keeps the age right across a wrap of the millisecond clock. For
    // example, an entry at 10'000 seen at now 45'000 is 35'000 old, above 30'000, so it and every
    // older entry are skipped.
    if (sent == kPongsPerPing || now - c.at > kPongCacheMs)
      break;                         // newest first: the rest are older
    if (c.from == socket) continue;  // it knows its own
    const auto pong = makePong(ping.id, static_cast<std::uint8_t>(settings_.myttl2), c.info);
    links_.sendCounted(socket, pong.data(), pong.size(), net::SendClass::Reply);
    ++sent;
  }
}

void PingPong::handlePong(Socket socket, const DescriptorHeader& header,
                          const std::uint8_t* payload, std::size_t length) {
  if (header.id != ourPingId_) return;
  PongInfo info;
  if (!readPong(payload, length, &info)) return;  // too short to hold a host
  const platform::Endpoint host{info.address, info.port};
  if (!hosts_.acceptable(host)) return;
  // Links that went away leave their counts; they are dropped now and then.
  if (pongHosts_.size() > 2 * static_cast<std::size_t>(net::kSlotCount)) {
    std::erase_if(pongHosts_, [this](const auto& entry) { return !links_.isLink(entry.first); });
  }
  // operator[] starts an unseen link at 0.
  std::uint32_t& offered = pongHosts_[socket];
  if (offered < kPongHostsPerLink) {
    ++offered;
    hosts_.offer(host, net::HostSource::peer(links_.peerAddress(socket)));
  }

  // The host is counted even when its link's offer allowance is spent. A pong claiming 150000
  // files adds a host but no files.
  ++totals_.hosts;
  if (info.files < kMaxPongFiles) totals_.files += info.files;
  if (info.kilobytes < kMaxPongKilobytes) totals_.kilobytes += info.kilobytes;
  samples_.push(totals_);
}

void PingPong::catchHosts(net::HostSource source, const std::vector<platform::Endpoint>& hosts) {
  for (const platform::Endpoint& host : hosts) hosts_.offer(host, source);
}

std::string PingPong::hostsToOffer(std::size_t limit) const {
  std::string list;
  const auto& items = hosts_.entries();
  // Walks the host list from its last entry to its first, skipping entries that are empty or have
  // no ':'.
  for (std::size_t i = items.size(); i > 0 && limit > 0; --i) {
    const std::string& entry = items[i - 1];
    if (entry.empty() || entry.find(':') == std::string::npos) continue;
    if (!list.empty()) list += ',';
    list += entry;
    --limit;
  }
  return list;
}

void PingPong::tick() {
  // With no handshaken links, the samples still waiting are dropped instead of replayed.
  if (links_.handshakenLinks() == 0) samples_.pending = 0;
  if (samples_.pending > 0) showNextPongSample();
}

void PingPong::showNextPongSample() {
  // The read position advances independently of the write position. pending alone says how many
  // snapshots remain.
  showStats({false, samples_.samples[samples_.readPosition]});
  samples_.readPosition = (samples_.readPosition + 1) % kPongSamples;
  --samples_.pending;
}

void PingPong::showStats(const NetworkStats& stats) {
  stats_ = stats;
  if (onStats_) onStats_(stats_);
}

}  // namespace qv::gnutella
