#include "http/byte_ranges.h"

#include <algorithm>
#include <charconv>

namespace qv::http {

void ByteRanges::add(std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  // The ranges that touch or overlap [first, end) merge with it.
  auto from = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                               [](const ByteSpan& r, std::uint64_t at) { return r.end < at; });
  auto to = from;
  while (to != ranges_.end() && to->first <= end) {
    first = std::min(first, to->first);
    end = std::max(end, to->end);
    ++to;
  }
  from = ranges_.erase(from, to);
  ranges_.insert(from, ByteSpan{first, end});
}

void ByteRanges::add(const ByteRanges& other) {
  for (const ByteSpan& r : other.ranges_) add(r.first, r.end);
}

bool ByteRanges::contains(std::uint64_t first, std::uint64_t end) const {
  if (first >= end) return true;
  const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), first,
                                   [](std::uint64_t at, const ByteSpan& r) { return at < r.end; });
  return it != ranges_.end() && it->first <= first && end <= it->end;
}

std::optional<ByteSpan> ByteRanges::firstGap(std::uint64_t from, std::uint64_t limit) const {
  for (const ByteSpan& r : ranges_) {
    if (from >= limit) return std::nullopt;
    if (r.end <= from) continue;
    if (r.first > from) return ByteSpan{from, std::min(r.first, limit)};
    from = r.end;
  }
  if (from >= limit) return std::nullopt;
  return ByteSpan{from, limit};
}

std::uint64_t ByteRanges::total() const {
  std::uint64_t sum = 0;
  for (const ByteSpan& r : ranges_) sum += r.size();
  return sum;
}

void ByteRanges::clip(std::uint64_t limit) {
  std::erase_if(ranges_, [&](const ByteSpan& r) { return r.first >= limit; });
  if (!ranges_.empty() && ranges_.back().end > limit) ranges_.back().end = limit;
}

std::string formatByteRanges(const ByteRanges& ranges, std::size_t limit) {
  std::string text;
  std::size_t n = 0;
  for (const ByteSpan& r : ranges.ranges()) {
    if (n++ == limit) break;
    if (!text.empty()) text += ',';
    text += std::to_string(r.first) + "-" + std::to_string(r.end - 1);
  }
  return text;
}

std::optional<ByteRanges> parseByteRanges(std::string_view text, std::uint64_t size) {
  ByteRanges out;
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  };
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> first = number(part.substr(0, dash));
    const std::optional<std::uint64_t> last = number(part.substr(dash + 1));
    if (!first || !last || *first > *last || *last >= size) return std::nullopt;
    out.add(*first, *last + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // a trailing comma
  }
  return out;
}

}  // namespace qv::http
