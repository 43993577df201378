// Plain-HTTP URLs as the servent's own HTTP client takes them:
// "http://host[:port][/path][?query]". Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// Longer URLs are refused: no configured URL needs more.
inline constexpr std::size_t kUrlLimit = 1024;

struct HttpUrl {
  std::string host;         // a name or a dotted address, as written (lower case kept as is)
  std::uint16_t port = 80;  // 1..65535
  std::string target;       // what the request line asks for: "/" at least, query included
  bool operator==(const HttpUrl&) const = default;
};

// Reads an "http://" URL (the scheme in any case). Refused: other schemes,
// user information ("user@host"), bracketed (IPv6) hosts, an empty host or
// one with characters outside letters, digits, "-", "." and "_", a port that
// is empty, not all digits, 0 or above 65535, and any byte below 0x21 or
// above 0x7E (blanks included) anywhere. A "#fragment" is dropped; a URL
// without a path asks for "/".
std::optional<HttpUrl> parseHttpUrl(std::string_view text);

// `target` with `query` added as its query: "?query", or "&query" after an
// existing one (nothing between when it already ends in "?" or "&").
std::string withQuery(std::string_view target, std::string_view query);

// The Host header's value: the host, and ":port" when it is not 80.
std::string hostHeader(const HttpUrl& url);

}  // namespace qv::http
