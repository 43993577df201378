// A host list entry: host and port joined by ":" (for example
// 10.0.0.5:6346). The port is the text after the last ":"; without one the
// port is "6346" and the whole text is the host.
#pragma once

#include <string>
#include <string_view>

#include "platform/inet.h"

namespace qv::net {

inline constexpr const char* kDefaultPort = "6346";

struct HostEntry {
  std::string host;
  std::string port;
};

HostEntry splitHostEntry(std::string_view entry);

// The peer address of an entry whose host is a dotted address: a host that is
// not one gives the all-ones address; the port is the decimal number at the
// start of the port text (0 when there is none), cut to 16 bits.
platform::Endpoint entryEndpoint(const HostEntry& entry);

}  // namespace qv::net
