// The byte map of a partial file on arbitrary input. Its text form (the
// marker's "done=" line): what is read is sorted, apart, inside the file,
// and reads back the same once written. Its operations: a run of adds and
// clips agrees byte for byte with a plain array of flags.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/byte_ranges.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkShape(const qv::http::ByteRanges& set, std::uint64_t size) {
  std::uint64_t previousEnd = 0;
  bool first = true;
  for (const qv::http::ByteSpan& s : set.ranges()) {
    check(s.first < s.end && s.end <= size);
    check(first || s.first > previousEnd);  // apart: touching ones merge
    previousEnd = s.end;
    first = false;
  }
}

void fuzzText(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const std::uint64_t fileSize = std::uint64_t{data[0]} << 24 | std::uint64_t{data[1]} << 16 |
                                 std::uint64_t{data[2]} << 8 | data[3];
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::optional<qv::http::ByteRanges> read = qv::http::parseByteRanges(text, fileSize);
  if (!read) return;
  checkShape(*read, fileSize);
  check(read->total() <= fileSize);
  const std::string written = qv::http::formatByteRanges(*read, SIZE_MAX);
  check(qv::http::parseByteRanges(written, fileSize) == read);
}

void fuzzOperations(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kSpace = 256;
  qv::http::ByteRanges set;
  std::vector<bool> model(kSpace, false);
  for (std::size_t i = 0; i + 2 < size; i += 3) {
    const std::uint64_t a = data[i + 1];
    const std::uint64_t b = data[i + 2];
    if (data[i] % 4 == 0) {
      set.clip(a);
      std::fill(model.begin() + static_cast<std::ptrdiff_t>(a), model.end(), false);
    } else {
      set.add(a, b);
      for (std::uint64_t at = a; at < b; ++at) model[at] = true;
    }
  }
  checkShape(set, kSpace);
  std::uint64_t held = 0;
  for (std::uint64_t at = 0; at < kSpace; ++at) {
    check(set.contains(at, at + 1) == model[at]);
    held += model[at] ? 1 : 0;
  }
  check(set.total() == held);
  // The first gap from any point is the first byte not held, up to the next held one.
  for (std::uint64_t from = 0; from < kSpace; from += 17) {
    const std::optional<qv::http::ByteSpan> gap = set.firstGap(from, kSpace);
    std::uint64_t at = from;
    while (at < kSpace && model[at]) ++at;
    if (at == kSpace) {
      check(!gap);
      continue;
    }
    check(gap && gap->first == at);
    std::uint64_t end = at;
    while (end < kSpace && !model[end]) ++end;
    check(gap->end == end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    fuzzText(data + 1, size - 1);
  } else {
    fuzzOperations(data + 1, size - 1);
  }
  return 0;
}
