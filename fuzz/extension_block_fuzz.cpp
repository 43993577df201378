// Extension blocks of queries and hit results, the GGEP block of a hit
// trailer's private area, and the terms of a query payload: never a read
// past the bytes, at most kMaxBlockHashes distinct hashes, at most
// kMaxPushProxies distinct push proxies none of which has address 0,
// 255.255.255.255 or port 0 (and none without a magic byte), and a query's
// text is exactly the bytes before its first zero.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gnutella/extensions.h"
#include "gnutella/query.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(bytes, data, size);

  const auto hashes = qv::gnutella::readExtensionHashes(bytes, size);
  check(hashes.size() <= qv::gnutella::kMaxBlockHashes);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    check(std::find(hashes.begin() + static_cast<std::ptrdiff_t>(i) + 1, hashes.end(), hashes[i]) ==
          hashes.end());
  }

  const auto proxies = qv::gnutella::readPushProxies(bytes, size);
  check(proxies.size() <= qv::gnutella::kMaxPushProxies);
  check(proxies.empty() || std::memchr(bytes, qv::gnutella::kGgepMagic, size) != nullptr);
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    check(proxies[i].address != 0 && proxies[i].address != 0xFFFFFFFFu && proxies[i].port != 0);
    check(std::find(proxies.begin() + static_cast<std::ptrdiff_t>(i) + 1, proxies.end(),
                    proxies[i]) == proxies.end());
  }
  if (!proxies.empty()) {
    // What was read is written back the same way.
    const auto block = qv::gnutella::writePushProxyGgep(proxies);
    check(qv::gnutella::readPushProxies(block.data(), block.size()) == proxies);
  }

  const qv::gnutella::QueryHead head = qv::gnutella::readQueryHead(bytes, size);
  check(head.flagged == (size >= 2 && (bytes[0] & 0x80) != 0));
  check(head.maxHits() <= 511);

  const qv::gnutella::QueryTerms terms = qv::gnutella::readQueryTerms(bytes, size);
  if (size < 2) {
    check(terms.text.empty() && terms.hashes.empty());
  } else {
    const void* zero = std::memchr(bytes + 2, 0, size - 2);
    const std::size_t textLength =
        zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes - 2)
             : size - 2;
    check(terms.text.size() == textLength);
    check(reinterpret_cast<const std::uint8_t*>(terms.text.data()) == bytes + 2);
    if (!zero) check(terms.hashes.empty());
  }
  std::free(bytes);
  return 0;
}
