/*
 * Builds the HTTP/1.0 GET a download sends, either by index and name or by SHA-1 urn, always
 * ending in a Range line. It also reads the head of the answer. readResponseHead can be called on
 * every new batch of received bytes: it reports the status code once the status line has ended,
 * and the header values only after the blank line has arrived. bodySkip then compares that head
 * with the resume point and the file size. Its result is how many leading body bytes the local
 * file already holds, or nothing when the body cannot be placed. localFileName gives the name the
 * file takes in the download folder.
 */
#include "http/download_request.h"

#include "library/urn.h"
#include "node/product.h"

namespace qv::http {

namespace {

// Lowers ASCII letters only, so the result never depends on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The decimal number at the start of `text`; nothing without a digit or
// when it does not fit in 64 bits.
std::optional<std::uint64_t> leadingNumber(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests overflow before multiplying. For "18446744073709551616", value is 1844674407370955161
    // before the last digit 6, and (UINT64_MAX - 6) / 10 is 1844674407370955160, so the number is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  return value;
}

// The whole of `text` as a decimal number; nothing when it is anything else.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  const std::optional<std::uint64_t> value = leadingNumber(text);
  // "12a" reads 12 as a leading number but is refused here, and "" has no digit at all.
  if (!value || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return value;
}

void trimBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
}

// The code of a status line ("HTTP/1.0 404 Not Found" -> 404): three digits
// after the blank that follows the version, ending the line or followed by
// something else than a digit; 0 otherwise. `line` may be cut anywhere.
int statusCodeOf(std::string_view line, bool lineEnded) {
  if (!line.starts_with("HTTP")) return 0;
  // The code follows the first blank, so "HTTP/1.0 404 Not Found" yields 404.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string_view code = line.substr(blank + 1);
  if (code.size() < 3) return 0;
  int value = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (code[i] < '0' || code[i] > '9') return 0;
    value = value * 10 + (code[i] - '0');
  }
  // A fourth digit makes no code ("HTTP/1.1 2000" gives 0).
  if (code.size() > 3) return code[3] >= '0' && code[3] <= '9' ? 0 : value;
  // If "HTTP/1.0 404" has arrived without its line end, more digits may still follow, so it counts
  // only once the line has ended.
  return lineEnded ? value : 0;
}

}  // namespace

std::string encodeRequestName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // For '+' (0x2B), u >> 4 is 2 and u & 0x0F is 11, which gives "%2B". Bytes from 0x80 up pass
    // through as they are.
    if (c == '%' || c == '+' || u < 0x20 || u == 0x7F) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::string rangeLine(std::uint64_t first, std::optional<std::uint64_t> last) {
  // The Range line also closes the head with the blank line, so it must come last. (100, none)
  // gives "bytes=100-" and (100, 199) gives "bytes=100-199".
  return "Range: bytes=" + std::to_string(first) + "-" + (last ? std::to_string(*last) : "") +
         "\r\n\r\n";
}

}  // namespace

std::string downloadRequest(std::uint32_t index, std::string_view name, std::uint64_t resumePoint,
                            std::optional<std::uint64_t> last) {
  return "GET /get/" + std::to_string(index) + "/" + encodeRequestName(name) +
         " HTTP/1.0\r\nUser-Agent: " + node::kProductName + "\r\n" + rangeLine(resumePoint, last);
}

std::string downloadRequestByUrn(const platform::Sha1Digest& sha1, std::uint64_t resumePoint,
                                 std::optional<std::uint64_t> last) {
  return "GET /uri-res/N2R?" + library::sha1Urn(sha1) +
         " HTTP/1.0\r\nUser-Agent: " + node::kProductName + "\r\n" + rangeLine(resumePoint, last);
}

bool refusesUrn(int statusCode) {
  return statusCode == 400 || statusCode == 404 || statusCode == 501;
}

std::optional<std::string> localFileName(std::string_view name) {
  // Only these exact names are refused: "..." is kept. With every separator replaced, the result
  // is a single path component.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return out;
}

ResponseHead readResponseHead(std::string_view bytes) {
  ResponseHead head;
  const std::size_t lineEnd = bytes.find("\r\n");
  // The code is read as soon as the status line ends, before the head is complete; the line-end
  // flag tells statusCodeOf whether more digits could still come.
  head.statusCode = statusCodeOf(bytes.substr(0, lineEnd), lineEnd != std::string_view::npos);
  // statusCodeOf accepts any line starting with "HTTP", so "HTTP/2 200" gets code 200 but no
  // success.
  head.success = (head.statusCode == 200 || head.statusCode == 206) &&
                 (bytes.starts_with("HTTP ") || bytes.starts_with("HTTP/1.0 ") ||
                  bytes.starts_with("HTTP/1.1 "));
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return head;
  head.complete = true;
  head.length = end + 4;

  // The text keeps the last header's "\r\n", and the loop starts after the status line; a head
  // that has only a status line runs no iteration.
  const std::string_view text = bytes.substr(0, end + 2);
  const std::size_t firstEnd = text.find("\r\n");
  bool lengthSeen = false;
  bool codingSeen = false;
  bool lengthsDisagree = false;
  std::optional<std::uint64_t> firstLength;
  for (std::size_t at = firstEnd + 2; at < text.size();) {
    std::size_t next = text.find("\r\n", at);
    if (next == std::string_view::npos) next = text.size();
    std::string_view line = text.substr(at, next - at);
    at = next + 2;
    if (startsWithNoCase(line, "content-length:")) {
      line.remove_prefix(15);
      trimBlanks(line);
      const std::optional<std::uint64_t> value = wholeNumber(line);
      // Lengths that disagree leave none that can be trusted.
      if (lengthSeen && value != firstLength) lengthsDisagree = true;
      if (!lengthSeen) firstLength = value;
      lengthSeen = true;
      head.contentLength = lengthsDisagree ? std::nullopt : firstLength;
      continue;
    }
    if (startsWithNoCase(line, "transfer-encoding:")) {
      line.remove_prefix(18);
      trimBlanks(line);
      const bool chunked = line.size() == 7 && startsWithNoCase(line, "chunked");
      const bool identity = line.size() == 8 && startsWithNoCase(line, "identity");
      using Coding = ResponseHead::Coding;
      // A second Transfer-Encoding line makes the coding Unknown whatever it says, and so does a
      // list like "chunked, identity", since the size must match exactly.
      head.coding = codingSeen ? Coding::Unknown
                    : chunked  ? Coding::Chunked
                    : identity ? Coding::Identity
                               : Coding::Unknown;
      codingSeen = true;
      continue;
    }
    // Only the first Content-Range line is read, and it counts as present even when it cannot be
    // parsed.
    if (head.hasRange || !startsWithNoCase(line, "content-range:")) continue;
    head.hasRange = true;
    line.remove_prefix(14);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!startsWithNoCase(line, "bytes")) continue;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '=')) line.remove_prefix(1);
    head.rangeFirst = leadingNumber(line);
    if (const std::size_t dash = line.find('-');
        head.rangeFirst && dash != std::string_view::npos) {
      head.rangeLast = leadingNumber(line.substr(dash + 1));
    }
    if (const std::size_t slash = line.find('/'); slash != std::string_view::npos) {
      std::string_view total = line.substr(slash + 1);
      trimBlanks(total);
      head.rangeTotal = wholeNumber(total);
    }
  }
  return head;
}

std::optional<std::uint64_t> bodySkip(const ResponseHead& head, std::uint64_t asked,
                                      std::uint64_t fileSize) {
  // Examples use asked 1000 and fileSize 5000. A 206 whose range starts at 1000 skips 0. A 200
  // whose range starts at 0 skips 1000. A 206 starting at 0 is refused.
  if (!head.success || head.coding == ResponseHead::Coding::Unknown) return std::nullopt;
  if (head.hasRange) {
    if (!head.rangeFirst) return std::nullopt;
    if (head.rangeTotal && *head.rangeTotal != fileSize) return std::nullopt;
    if (*head.rangeFirst == asked) return 0;
    if (*head.rangeFirst == 0 && head.statusCode == 200) return asked;
    return std::nullopt;
  }
  // Checking asked against fileSize keeps fileSize - asked below from wrapping around.
  if (head.statusCode != 200 || asked > fileSize) return std::nullopt;
  // A chunked 200 counts as the whole file without looking at its Content-Length.
  if (head.coding == ResponseHead::Coding::Chunked) return asked;
  if (!head.contentLength) return std::nullopt;
  // With no range, a length of 5000 is the whole file (skip 1000) and a length of 4000 is the rest
  // (skip 0).
  if (*head.contentLength == fileSize) return asked;
  if (*head.contentLength == fileSize - asked) return 0;
  return std::nullopt;
}

}  // namespace qv::http
