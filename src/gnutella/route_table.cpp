#include "gnutella/route_table.h"

namespace qv::gnutella {

bool RouteTable::isDuplicate(const platform::Guid& id) const {
  for (const RouteEntry& entry : entries_) {
    if (entry.id == id) return true;
  }
  return false;
}

void RouteTable::recordRoute(const platform::Guid& id, platform::Socket socket) {
  entries_[write_] = {id, socket};
  write_ = (write_ + 1) % kRouteEntries;
}

platform::Socket RouteTable::routeFor(const platform::Guid& id,
                                      const std::function<bool(platform::Socket)>& usable) const {
  // Without a predicate no socket can be vouched for, so nothing is routed.
  if (!usable) return platform::kInvalidSocket;
  for (const RouteEntry& entry : entries_) {
    if (entry.id == id && usable(entry.socket)) return entry.socket;
  }
  return platform::kInvalidSocket;
}

}  // namespace qv::gnutella
