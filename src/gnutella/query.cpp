// Building the query hit that answers a search text from the shared library.
#include "gnutella/query.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/product.h"

namespace qv::gnutella {

namespace {

// After the results: one zero byte and the 16-byte client id.
constexpr std::size_t kHitTrailerSize = 1 + 16;
// Per result besides its name: index, size and two zero bytes.
constexpr std::size_t kResultOverhead = 10;

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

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
                                        std::uint32_t limit) {
  struct Result {
    std::uint32_t index;
    std::uint32_t size;
    std::string_view name;
  };
  std::vector<Result> results;
  if (countMatches(text, table) == 0) return {};
  if (text == kVersionQuery) {
    results.push_back({0, 0, common::kProductName});
  } else {
    for (std::uint32_t index : table.findMatches(text, std::min(limit, library::kMaxResults))) {
      const library::SharedFile* file = table.entry(index);
      if (file && !file->fileName.empty())
        results.push_back({index, file->fileSize, file->fileName});
    }
  }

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
        out.size() - kHeaderSize + kResultOverhead + r.name.size() + kHitTrailerSize;
    if (payloadAfter > kHitPayloadLimit) continue;
    putLe32(out, r.index);
    putLe32(out, r.size);
    out.insert(out.end(), r.name.begin(), r.name.end());
    out.push_back(0);
    out.push_back(0);
    ++written;
  }
  if (written == 0) return {};
  out[kHeaderSize] = static_cast<std::uint8_t>(written);
  out.push_back(0);
  out.insert(out.end(), origin.clientId.begin(), origin.clientId.end());
  const auto payloadLength = static_cast<std::uint32_t>(out.size() - kHeaderSize);
  writeHeader({queryId, kQueryHit, origin.ttl, 0, payloadLength}, out.data());
  return out;
}

}  // namespace qv::gnutella
