// A set of byte offsets of one file, kept as sorted, disjoint half-open
// ranges [first, end) that never touch (touching ones are merged): which
// bytes of a download are on disk, and which are being fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // one past the last byte
  std::uint64_t size() const { return end - first; }
  bool operator==(const ByteSpan&) const = default;
};

class ByteRanges {
 public:
  // Adds [first, end); nothing when it is empty.
  void add(std::uint64_t first, std::uint64_t end);
  void add(const ByteRanges& other);
  // Whether every byte of [first, end) is in the set (an empty range is).
  bool contains(std::uint64_t first, std::uint64_t end) const;
  // The first stretch of [from, limit) that is not in the set; nothing when
  // the set holds all of it.
  std::optional<ByteSpan> firstGap(std::uint64_t from, std::uint64_t limit) const;
  // The bytes in the set.
  std::uint64_t total() const;
  // Keeps only what lies below `limit`.
  void clip(std::uint64_t limit);
  const std::vector<ByteSpan>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  bool operator==(const ByteRanges&) const = default;

 private:
  std::vector<ByteSpan> ranges_;
};

// "0-524287,1048576-1999999": each range by its first and last byte, at
// most `limit` ranges (the first ones: leaving one out only claims less).
std::string formatByteRanges(const ByteRanges& ranges, std::size_t limit);
// The set `text` writes in that form, with every byte below `size`;
// nothing when any part of it is malformed or out of bounds (an empty
// text is the empty set).
std::optional<ByteRanges> parseByteRanges(std::string_view text, std::uint64_t size);

}  // namespace qv::http
