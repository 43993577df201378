// What a GWebCache server answers a host request with, read as pure
// functions: the request's query, and the hosts its body names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bootstrap {

// At most this many hosts are taken from one answer.
inline constexpr std::size_t kCacheHostLimit = 100;
// Longer lines are junk, never a host.
inline constexpr std::size_t kCacheLineLimit = 256;

// The query of a host request: hosts only, of the Gnutella network, in both
// answer formats a cache may speak ("get=1" and "hostfile=1"), with the
// client and version every cache asks for.
std::string hostRequestQuery();

// The hosts an answer names, as "a.b.c.d:port", in answer order, repeats
// dropped, at most `limit`. A line (LF or CR LF, blanks around it ignored)
// names a host as "H|a.b.c.d:port|..." (the "get=1" format, the H in either
// case) or as a bare "a.b.c.d:port" (the "hostfile=1" format). Everything
// else is skipped: cache URLs ("U|"), information ("I|"), "ERROR" lines,
// comments, HTML, lines over kCacheLineLimit. Addresses are four decimal
// octets, ports 1..65535; addresses no servent can be reached at from the
// Internet (0/8, 10/8, 172.16/12, 192.168/16, 169.254/16, multicast and
// above) are skipped. Loopback is kept: a cache on this computer may name
// servents on it.
std::vector<std::string> parseCacheHosts(std::string_view body,
                                         std::size_t limit = kCacheHostLimit);

}  // namespace qv::bootstrap
