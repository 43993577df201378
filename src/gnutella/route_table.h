// The route table: a ring of the most recent request ids with the link each
// arrived on (or went out on, for the servent's own requests). It doubles as
// the duplicate filter. Entries start as zero bytes and are never removed;
// the 1001st insertion overwrites the first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "platform/event_loop.h"
#include "platform/guid.h"

namespace qv::gnutella {

inline constexpr int kRouteEntries = 1000;

// Where a reply goes, from one scan of the table.
struct ReplyRoute {
  bool own = false;  // an entry holding the id is one of our own requests
  // When it is not: the link the reply goes back on, or kInvalidSocket.
  platform::Socket socket = platform::kInvalidSocket;
};

struct RouteEntry {
  platform::Guid id{};
  platform::Socket socket = 0;
  bool own = false;  // a request of ours that went out on `socket`
};

class RouteTable {
 public:
  // True when any entry holds the id (the socket is not compared).
  bool isDuplicate(const platform::Guid& id) const;
  void recordRoute(const platform::Guid& id, platform::Socket socket, bool own = false);
  // A reply's id looked up once: whether an entry holding the id is one of
  // our own requests (then no socket), and otherwise the socket of the first
  // entry from 0 up whose id matches and whose socket `usable` accepts.
  template <typename Usable>
  ReplyRoute replyRoute(const platform::Guid& id, const Usable& usable) const {
    const Key key = keyOf(id);
    ReplyRoute route;
    for (int i = 0; i < kRouteEntries; ++i) {
      if (((keys_[i][0] ^ key[0]) | (keys_[i][1] ^ key[1])) != 0) continue;
      if (entries_[i].own) return {true, platform::kInvalidSocket};
      if (route.socket == platform::kInvalidSocket && usable(entries_[i].socket)) {
        route.socket = entries_[i].socket;
      }
    }
    return route;
  }
  // The socket of the first entry from 0 up whose id matches and whose socket
  // `usable` accepts; kInvalidSocket when none does.
  platform::Socket routeFor(const platform::Guid& id,
                            const std::function<bool(platform::Socket)>& usable) const;
  int writePosition() const { return write_; }
  const RouteEntry& entry(int index) const { return entries_[index]; }

 private:
  // The ids again as pairs of 64-bit words, for a fast duplicate scan.
  using Key = std::array<std::uint64_t, 2>;
  static Key keyOf(const platform::Guid& id);

  std::array<RouteEntry, kRouteEntries> entries_{};
  std::array<Key, kRouteEntries> keys_{};
  int write_ = 0;
};

}  // namespace qv::gnutella
