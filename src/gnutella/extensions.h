// The extension blocks that follow a query's text and each result's name in
// a hit: plain-text pieces (HUGE URNs such as "urn:sha1:<base32>")
// separated by 0x1C, and GGEP blocks (magic 0xC3). Only the SHA-1 content
// hashes are taken from them; everything else is skipped. Also the GGEP
// block of a hit trailer's private area, read for the push proxies of the
// hit's servent ("PUSH"). The bytes are untrusted: any length and any
// content, cut short anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/inet.h"
#include "platform/sha1.h"

namespace qv::gnutella {

// A block names at most this many hashes; further ones are ignored.
inline constexpr std::size_t kMaxBlockHashes = 8;
inline constexpr std::uint8_t kGgepMagic = 0xC3;
inline constexpr std::uint8_t kHugeSeparator = 0x1C;

// The distinct SHA-1 hashes the block names, in the order they appear:
// text pieces "urn:sha1:<32 base32>" or "urn:bitprint:<32 base32>.<tiger>"
// (prefixes in any case), and GGEP "H" extensions whose data (neither
// encoded nor compressed) starts with 0x01 (SHA-1) or 0x02 (bitprint) and
// then the 20 digest bytes. A zero byte ends a text piece as 0x1C does.
// A GGEP block that does not read whole ends the block: what follows it
// cannot be told apart from its data.
std::vector<platform::Sha1Digest> readExtensionHashes(const std::uint8_t* bytes, std::size_t size);

// What a query's extension block asks for.
struct ExtensionBlock {
  std::vector<platform::Sha1Digest> hashes;  // as readExtensionHashes gives them
  // A text piece starts "urn:" (in any case): the sender reads urns in hits,
  // whether or not the piece names a hash ("urn:" alone asks for any kind).
  bool urnText = false;
};
ExtensionBlock readExtensionBlock(const std::uint8_t* bytes, std::size_t size);

// A hit names at most this many push proxies; further ones are ignored.
inline constexpr std::size_t kMaxPushProxies = 4;
// One proxy in a "PUSH" extension: the IPv4 address in network order, then
// the port, little-endian.
inline constexpr std::size_t kPushProxyEntrySize = 6;

// The push proxies named by the GGEP block in `bytes` (a hit trailer's
// private area: the block starts at its first magic byte, what comes before
// is a vendor's own data). Only a plain "PUSH" extension counts (neither
// encoded nor compressed); its whole entries are read in order, those with
// address 0, 255.255.255.255 or port 0 and repeats skipped, at most
// kMaxPushProxies kept. A block that does not read whole yields what was
// read before the break.
std::vector<platform::Endpoint> readPushProxies(const std::uint8_t* bytes, std::size_t size);

// A GGEP block holding only a "PUSH" extension that names `proxies` (the
// first kMaxPushProxies of them).
std::vector<std::uint8_t> writePushProxyGgep(const std::vector<platform::Endpoint>& proxies);

}  // namespace qv::gnutella
