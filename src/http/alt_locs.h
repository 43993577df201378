// The download mesh: servents tell each other where else a file can be
// fetched. Requests for a file and the answers to them carry "X-Alt" (sources
// of the same content, "a.b.c.d:port" separated by commas, port 6346 when
// left out) and "X-NAlt" (sources that failed). This reads and writes those
// values and keeps, per content hash, the sources this servent knows of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inet.h"
#include "platform/sha1.h"

namespace qv::http {

// At most this many sources are taken from one head, per kind (X-Alt, X-NAlt).
inline constexpr std::size_t kAltLocsPerHeader = 100;
// The sources kept for one content.
inline constexpr std::size_t kAltLocsPerUrn = 32;
// The contents sources are kept for.
inline constexpr std::size_t kAltLocUrns = 2000;
// The trusted sources an answer names at most.
inline constexpr std::size_t kAltLocsInAnswer = 10;
// The port of an entry that names none.
inline constexpr std::uint16_t kAltLocDefaultPort = 6346;

// The sources one header value names, in order, each once: entries separated
// by commas, blanks around them allowed, each four decimal octets with an
// optional ":port". Entries that are anything else, name port 0, or an
// address no servent can be at (0/8, multicast, reserved, link-local) are
// skipped. At most kAltLocsPerHeader are returned; reading stops there.
std::vector<platform::Endpoint> parseAltLocs(std::string_view value);

// "a.b.c.d:port, a.b.c.d:port" (the port always written); empty for none.
std::string formatAltLocs(const std::vector<platform::Endpoint>& sources);

// The sources of every X-Alt and of every X-NAlt line of a head (header
// names in any case; LF or CR LF line ends), each list in the order named,
// each source once, at most kAltLocsPerHeader per list. The first line (a
// request or status line) is never a header; the head ends at its first
// empty line or at a zero byte.
struct AltLocHeaders {
  std::vector<platform::Endpoint> alt;
  std::vector<platform::Endpoint> nalt;
};
AltLocHeaders findAltLocHeaders(std::string_view head);

// The sources known per content (by SHA-1), each marked trusted (a transfer
// from it worked) or heard (named by the network). Bounded whatever the
// network says: kAltLocsPerUrn sources per content (a new one pushes out the
// oldest heard source, and only when none is left the oldest trusted one)
// and kAltLocUrns contents (the one least recently added to goes first).
// "Oldest" is by the order of additions and confirmations: no clock.
class AltLocStore {
 public:
  // A source no servent can be at (port 0, or an address parseAltLocs
  // skips) is never added.
  // A transfer from `source` worked: it becomes (or stays) trusted and the
  // most recently confirmed source of `urn`.
  void addTrusted(const platform::Sha1Digest& urn, const platform::Endpoint& source);
  // `source` was named as having `urn`. A trusted source stays trusted and
  // keeps its place; a heard one becomes the most recently heard.
  void addHeard(const platform::Sha1Digest& urn, const platform::Endpoint& source);
  // `source` failed (named in an X-NAlt, or a transfer from it failed):
  // forgotten, trusted or not.
  void removeFailed(const platform::Sha1Digest& urn, const platform::Endpoint& source);

  // At most `limit` trusted sources of `urn` not at `exceptAddress` (any
  // port; 0 excludes none), the most recently confirmed first. Reading does
  // not count as use.
  std::vector<platform::Endpoint> trusted(const platform::Sha1Digest& urn, std::size_t limit,
                                          std::uint32_t exceptAddress) const;
  // At most `limit` heard (untrusted) sources of `urn`, the most recently
  // heard first.
  std::vector<platform::Endpoint> heard(const platform::Sha1Digest& urn, std::size_t limit) const;

  // Contents with at least one source.
  std::size_t urnCount() const { return urns_.size(); }
  // The sources kept for `urn`, trusted or not.
  std::size_t sourceCount(const platform::Sha1Digest& urn) const;

 private:
  struct Source {
    platform::Endpoint endpoint;
    bool trusted = false;
    std::uint64_t stamp = 0;  // the store's count of additions when last added or confirmed
  };
  struct Urn {
    std::vector<Source> sources;  // at most kAltLocsPerUrn
    std::list<platform::Sha1Digest>::iterator use;
  };

  // The entry of `urn`, made (pushing out the least recently used one when
  // full) when missing, and moved to the most recently used end.
  Urn& touch(const platform::Sha1Digest& urn);
  // Drops the source that must go when `urn` holds more than kAltLocsPerUrn.
  static void trim(Urn& urn);
  void add(const platform::Sha1Digest& urn, const platform::Endpoint& source, bool trusted);
  std::vector<platform::Endpoint> newestFirst(const platform::Sha1Digest& urn, bool trusted,
                                              std::size_t limit, std::uint32_t exceptAddress) const;

  // Ordered by digest: digests come from the network, so no hash of them can
  // be steered into collisions.
  std::map<platform::Sha1Digest, Urn> urns_;
  std::list<platform::Sha1Digest> useOrder_;  // least recently used first
  std::uint64_t stamp_ = 0;
};

}  // namespace qv::http
