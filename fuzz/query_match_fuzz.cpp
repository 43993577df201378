// The indexed search against the word rule itself: for arbitrary names and
// search texts, FileTable::findMatches gives exactly the indices that a walk
// of every entry through matchesQuery gives, in order, up to the limit; and
// an unfinished table (no index) answers the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/file_table.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::uint32_t> directWalk(const qv::library::FileTable& table, const std::string& text,
                                      std::uint32_t limit) {
  std::vector<std::uint32_t> found;
  for (std::uint32_t k = 1; k <= table.fileCount() && found.size() < limit; ++k) {
    if (qv::library::matchesQuery(text, table.entry(k)->fileName)) found.push_back(k);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  qv::library::FileTable indexed;
  qv::library::FileTable plain;
  const std::size_t names = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  for (std::size_t i = 0; i < names && input.remaining_bytes() > 0; ++i) {
    const std::string name = input.ConsumeRandomLengthString(300);
    indexed.add("d", name, i);
    plain.add("d", name, i);
  }
  indexed.finish();
  while (input.remaining_bytes() > 0) {
    const auto limit = input.ConsumeIntegralInRange<std::uint32_t>(0, 70);
    const std::string text = input.ConsumeRandomLengthString(300);
    const std::vector<std::uint32_t> expected = directWalk(indexed, text, limit);
    check(indexed.findMatches(text, limit) == expected);
    check(plain.findMatches(text, limit) == expected);
  }
  return 0;
}
