#include "http/http_url.h"

#include <algorithm>
#include <cctype>

namespace qv::http {

namespace {

bool hostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool visible(char c) { return c > 0x20 && c < 0x7F; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<HttpUrl> parseHttpUrl(std::string_view text) {
  if (text.size() > kUrlLimit || !std::all_of(text.begin(), text.end(), visible)) {
    return std::nullopt;
  }
  constexpr std::string_view kScheme = "http://";
  if (!startsWithNoCase(text, kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  text = text.substr(0, text.find('#'));

  const std::size_t authorityEnd = std::min(text.find_first_of("/?"), text.size());
  std::string_view authority = text.substr(0, authorityEnd);
  std::string_view rest = text.substr(authorityEnd);

  HttpUrl url;
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty() || !std::all_of(authority.begin(), authority.end(), hostChar)) {
    return std::nullopt;
  }
  url.host = std::string(authority);
  url.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return url;
}

std::string withQuery(std::string_view target, std::string_view query) {
  std::string out(target);
  if (target.find('?') == std::string_view::npos) {
    out += '?';
  } else if (!target.ends_with('?') && !target.ends_with('&')) {
    out += '&';
  }
  out += query;
  return out;
}

std::string hostHeader(const HttpUrl& url) {
  return url.port == 80 ? url.host : url.host + ":" + std::to_string(url.port);
}

}  // namespace qv::http
