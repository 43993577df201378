// Building the query hit that answers a query from the shared library.
#include "gnutella/query.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "gnutella/extensions.h"
#include "library/urn.h"
#include "node/product.h"

namespace qv::gnutella {

namespace {

constexpr std::size_t kClientIdSize = 16;
// Per result besides its name: index, size and two zero bytes.
constexpr std::size_t kResultOverhead = 10;

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The files of the table with one of `hashes`, the first `limit` in index order.
std::vector<std::uint32_t> filesWithHashes(const std::vector<platform::Sha1Digest>& hashes,
                                           const library::FileTable& table, std::uint32_t limit) {
  std::vector<std::uint32_t> found;
  for (const platform::Sha1Digest& hash : hashes) {
    for (std::uint32_t index : table.findBySha1(hash, limit)) found.push_back(index);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace

QueryField speedField(std::uint16_t minSpeed) {
  return {static_cast<std::uint8_t>(minSpeed), static_cast<std::uint8_t>(minSpeed >> 8)};
}

QueryField flagsField(std::uint16_t flags) {
  flags |= query_flag::kFlagged;
  return {static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
}

QueryHead readQueryHead(const std::uint8_t* payload, std::size_t length) {
  QueryHead head;
  if (length < 2) return head;
  const auto bigEndian = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  if ((bigEndian & query_flag::kFlagged) != 0) {
    head.flagged = true;
    head.flags = bigEndian;
  } else {
    head.minSpeed = std::uint32_t{payload[0]} | std::uint32_t{payload[1]} << 8;
  }
  return head;
}

QueryTerms readQueryTerms(const std::uint8_t* payload, std::size_t length) {
  QueryTerms terms;
  if (length < 2) return terms;
  const auto* text = reinterpret_cast<const char*>(payload + 2);
  const void* zero = std::memchr(text, 0, length - 2);
  if (zero == nullptr) {
    terms.text = std::string_view(text, length - 2);
    return terms;
  }
  const auto textLength = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
  terms.text = std::string_view(text, textLength);
  const std::size_t extension = 2 + textLength + 1;
  ExtensionBlock block = readExtensionBlock(payload + extension, length - extension);
  terms.hashes = std::move(block.hashes);
  terms.wantsUrns = block.urnText;
  return terms;
}

std::uint32_t countMatches(const QueryTerms& terms, const library::FileTable& table) {
  if (terms.hashes.empty()) return countMatches(terms.text, table);
  return static_cast<std::uint32_t>(
      filesWithHashes(terms.hashes, table, library::kMaxResults).size());
}

std::uint32_t countMatches(std::string_view text, const library::FileTable& table) {
  if (text.empty() || table.fileCount() == 0) return 0;
  if (text == kVersionQuery) return 1;
  return static_cast<std::uint32_t>(table.findMatches(text, library::kMaxResults).size());
}

std::uint32_t resultLimit(std::int32_t maxlsres) {
  return maxlsres >= 1 && maxlsres <= static_cast<std::int32_t>(library::kMaxResults)
             ? static_cast<std::uint32_t>(maxlsres)
             : library::kMaxResults;
}

std::vector<std::uint8_t> buildQueryHit(const platform::Guid& queryId, std::string_view text,
                                        const library::FileTable& table, const HitOrigin& origin,
                                        std::uint32_t limit, HitLayout layout) {
  return buildQueryHit(queryId, QueryTerms{text, {}}, table, origin, limit, layout);
}

std::vector<std::uint8_t> buildQueryHit(const platform::Guid& queryId, const QueryTerms& terms,
                                        const library::FileTable& table, const HitOrigin& origin,
                                        std::uint32_t limit, HitLayout layout) {
  struct Result {
    std::uint32_t index;
    std::uint32_t size;
    std::string_view name;
    std::string urn;
  };
  std::vector<Result> results;
  if (countMatches(terms, table) == 0) return {};
  limit = std::min(limit, library::kMaxResults);
  if (terms.hashes.empty() && terms.text == kVersionQuery) {
    results.push_back({0, 0, node::kProductName, {}});
  } else {
    const std::vector<std::uint32_t> found = terms.hashes.empty()
                                                 ? table.findMatches(terms.text, limit)
                                                 : filesWithHashes(terms.hashes, table, limit);
    for (std::uint32_t index : found) {
      const library::SharedFile* file = table.entry(index);
      if (file == nullptr || file->fileName.empty()) continue;
      const bool urn = layout == HitLayout::Extended && file->hasSha1;
      results.push_back({index, file->fileSize, file->fileName,
                         urn ? library::sha1Urn(file->sha1) : std::string()});
    }
  }

  // The push proxies' GGEP block goes into the extended trailer's private area.
  const std::vector<std::uint8_t> ggep =
      layout == HitLayout::Extended && !origin.status.pushProxies.empty()
          ? writePushProxyGgep(origin.status.pushProxies)
          : std::vector<std::uint8_t>();
  const std::size_t trailerSize =
      (layout == HitLayout::Extended ? kHitTrailerSize + ggep.size() : 1) + kClientIdSize;
  std::vector<std::uint8_t> out(kHeaderSize);
  out.reserve(kHeaderSize + kHitPayloadLimit);
  out.push_back(0);  // the count, set below
  putLe16(out, origin.port);
  // The address value keeps the first octet in its lowest byte, so its
  // little-endian bytes are the octets in wire order.
  putLe32(out, origin.address);
  putLe32(out, origin.speed);
  std::uint32_t written = 0;
  for (const Result& r : results) {
    const std::size_t payloadAfter =
        out.size() - kHeaderSize + kResultOverhead + r.name.size() + r.urn.size() + trailerSize;
    if (payloadAfter > kHitPayloadLimit) continue;
    putLe32(out, r.index);
    putLe32(out, r.size);
    out.insert(out.end(), r.name.begin(), r.name.end());
    out.push_back(0);
    out.insert(out.end(), r.urn.begin(), r.urn.end());
    out.push_back(0);
    ++written;
  }
  if (written == 0) return {};
  out[kHeaderSize] = static_cast<std::uint8_t>(written);
  if (layout == HitLayout::Extended) {
    const auto trailer = writeHitTrailer(origin.status);
    out.insert(out.end(), trailer.begin(), trailer.end());
    out.insert(out.end(), ggep.begin(), ggep.end());
  } else {
    out.push_back(0);
  }
  out.insert(out.end(), origin.clientId.begin(), origin.clientId.end());
  const auto payloadLength = static_cast<std::uint32_t>(out.size() - kHeaderSize);
  writeHeader({queryId, kQueryHit, origin.ttl, 0, payloadLength}, out.data());
  return out;
}

}  // namespace qv::gnutella
