// Name lookups waiting to connect a socket: started by the connector for a
// host the user added, completed by the lookup-done event.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "platform/event_loop.h"

namespace qv::net {

inline constexpr int kLookupCount = 1000;

struct PendingLookup {
  platform::LookupHandle task = 0;  // 0 = free record
  platform::Socket socket = platform::kInvalidSocket;
  std::string host;  // as typed, at most 249 characters
  std::string port;  // at most 11 characters
};

class LookupTable {
 public:
  void clear();
  // Stores into the first free record (texts cut to their limits); when all
  // records are taken nothing is stored and false is returned.
  bool addLookup(PendingLookup record);
  // Finds the record with this task handle, frees it and returns it.
  std::optional<PendingLookup> takeLookup(platform::LookupHandle task);
  // Closes the socket of every pending lookup and frees every record.
  void releaseLookups(platform::EventLoop& loop);
  int pending() const;

 private:
  std::array<PendingLookup, kLookupCount> records_;
};

}  // namespace qv::net
