/*
 * Keeps the route table's ring of ids and sockets. recordRoute writes each entry and its 128-bit
 * key at write_ and moves write_ on around the ring. isDuplicate and routeFor scan all
 * kRouteEntries keys, comparing two 64-bit words.
 */
#include "gnutella/route_table.h"

#include <cstring>

namespace qv::gnutella {

RouteTable::Key RouteTable::keyOf(const platform::Guid& id) {
  Key key;
  std::memcpy(key.data(), id.data(), sizeof key);
  return key;
}

bool RouteTable::isDuplicate(const platform::Guid& id) const {
  const Key key = keyOf(id);
  for (const Key& k : keys_) {
    // The XOR of two words is zero only when they are equal, so the OR is zero only when both
    // halves match.
    if (((k[0] ^ key[0]) | (k[1] ^ key[1])) == 0) return true;
  }
  return false;
}

void RouteTable::recordRoute(const platform::Guid& id, platform::Socket socket, bool own) {
  entries_[write_] = {id, socket, own};
  keys_[write_] = keyOf(id);
  // With write_ at 999, (999 + 1) % 1000 gives 0, so the next record overwrites entry 0.
  write_ = (write_ + 1) % kRouteEntries;
}

platform::Socket RouteTable::routeFor(const platform::Guid& id,
                                      const std::function<bool(platform::Socket)>& usable) const {
  // Without a predicate no socket can be vouched for, so nothing is routed.
  if (!usable) return platform::kInvalidSocket;
  const Key key = keyOf(id);
  for (int i = 0; i < kRouteEntries; ++i) {
    if (keys_[i] == key && usable(entries_[i].socket)) return entries_[i].socket;
  }
  return platform::kInvalidSocket;
}

}  // namespace qv::gnutella
