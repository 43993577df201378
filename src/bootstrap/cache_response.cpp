#include "bootstrap/cache_response.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "net/host_rules.h"
#include "node/product.h"
#include "platform/inet.h"

namespace qv::bootstrap {

namespace {

// Whether a cache's host is one a servent can be on: not this network, a
// private or link-local block, multicast or reserved.
bool reachable(std::uint32_t address) {
  const std::uint32_t a = address & 0xFF, b = (address >> 8) & 0xFF;
  if (a == 0 || a == 10 || a >= 224) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 169 && b == 254) return false;
  return true;
}

// "a.b.c.d:port" in its canonical form, when `text` is exactly one.
std::optional<std::string> hostOf(std::string_view text) {
  const std::optional<platform::Endpoint> host = net::parseHostEntry(text);
  if (!host || host->port == 0 || !reachable(host->address)) return std::nullopt;
  return platform::formatEndpoint(*host);
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::string hostRequestQuery() {
  return std::string("get=1&hostfile=1&net=gnutella&client=") + node::kVendorCode +
         "&version=" + node::kProductVersion;
}

std::vector<std::string> parseCacheHosts(std::string_view body, std::size_t limit) {
  std::vector<std::string> hosts;
  while (!body.empty() && hosts.size() < limit) {
    const std::size_t end = std::min(body.find('\n'), body.size());
    std::string_view line = body.substr(0, end);
    body.remove_prefix(std::min(end + 1, body.size()));
    if (line.size() > kCacheLineLimit) continue;
    line = trimmed(line);
    if (line.size() >= 2 && (line[0] == 'H' || line[0] == 'h') && line[1] == '|') {
      line.remove_prefix(2);
      line = line.substr(0, line.find('|'));
    }
    const std::optional<std::string> host = hostOf(line);
    if (!host || std::find(hosts.begin(), hosts.end(), *host) != hosts.end()) continue;
    hosts.push_back(*host);
  }
  return hosts;
}

}  // namespace qv::bootstrap
