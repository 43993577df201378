// Outgoing links: keeping the wanted number up from the host list, opening
// one for a host entry, and name lookups that end in a connection attempt.
#pragma once

#include <cstdint>
#include <string>

#include "net/host_catcher.h"
#include "net/link_layer.h"
#include "net/lookup_table.h"
#include "platform/event_loop.h"

namespace qv::net {

class Connector final : public platform::LookupReceiver {
 public:
  // Keep-up takes its hosts from `hosts`.
  Connector(platform::EventLoop& loop, LinkLayer& links, HostCatcher& hosts)
      : loop_(loop), links_(links), hosts_(hosts) {}
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // While fewer than `target` links are connected or connecting, takes the
  // host list's first entry out of the list and opens a link to it; one per
  // call.
  void keepUp(std::uint32_t target);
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
  LookupTable lookups_;
};

}  // namespace qv::net
