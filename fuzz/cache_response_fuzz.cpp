// A GWebCache answer's body from the network: parsing never reads past it,
// and what it gives is bounded and well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bootstrap/cache_response.h"
#include "http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hosts = qv::bootstrap::parseCacheHosts(text);
  if (hosts.size() > qv::bootstrap::kCacheHostLimit) std::abort();
  for (const auto& host : hosts) {
    // "a.b.c.d:port" at most.
    if (host.size() > 21 || host.find(':') == std::string_view::npos) std::abort();
  }
  // The same bytes as a configured URL.
  if (const auto url = qv::http::parseHttpUrl(text)) {
    if (url->host.empty() || url->port == 0 || url->target.empty() || url->target[0] != '/') {
      std::abort();
    }
  }
  return 0;
}
