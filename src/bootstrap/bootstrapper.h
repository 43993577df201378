// Joining from nothing: when the host catcher has no host the keep-up can
// take and fewer links are up than wanted, GWebCache servers from the
// settings are asked for hosts, which go into the host catcher.
//
// Caches are asked one at a time, in the settings' order, going round the
// list. A round asks at most kCachesPerRound caches, moving on from one that
// fails (no connection, an error, a timeout, no new host) to the next, and
// ends at the first that gives hosts. Rounds are spaced out so that no cache
// is hammered: after a round that gave hosts the next waits
// kFirstRoundWaitMs; after one that did not, the wait doubles from there up
// to kLongestRoundWaitMs. Hosts arriving in the catcher from anywhere bring
// the wait back to kFirstRoundWaitMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "http/http_get.h"
#include "net/host_catcher.h"
#include "net/link_layer.h"
#include "node/settings.h"
#include "platform/event_loop.h"

namespace qv::bootstrap {

inline constexpr std::size_t kCachesPerRound = 3;
inline constexpr std::uint32_t kFirstRoundWaitMs = 30'000;
inline constexpr std::uint32_t kLongestRoundWaitMs = 30 * 60'000;

class Bootstrapper {
 public:
  // Hosts the caches name go into `hosts`; `clock` is the millisecond tick
  // count the waits and the fetch's time limit are measured with.
  Bootstrapper(platform::EventLoop& loop, const node::Settings& settings, net::LinkLayer& links,
               net::HostCatcher& hosts, std::function<std::uint32_t()> clock);

  // Regularly (the servent's slow refresh): ends a fetch past its time
  // limit, and asks the next cache when hosts are needed and the wait allows.
  void refresh();
  // Milliseconds until refresh() has something to do: 0 while a fetch or a
  // round is under way, the back-off's rest while hosts are wanted,
  // platform::kNothingDue when they are not.
  std::uint32_t dueIn(std::uint32_t now) const;
  // Ends a running fetch (at shutdown).
  void stop() { fetch_.cancel(); }

  bool fetching() const { return fetch_.busy(); }
  // How long the round after a failed one waits.
  std::uint32_t nextFailureWaitMs() const { return backoff_; }

 private:
  // The keep-up has no host to take and links are wanted.
  bool hostsNeeded() const;
  bool hostsAvailable() const;
  void askNextCache();
  // The answer of the cache at `cache` in the settings' list.
  void onFetched(const http::HttpGetResult& result, std::size_t cache);
  void endRound(bool gotHosts);

  const node::Settings& settings_;
  net::LinkLayer& links_;
  net::HostCatcher& hosts_;
  std::function<std::uint32_t()> clock_;
  http::HttpGet fetch_;

  std::size_t next_ = 0;  // the cache asked next, an index into the settings' list
  bool roundOpen_ = false;
  std::size_t triesThisRound_ = 0;
  bool anyRoundEnded_ = false;  // the first round waits for nothing
  std::uint32_t lastRoundEnd_ = 0;
  std::uint32_t wait_ = kFirstRoundWaitMs;     // before the next round
  std::uint32_t backoff_ = kFirstRoundWaitMs;  // the wait after the next failed round
};

}  // namespace qv::bootstrap
