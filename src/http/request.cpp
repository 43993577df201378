/*
 * Turns the raw text of an incoming request into an HttpRequest, and builds the heads and pages
 * the upload side answers with. requestComplete() tells when the head has ended so that
 * parseRequest() can run. parseRequest() reads the request line, then, for file and urn requests,
 * the Range and User-Agent lines through rangeLine(), takeNumber() and firstToken(). fileAnswer()
 * then turns the parsed range and the file size into a head and a byte span. The remaining
 * functions encode and decode URL and HTML text and involve no state.
 */
#include "http/request.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "library/urn.h"
#include "node/product.h"

namespace qv::http {

namespace {

constexpr std::string_view kAgentPrefix = "User-Agent:";
constexpr std::string_view kUrnResource = "/uri-res/N2R?";
constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();

// '\n' is not a blank, so skipping blanks never crosses a line end.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Only ASCII letters are folded; every other byte compares as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Takes `word` (in any case) from the front of `text`.
bool takeWord(std::string_view& text, std::string_view word) {
  // text is changed only on a full match, so a failed take leaves it for another try.
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[i]) != lower(word[i])) return false;
  }
  text.remove_prefix(word.size());
  return true;
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decimal digits from the front of `text`; nothing without one. A value past
// 32 bits reads as the largest one.
std::optional<std::uint32_t> takeNumber(std::string_view& text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    // The value is capped at one past the 32-bit maximum on every digit, so the 64-bit sum never
    // overflows. For example, "99999999999" reads as 4294967295.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text.front() - '0'),
                                    std::uint64_t{kLargest} + 1);
    text.remove_prefix(1);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kLargest));
}

// A header line "Range: bytes=first-[last]"; nothing for any other line, and
// for a range line that does not name exactly one range.
std::optional<ByteRange> rangeLine(std::string_view line) {
  // The header name must be followed directly by ':'. A blank before the colon makes the line no
  // range line.
  if (!takeWord(line, "range:")) return std::nullopt;
  skipBlanks(line);
  if (!takeWord(line, "bytes")) return std::nullopt;
  skipBlanks(line);
  if (!takeWord(line, "=")) return std::nullopt;
  skipBlanks(line);
  // One '+' before the first number is accepted and dropped.
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  ByteRange range;
  const std::optional<std::uint32_t> first = takeNumber(line);
  if (!first) return std::nullopt;
  range.first = *first;
  skipBlanks(line);
  if (!takeWord(line, "-")) return std::nullopt;
  skipBlanks(line);
  // With no digits after '-', last stays absent: "bytes=100-" means from 100 to the end.
  range.last = takeNumber(line);
  skipBlanks(line);
  // A trailing CR was eaten by skipBlanks, so only real extra text, such as ",200-300", rejects
  // the line.
  if (!line.empty()) return std::nullopt;  // several ranges, or anything else
  // Example: "bytes=5-3" is rejected, while "bytes=5-5" is one byte.
  if (range.last && *range.last < range.first) return std::nullopt;
  return range;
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
  // "\n\r\n" covers a head ended by CR LF CR LF; "\n\n" covers bare LF line ends.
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
  // Without " HTTP", the whole line is the resource, minus a trailing CR.
  if (const std::size_t cut = firstLine.find(" HTTP"); cut != std::string_view::npos) {
    firstLine = firstLine.substr(0, cut);
  } else if (!firstLine.empty() && firstLine.back() == '\r') {
    firstLine.remove_suffix(1);
  }
  const std::string_view method = firstLine.substr(0, firstLine.find(' '));
  request.head = method == "HEAD";
  request.otherMethod = !request.head && method != "GET";
  // With no blank in the line, the method is the whole line and methodLength passes its size, so
  // the resource is empty.
  const std::size_t methodLength = method.size() + 1;
  const std::string_view resource =
      firstLine.size() > methodLength ? firstLine.substr(methodLength) : std::string_view();
  request.resource = std::string(resource);
  request.forFile = resource.substr(0, 5) == "/get/";
  request.forUrn = resource.starts_with(kUrnResource);
  // Headers are read only for GET or HEAD on "/get/" or "/uri-res/N2R?" resources. Other requests
  // keep the default range and User-Agent.
  if (request.otherMethod || (!request.forFile && !request.forUrn)) return request;

  // Header lines, in order; a later one overrides an earlier one.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (auto range = rangeLine(line)) {
      request.range = range;
    } else if (line.substr(0, kAgentPrefix.size()) == kAgentPrefix) {
      request.userAgent = firstToken(line.substr(kAgentPrefix.size()));
    }
    start = end + 1;
  }

  if (request.forUrn) {
    // Only the text after "N2R?" is decoded, then read as a sha1 urn. The index and name fields
    // are not filled for urn requests.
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
  // out never passes in, so writing into the same string is correct. Example: "a%2Fb+c" becomes
  // "a/b c".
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
    // Reading stops at the first non-digit: "12abc" gives 12, and "abc" gives 0.
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::numeric_limits<std::uint32_t>::max();
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool isBrowser(std::string_view userAgent) {
  // The match is case-sensitive.
  return userAgent.find("Mozilla") != std::string_view::npos;
}

FileAnswer fileAnswer(const std::optional<ByteRange>& range, std::uint32_t fileSize, bool browser) {
  char head[512];
  const char* product = node::kProductName;
  FileAnswer answer;
  if (!range) {
    std::snprintf(head, sizeof head,
                  "%s\r\nServer: %s\r\nContent-Type: application/binary\r\nContent-length: "
                  "%u\r\nConnection: close\r\n\r\n",
                  browser ? "HTTP/1.0 200 OK" : "HTTP 200 OK", product, fileSize);
    answer.end = fileSize;
  } else if (range->first < fileSize) {
    const std::uint32_t last = std::min(range->last.value_or(kLargest), fileSize - 1);
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 206 Partial Content\r\nServer: %s\r\nContent-Type: "
                  "application/binary\r\nContent-Length: %u\r\nContent-Range: bytes "
                  "%u-%u/%u\r\nConnection: close\r\n\r\n",
                  product, last - range->first + 1, range->first, last, fileSize);
    answer.first = range->first;
    answer.end = last + 1;
  } else {
    // Example: size 1000 with "bytes=1000-" gives first 1000 and end 1000, so no bytes are sent.
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 416 Range Not Satisfiable\r\nServer: %s\r\nContent-Range: bytes "
                  "*/%u\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                  product, fileSize);
    answer.first = range->first;
    answer.end = fileSize;
  }
  answer.head = head;
  return answer;
}

std::string withHeaderLines(std::string_view head, std::string_view lines) {
  std::string out(head);
  // The lines go before the final CR LF, so the head still ends in its empty line. Example:
  // "A\r\n\r\n" with "B: 1\r\n" gives "A\r\nB: 1\r\n\r\n".
  if (head.ends_with("\r\n\r\n")) out.insert(out.size() - 2, lines);
  return out;
}

std::string_view headOf(std::string_view answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  // The returned view includes the four bytes of the blank line.
  return end == std::string_view::npos ? answer : answer.substr(0, end + 4);
}

std::string notFoundPage() {
  return std::string("HTTP/1.0 404 Not Found\r\nServer: ") + node::kProductName +
         "\r\nContent-Type:text/html\r\n\r\n<B>404 NOT FOUND</B>";
}

std::string methodNotAllowed() {
  return std::string("HTTP/1.1 405 Method Not Allowed\r\nServer: ") + node::kProductName +
         "\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string serviceUnavailable() {
  return std::string("HTTP/1.1 503 Service Unavailable\r\nServer: ") + node::kProductName +
         "\r\nRetry-After: 60\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string encodeUrlSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Casting to unsigned char keeps bytes above 127 within the table. For example, 0xE9 becomes
    // "%E9" and a blank becomes "%20".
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
