// Outgoing links: keeping the wanted number up from the host list, opening
// one for a host entry, and name lookups that end in a connection attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "net/host_catcher.h"
#include "net/link_layer.h"
#include "net/lookup_table.h"
#include "platform/event_loop.h"

namespace qv::net {

// Keep-up dials one endpoint at most once in kRedialMs, and one address
// other than loopback at most kDialsPerAddress times in it: a list that
// names one service many times (in several spellings, on many ports, or
// again as soon as it is taken) cannot make this servent hammer it.
inline constexpr std::uint32_t kRedialMs = 60'000;
inline constexpr int kDialsPerAddress = 4;
// Entries keep-up takes off the list in one call, at most (those it may
// not dial yet are dropped).
inline constexpr int kKeepUpTries = 16;

// Keep-up's dials within the last kRedialMs, by endpoint and by address.
class RecentDials {
 public:
  // Whether keep-up may dial `remote` at `now` (milliseconds, may wrap);
  // when it may, the dial is recorded.
  bool allow(const platform::Endpoint& remote, std::uint32_t now);

 private:
  struct Dials {
    std::uint32_t since = 0;  // the first dial of the current window
    int count = 0;
  };
  std::unordered_map<std::uint64_t, std::uint32_t> endpoints_;
  std::unordered_map<std::uint32_t, Dials> addresses_;
};

class Connector final : public platform::LookupReceiver {
 public:
  // Keep-up takes its hosts from `hosts`; `clock` gives milliseconds (it may
  // wrap).
  Connector(platform::EventLoop& loop, LinkLayer& links, HostCatcher& hosts,
            std::function<std::uint32_t()> clock)
      : loop_(loop), links_(links), hosts_(hosts), clock_(std::move(clock)) {}
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // While fewer than `target` links are connected or connecting, takes the
  // host list's first entry out of the list and opens a link to it; one per
  // call. An entry whose endpoint or address keep-up dialled too recently
  // (see kRedialMs) is dropped instead, and the next one is tried, up to
  // kKeepUpTries entries.
  void keepUp(std::uint32_t target);
  // Whether keep-up has something to do for `target` (fewer links than it,
  // by the last count, and a host to dial) or a lookup is under way.
  bool hasWork(std::uint32_t target) const;
  // Opens one outgoing link to a host list entry ("host:port", port 6346
  // without one): the attempt is announced (a "Connecting" row on top of
  // the connection list), then the connection attempt starts. The host is
  // read as a dotted address; with `resolveNames` a name is first looked
  // up, blocking. An empty entry does nothing.
  void connectTo(const std::string& entry, bool resolveNames);
  // Looks the entry's host up without blocking, the attempt announced
  // meanwhile (a "Connecting" row), and connects when the lookup ends (to
  // the host as typed when it fails). With every lookup record taken the
  // lookup's end is ignored: the attempt stays announced and its socket is
  // closed at once.
  void lookUpAndConnect(const std::string& entry);
  // Closes the sockets of every pending lookup (at shutdown).
  void releaseLookups();

  LookupTable& lookups() { return lookups_; }

  void onLookupDone(platform::LookupHandle handle, int error, std::uint32_t address) override;

 private:
  platform::EventLoop& loop_;
  LinkLayer& links_;
  HostCatcher& hosts_;
  std::function<std::uint32_t()> clock_;
  LookupTable lookups_;
  RecentDials dials_;
};

}  // namespace qv::net
