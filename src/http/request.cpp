#include "http/request.h"

#include <cstdio>
#include <limits>

#include "common/product.h"
#include "library/urn.h"

namespace qv::http {

namespace {

constexpr std::string_view kRangePrefix = "Range: bytes=";
constexpr std::string_view kAgentPrefix = "User-Agent:";
constexpr std::string_view kUrnResource = "/uri-res/N2R?";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "N-" after the range prefix: blanks, then digits. A line without digits
// (a suffix range "-500", garbage) sets nothing.
std::optional<std::uint32_t> rangeValue(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  if (i < rest.size() && rest[i] == '+') ++i;
  if (i == rest.size() || rest[i] < '0' || rest[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::numeric_limits<std::uint32_t>::max();
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::string firstToken(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && (isBlank(rest[i]) || rest[i] == '\n')) ++i;
  std::size_t end = i;
  while (end < rest.size() && !isBlank(rest[end]) && rest[end] != '\n' && rest[end] != '\0') ++end;
  return std::string(rest.substr(i, std::min(end - i, kUserAgentLimit)));
}

}  // namespace

bool requestComplete(std::string_view text) {
  return text.find("\n\n") != std::string_view::npos ||
         text.find("\n\r\n") != std::string_view::npos;
}

HttpRequest parseRequest(std::string_view text) {
  // The text ends at a zero byte, as the receive buffer hands it over.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
  }
  HttpRequest request;

  std::string_view firstLine = text.substr(0, text.find('\n'));
  if (const std::size_t cut = firstLine.find(" HTTP"); cut != std::string_view::npos) {
    firstLine = firstLine.substr(0, cut);
  } else if (!firstLine.empty() && firstLine.back() == '\r') {
    firstLine.remove_suffix(1);
  }
  const std::string_view resource = firstLine.size() > 4 ? firstLine.substr(4) : std::string_view();
  request.resource = std::string(resource);
  request.forFile = resource.substr(0, 5) == "/get/";
  request.forUrn = resource.starts_with(kUrnResource);
  if (!request.forFile && !request.forUrn) return request;

  // Header lines, in order; a later one overrides an earlier one.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.substr(0, kRangePrefix.size()) == kRangePrefix) {
      if (auto value = rangeValue(line.substr(kRangePrefix.size()))) request.rangeStart = *value;
    } else if (line.substr(0, kAgentPrefix.size()) == kAgentPrefix) {
      request.userAgent = firstToken(line.substr(kAgentPrefix.size()));
    }
    start = end + 1;
  }

  if (request.forUrn) {
    std::string urn(resource.substr(kUrnResource.size()));
    decodeUrl(urn);
    request.urn = library::parseSha1Urn(urn);
    return request;
  }

  // Fields of the resource at "/", empty ones skipped: "get", index, name.
  std::optional<std::string>* fields[] = {nullptr, &request.indexText, &request.name};
  std::size_t field = 0;
  std::size_t pos = 0;
  while (pos < resource.size() && field < 3) {
    std::size_t end = resource.find('/', pos);
    if (end == std::string_view::npos) end = resource.size();
    if (end > pos) {
      if (fields[field]) *fields[field] = std::string(resource.substr(pos, end - pos));
      ++field;
    }
    pos = end + 1;
  }
  return request;
}

void decodeUrl(std::string& text) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < text.size(); ++in) {
    char c = text[in];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && in + 2 < text.size() && hexValue(text[in + 1]) >= 0 &&
               hexValue(text[in + 2]) >= 0) {
      c = static_cast<char>(hexValue(text[in + 1]) * 16 + hexValue(text[in + 2]));
      in += 2;
    }
    text[out++] = c;
  }
  text.resize(out);
}

std::uint32_t leadingIndex(std::string_view text) {
  // A number past 32 bits names no file: it must not wrap onto one.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::numeric_limits<std::uint32_t>::max();
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool isBrowser(std::string_view userAgent) {
  return userAgent.find("Mozilla") != std::string_view::npos;
}

std::string responseHead(std::uint32_t rangeStart, std::uint32_t fileSize, bool browser) {
  char head[512];
  const char* product = common::kProductName;
  if (rangeStart == 0) {
    std::snprintf(head, sizeof head,
                  "%s\r\nServer: %s\r\nContent-Type: application/binary\r\nContent-length: "
                  "%u\r\nConnection: close\r\n\r\n",
                  browser ? "HTTP/1.0 200 OK" : "HTTP 200 OK", product, fileSize);
  } else if (!browser) {
    std::snprintf(
        head, sizeof head,
        "HTTP 200 OK\r\nServer: %s\r\nContent-Type: application/binary\r\nContent-length: "
        "%u\r\nContent-range: bytes=%u-%u/%u\r\n\r\n",
        product, fileSize, rangeStart, fileSize - 1, fileSize);
  } else if (rangeStart < fileSize) {
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 206 Partial Content\r\nServer: %s\r\nContent-Type: "
                  "application/binary\r\nContent-Length: %u\r\nContent-Range: bytes "
                  "%u-%u/%u\r\nConnection: close\r\n\r\n",
                  product, fileSize - rangeStart, rangeStart, fileSize - 1, fileSize);
  } else {
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 416 Range Not Satisfiable\r\nServer: %s\r\nContent-Range: bytes "
                  "*/%u\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                  product, fileSize);
  }
  return head;
}

std::string notFoundPage() {
  return std::string("HTTP/1.0 404 Not Found\r\nServer: ") + common::kProductName +
         "\r\nContent-Type:text/html\r\n\r\n<B>404 NOT FOUND</B>";
}

std::string encodeUrlSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace qv::http
