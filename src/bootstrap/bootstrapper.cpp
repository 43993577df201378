#include "bootstrap/bootstrapper.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "bootstrap/cache_response.h"
#include "node/product.h"
#include "platform/clock.h"

namespace qv::bootstrap {

Bootstrapper::Bootstrapper(platform::EventLoop& loop, const node::Settings& settings,
                           net::LinkLayer& links, net::HostCatcher& hosts,
                           std::function<std::uint32_t()> clock)
    : settings_(settings),
      links_(links),
      hosts_(hosts),
      clock_(clock),
      fetch_(loop, std::move(clock), node::kProductName) {}

bool Bootstrapper::hostsAvailable() const { return hosts_.size() >= 1; }

bool Bootstrapper::hostsNeeded() const {
  if (settings_.keepupnet <= 0 || settings_.gwebcaches.empty() || hostsAvailable()) return false;
  const net::LinkCounts& counts = links_.linkCounts();
  return counts.connected + counts.pending < settings_.keepupnet;
}

void Bootstrapper::refresh() {
  fetch_.tick();
  if (hostsAvailable()) {
    backoff_ = kFirstRoundWaitMs;
    wait_ = std::min(wait_, kFirstRoundWaitMs);
  }
  if (fetch_.busy()) return;
  if (!hostsNeeded()) {
    // Hosts came from elsewhere (or none are wanted now): the round is over.
    if (roundOpen_ && hostsAvailable()) endRound(true);
    return;
  }
  if (!roundOpen_) {
    if (anyRoundEnded_ && clock_() - lastRoundEnd_ < wait_) return;
    roundOpen_ = true;
    triesThisRound_ = 0;
  }
  askNextCache();
}

std::uint32_t Bootstrapper::dueIn(std::uint32_t now) const {
  if (fetch_.busy() || roundOpen_) return 0;
  if (!hostsNeeded()) return platform::kNothingDue;
  if (!anyRoundEnded_) return 0;
  return platform::msUntil(lastRoundEnd_ + wait_, now);
}

void Bootstrapper::askNextCache() {
  const std::vector<std::string>& caches = settings_.gwebcaches;
  const std::size_t tries = std::min(kCachesPerRound, caches.size());
  while (triesThisRound_ < tries) {
    const std::size_t asked = next_ % caches.size();
    const std::string& url = caches[asked];
    next_ = (asked + 1) % caches.size();
    ++triesThisRound_;
    std::optional<http::HttpUrl> parsed = http::parseHttpUrl(url);
    if (!parsed) continue;  // a URL we cannot fetch fails at once
    parsed->target = http::withQuery(parsed->target, hostRequestQuery());
    fetch_.start(*parsed, [this, asked](http::HttpGetResult result) { onFetched(result, asked); });
    return;
  }
  endRound(false);
}

void Bootstrapper::onFetched(const http::HttpGetResult& result, std::size_t cache) {
  int added = 0;
  if (result.outcome == http::HttpGetOutcome::Ok) {
    std::string_view body = result.body;
    // A cut body's last line may be a host cut short: another host.
    if (result.cut) body = body.substr(0, body.rfind('\n') + 1);
    for (const std::string& host : parseCacheHosts(body)) {
      const std::optional<platform::Endpoint> endpoint = net::parseHostEntry(host);
      if (endpoint && hosts_.offer(*endpoint, net::HostSource::cache(cache))) ++added;
    }
  }
  if (added > 0) {
    endRound(true);
  } else if (triesThisRound_ >= std::min(kCachesPerRound, settings_.gwebcaches.size())) {
    endRound(false);
  }
  // Otherwise the round goes on with the next cache at the next refresh.
}

void Bootstrapper::endRound(bool gotHosts) {
  roundOpen_ = false;
  anyRoundEnded_ = true;
  lastRoundEnd_ = clock_();
  if (gotHosts) {
    wait_ = kFirstRoundWaitMs;
    backoff_ = kFirstRoundWaitMs;
  } else {
    wait_ = backoff_;
    backoff_ = std::min(backoff_ * 2, kLongestRoundWaitMs);
  }
}

}  // namespace qv::bootstrap
