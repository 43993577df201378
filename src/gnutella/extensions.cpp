#include "gnutella/extensions.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "library/urn.h"

namespace qv::gnutella {

namespace {

constexpr std::uint8_t kGgepLast = 0x80;
constexpr std::uint8_t kGgepEncoded = 0x40;
constexpr std::uint8_t kGgepCompressed = 0x20;
constexpr std::uint8_t kGgepReserved = 0x10;
constexpr std::uint8_t kGgepIdLength = 0x0F;
constexpr std::uint8_t kHashSha1 = 0x01;
constexpr std::uint8_t kHashBitprint = 0x02;

constexpr std::string_view kUrnPrefix = "urn:";
constexpr std::string_view kBitprintPrefix = "urn:bitprint:";
constexpr std::size_t kDigestText = 32;

void add(std::vector<platform::Sha1Digest>& out, const platform::Sha1Digest& digest) {
  if (out.size() >= kMaxBlockHashes) return;
  if (std::find(out.begin(), out.end(), digest) == out.end()) out.push_back(digest);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

void readTextPiece(std::string_view piece, std::vector<platform::Sha1Digest>& out) {
  if (startsWithNoCase(piece, kBitprintPrefix)) {
    // "urn:bitprint:" SHA-1 "." Tiger: the digest before the dot is a sha1 urn's.
    const std::string_view rest = piece.substr(kBitprintPrefix.size());
    if (rest.size() <= kDigestText || rest[kDigestText] != '.') return;
    const std::string urn =
        std::string(library::kSha1UrnPrefix) + std::string(rest.substr(0, kDigestText));
    if (const auto digest = library::parseSha1Urn(urn)) add(out, *digest);
    return;
  }
  if (const auto digest = library::parseSha1Urn(piece)) add(out, *digest);
}

// One extension of a GGEP block, its data as sent.
struct GgepExtension {
  std::string_view id;
  bool plain = false;  // neither encoded nor compressed
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// Reads the GGEP block whose magic byte is at `at`, handing each whole
// extension to `visit`; returns where it ends, or `size` when it does not
// read whole.
template <typename Visit>
std::size_t readGgep(const std::uint8_t* bytes, std::size_t size, std::size_t at, Visit&& visit) {
  ++at;  // the magic
  for (;;) {
    if (at >= size) return size;
    const std::uint8_t flags = bytes[at++];
    const std::size_t idLength = flags & kGgepIdLength;
    if (idLength == 0 || (flags & kGgepReserved) != 0 || size - at < idLength) return size;
    const std::string_view id(reinterpret_cast<const char*>(bytes + at), idLength);
    at += idLength;
    // The data length: one to three bytes of six bits each, most
    // significant first; 0x40 marks the last byte, 0x80 one with more to come.
    std::size_t length = 0;
    bool lengthRead = false;
    for (int i = 0; i < 3 && at < size; ++i) {
      const std::uint8_t b = bytes[at++];
      length = (length << 6) | (b & 0x3F);
      if ((b & 0x40) != 0) {
        lengthRead = (b & 0x80) == 0;
        break;
      }
      if ((b & 0x80) == 0) break;
    }
    if (!lengthRead || size - at < length) return size;
    visit(GgepExtension{id, (flags & (kGgepEncoded | kGgepCompressed)) == 0, bytes + at, length});
    at += length;
    if ((flags & kGgepLast) != 0) return at;
  }
}

std::size_t readGgep(const std::uint8_t* bytes, std::size_t size, std::size_t at,
                     std::vector<platform::Sha1Digest>& out) {
  return readGgep(bytes, size, at, [&](const GgepExtension& e) {
    if (e.plain && e.id == "H" && e.length >= 1 + platform::kSha1Size &&
        (e.data[0] == kHashSha1 || e.data[0] == kHashBitprint)) {
      platform::Sha1Digest digest;
      std::copy(e.data + 1, e.data + 1 + platform::kSha1Size, digest.begin());
      add(out, digest);
    }
  });
}

}  // namespace

std::vector<platform::Sha1Digest> readExtensionHashes(const std::uint8_t* bytes, std::size_t size) {
  return readExtensionBlock(bytes, size).hashes;
}

ExtensionBlock readExtensionBlock(const std::uint8_t* bytes, std::size_t size) {
  ExtensionBlock block;
  std::vector<platform::Sha1Digest>& out = block.hashes;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t b = bytes[at];
    if (b == kHugeSeparator || b == 0) {
      ++at;
    } else if (b == kGgepMagic) {
      at = readGgep(bytes, size, at, out);
    } else {
      std::size_t end = at;
      while (end < size && bytes[end] != kHugeSeparator && bytes[end] != 0) ++end;
      const std::string_view piece(reinterpret_cast<const char*>(bytes + at), end - at);
      if (startsWithNoCase(piece, kUrnPrefix)) block.urnText = true;
      readTextPiece(piece, out);
      at = end;
    }
  }
  return block;
}

std::vector<platform::Endpoint> readPushProxies(const std::uint8_t* bytes, std::size_t size) {
  std::vector<platform::Endpoint> out;
  const std::uint8_t* magic =
      bytes == nullptr ? nullptr
                       : static_cast<const std::uint8_t*>(std::memchr(bytes, kGgepMagic, size));
  if (magic == nullptr) return out;
  readGgep(bytes, size, static_cast<std::size_t>(magic - bytes), [&](const GgepExtension& e) {
    if (!e.plain || e.id != "PUSH") return;
    for (std::size_t at = 0; e.length - at >= kPushProxyEntrySize; at += kPushProxyEntrySize) {
      const std::uint8_t* p = e.data + at;
      // Network order: the first octet first, which is the lowest byte here.
      const platform::Endpoint proxy{std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                         std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24,
                                     static_cast<std::uint16_t>(p[4] | p[5] << 8)};
      if (proxy.address == 0 || proxy.address == 0xFFFFFFFFu || proxy.port == 0) continue;
      if (out.size() >= kMaxPushProxies) return;
      if (std::find(out.begin(), out.end(), proxy) == out.end()) out.push_back(proxy);
    }
  });
  return out;
}

std::vector<std::uint8_t> writePushProxyGgep(const std::vector<platform::Endpoint>& proxies) {
  const std::size_t count = std::min(proxies.size(), kMaxPushProxies);
  const std::size_t length = count * kPushProxyEntrySize;  // < 64: one length byte
  std::vector<std::uint8_t> out{kGgepMagic, static_cast<std::uint8_t>(kGgepLast | 4), 'P', 'U', 'S',
                                'H',        static_cast<std::uint8_t>(0x40 | length)};
  for (std::size_t i = 0; i < count; ++i) {
    const platform::Endpoint& p = proxies[i];
    for (int shift = 0; shift < 32; shift += 8) {
      out.push_back(static_cast<std::uint8_t>(p.address >> shift));
    }
    out.push_back(static_cast<std::uint8_t>(p.port & 0xFF));
    out.push_back(static_cast<std::uint8_t>(p.port >> 8));
  }
  return out;
}

}  // namespace qv::gnutella
