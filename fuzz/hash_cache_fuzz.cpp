// The hash cache file: any bytes load without harm, and what a cache writes
// reads back to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/hash_cache.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::library::HashCache cache;
  cache.parse(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string written = cache.serialize();
  qv::library::HashCache again;
  again.parse(written);
  check(again.size() == cache.size());
  check(again.serialize().size() == written.size());
  return 0;
}
