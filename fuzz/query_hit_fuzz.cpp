// A query hit's payload from the network, unpacked into search results:
// never a read past the payload, never more results than the count byte
// says, names cut to their limit and free of zero bytes, and each result's
// bytes lie inside the payload; a result's hash comes only from its
// extension block (between the name's zero byte and the next), its trailer
// from the bytes before the client id, its push proxies from the trailer's
// GGEP block.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gnutella/extensions.h"
#include "gnutella/search.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the payload's size, so that any read past it is caught.
  auto* payload = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(payload, data, size);
  const auto results = qv::gnutella::readQueryHit(payload, size);
  check(size >= 11 || results.empty());
  if (!results.empty()) check(results.size() <= payload[0]);
  std::size_t at = 11;
  for (const auto& r : results) {
    check(r.fileName.size() <= qv::gnutella::kResultNameLimit);
    check(r.fileName.find('\0') == std::string::npos);
    const char* name = reinterpret_cast<const char*>(payload + at + 8);
    const std::size_t length = std::strlen(name);  // ends inside: checked above by the reader
    check(at + 8 + length < size);
    check(r.fileName == std::string(name, std::min(length, qv::gnutella::kResultNameLimit)));
    const std::size_t blockStart = at + 8 + length + 1;
    std::size_t blockEnd = blockStart;
    while (blockEnd < size && payload[blockEnd] != 0) ++blockEnd;
    const auto hashes =
        qv::gnutella::readExtensionHashes(payload + blockStart, blockEnd - blockStart);
    check(r.hasSha1 == !hashes.empty());
    if (r.hasSha1) check(r.sha1 == hashes.front());
    at = blockEnd + 1;
  }
  // What lies between the last result and the client id is the trailer:
  // its vendor code, when there is one, is the first four bytes there.
  for (const auto& r : results) {
    if (!r.trailer) continue;
    check(at + 5 + 16 <= size);
    check(r.trailer->vendor == std::string(reinterpret_cast<const char*>(payload + at), 4));
  }
  // Push proxies come only from a trailer that says GGEP, at most four, the
  // same for every result.
  for (const auto& r : results) {
    check(r.pushProxies.size() <= qv::gnutella::kMaxPushProxies);
    if (!r.pushProxies.empty()) check(r.trailer && r.trailer->ggep.value_or(false));
    check(r.pushProxies == results.front().pushProxies);
  }
  std::free(payload);
  return 0;
}
