#include "bootstrap/cache_response.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "node/product.h"

namespace qv::bootstrap {

namespace {

// A decimal number of 1 to `maxDigits` digits, the whole of `text`.
std::optional<std::uint32_t> decimal(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

bool reachable(const std::uint32_t (&octets)[4]) {
  const std::uint32_t a = octets[0], b = octets[1];
  if (a == 0 || a == 10 || a >= 224) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 169 && b == 254) return false;
  return true;
}

// "a.b.c.d:port" in its canonical form, when `text` is exactly one.
std::optional<std::string> hostOf(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> port = decimal(text.substr(colon + 1), 5);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  std::uint32_t octets[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? address.find('.') : address.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> octet = decimal(address.substr(0, dot), 3);
    if (!octet || *octet > 255) return std::nullopt;
    octets[i] = *octet;
    address.remove_prefix(std::min(dot + 1, address.size()));
  }
  if (!reachable(octets)) return std::nullopt;
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]) + ":" + std::to_string(*port);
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
