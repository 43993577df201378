// The HTTP request code against arbitrary bytes from the Gnutella port: the
// request reader stops at the zero byte that ends the receive buffer and
// keeps its fields within their bounds; decoding never lengthens a text; a
// name encoded for a link decodes back to itself and stays inside its quoted
// attribute; HTML escaping leaves no markup; a range read is one range, in
// order; every head is whole, and a file's answer announces exactly the
// bytes it says follow, inside the file; and the status page's link for a
// file leads a request back to that exact file, shown by its name alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.h"
#include "http/status_page.h"
#include "library/file_table.h"

namespace {

using namespace qv;

void check(bool condition) {
  if (!condition) std::abort();
}

bool isSegmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

std::string unescapeHtml(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [reference, c] : kReferences) {
      if (text.substr(i, reference.size()) == reference) {
        out += c;
        i += reference.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

void checkText(const std::string& text) {
  std::string decoded = text;
  http::decodeUrl(decoded);
  check(decoded.size() <= text.size());
  if (text.find_first_of("%+") == std::string::npos) check(decoded == text);

  const std::string segment = http::encodeUrlSegment(text);
  for (char c : segment) check(isSegmentChar(c));
  std::string back = segment;
  http::decodeUrl(back);
  check(back == text);

  std::string escaped = "<kept>";
  http::appendHtmlEscaped(escaped, text);
  check(escaped.compare(0, 6, "<kept>") == 0);
  check(escaped.find_first_of("<>\"'", 6) == std::string::npos);
  check(unescapeHtml(std::string_view(escaped).substr(6)) == text);
}

// One file named `name` on the status page: its link, requested, names it.
void checkLink(const std::string& name, const std::string& resource) {
  auto table = std::make_shared<library::FileTable>();
  table->add("/share", name, 1);
  table->finish();
  http::StatusPage page(table, resource, 0x7f000001);
  std::string whole;
  std::string piece;
  while (page.nextPiece(piece)) whole += piece;

  const std::string heading = "<H2>leet debug host filelist:</H2>";
  const std::size_t at = whole.find(heading);
  check(at != std::string::npos);
  const std::string_view links = std::string_view(whole).substr(at + heading.size());
  const std::string_view open = "<BR><a href=\"";
  check(links.substr(0, open.size()) == open);
  const std::size_t end = links.find('"', open.size());
  check(end != std::string_view::npos && links.substr(end, 2) == "\">");
  const std::string href(links.substr(open.size(), end - open.size()));

  const http::HttpRequest request = http::parseRequest("GET " + href + " HTTP/1.0\r\n\r\n");
  check(request.forFile && request.indexText && request.name);
  check(http::leadingIndex(*request.indexText) == 1);
  std::string requested = *request.name;
  http::decodeUrl(requested);
  check(requested == name);

  std::string text;
  http::appendHtmlEscaped(text, name);
  check(links.substr(end + 2) == text + "</a>");
}

// The number after `label` in `head` (up to the line's end or `stop`).
std::uint64_t numberAfter(const std::string& head, const std::string& label, char stop = '\r') {
  const std::size_t at = head.find(label);
  check(at != std::string::npos);
  const std::size_t from = at + label.size();
  const std::size_t to = head.find(stop, from);
  check(to != std::string::npos && to > from);
  return std::strtoull(head.substr(from, to - from).c_str(), nullptr, 10);
}

// What fileAnswer promises: the head announces the bytes [first, end) that
// follow it, never past the file.
void checkAnswer(const std::optional<http::ByteRange>& range, std::uint32_t fileSize,
                 bool browser) {
  const http::FileAnswer answer = http::fileAnswer(range, fileSize, browser);
  const std::string& head = answer.head;
  check(head.size() > 4 && head.find("\r\n\r\n") == head.size() - 4);
  if (!range) {
    check(answer.first == 0 && answer.end == fileSize);
    check(numberAfter(head, "Content-length: ") == fileSize);
    return;
  }
  check(answer.first == range->first);
  if (range->first >= fileSize) {
    check(head.starts_with("HTTP/1.1 416 ") && answer.end == fileSize);
    return;
  }
  check(head.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  check(answer.first < answer.end && answer.end <= fileSize);
  if (range->last) check(answer.end - 1 <= *range->last);
  if (!range->last || *range->last >= fileSize - 1) check(answer.end == fileSize);
  check(numberAfter(head, "Content-Length: ") == answer.end - answer.first);
  check(numberAfter(head, "Content-Range: bytes ", '-') == answer.first);
  const std::string span = "Content-Range: bytes " + std::to_string(answer.first) + "-";
  check(numberAfter(head, span, '/') == answer.end - 1);
  check(numberAfter(head, span + std::to_string(answer.end - 1) + "/") == fileSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int method = input.ConsumeIntegralInRange<int>(0, 2);
  const bool browser = input.ConsumeBool();
  const auto rangeFirst = input.ConsumeIntegral<std::uint32_t>();
  const bool ranged = input.ConsumeBool();
  const bool bounded = input.ConsumeBool();
  const auto rangeLast = input.ConsumeIntegral<std::uint32_t>();
  const auto fileSize = input.ConsumeIntegral<std::uint32_t>();
  const char* const methods[] = {"", "GET ", "HEAD "};
  const std::string raw = methods[method] + input.ConsumeRemainingBytesAsString();

  // The servent hands over a zero-terminated buffer; the reader must see the
  // same request in the text with or without what follows the zero byte.
  const http::HttpRequest request = http::parseRequest(raw.c_str());
  const http::HttpRequest whole = http::parseRequest(raw);
  check(request.resource == whole.resource && request.forFile == whole.forFile &&
        request.forUrn == whole.forUrn && request.urn == whole.urn &&
        request.indexText == whole.indexText && request.name == whole.name &&
        request.range == whole.range && request.userAgent == whole.userAgent &&
        request.head == whole.head && request.otherMethod == whole.otherMethod);

  const std::string_view text = raw.c_str();
  // The method: the request line (up to " HTTP", or its end) up to its first blank.
  std::string_view line = text.substr(0, text.find('\n'));
  if (const std::size_t cut = line.find(" HTTP"); cut != std::string_view::npos) {
    line = line.substr(0, cut);
  } else if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const std::string_view verb = line.substr(0, line.find(' '));
  check(request.head == (verb == "HEAD"));
  check(request.otherMethod == (verb != "HEAD" && verb != "GET"));
  check(request.resource.size() + verb.size() + 1 <= text.size() || request.resource.empty());
  check(text.find(request.resource) != std::string_view::npos);
  check(request.forFile == (request.resource.compare(0, 5, "/get/") == 0));
  check(request.userAgent.size() <= http::kUserAgentLimit);
  check(request.userAgent.find_first_of(" \t\r\n") == std::string::npos);
  for (const auto* field : {&request.indexText, &request.name}) {
    if (!*field) continue;
    check(request.forFile && !(*field)->empty() && (*field)->find('/') == std::string::npos);
    check(request.resource.find(**field) != std::string::npos);
  }
  check(request.forUrn == (request.resource.compare(0, 13, "/uri-res/N2R?") == 0));
  check(!request.forFile || !request.forUrn);
  if (!request.forUrn) check(!request.urn);
  if (!request.forFile || request.otherMethod) check(!request.indexText && !request.name);
  if ((!request.forFile && !request.forUrn) || request.otherMethod) check(!request.range);
  if (request.otherMethod) check(!request.urn && request.userAgent.empty());
  if (request.range && request.range->last) check(request.range->first <= *request.range->last);
  // A range read from the request is answered as promised too.
  if (request.range) checkAnswer(request.range, fileSize, browser);

  checkText(raw);
  checkText(request.resource);
  checkText(request.userAgent);
  if (request.indexText) checkText(*request.indexText);
  if (request.name) checkText(*request.name);

  std::optional<http::ByteRange> range;
  if (ranged) {
    range = http::ByteRange{rangeFirst, std::nullopt};
    if (bounded && rangeLast >= rangeFirst) range->last = rangeLast;
  }
  checkAnswer(range, fileSize, browser);
  const std::string notFound = http::notFoundPage();
  check(notFound.starts_with(http::headOf(notFound)) &&
        http::headOf(notFound).ends_with("\r\n\r\n"));

  // The file name the servent would compare with: the decoded name field, or
  // the raw text itself (short enough to be a servable path).
  std::string name = request.name.value_or(raw.substr(0, 200));
  if (request.name) http::decodeUrl(name);
  if (!name.empty() && name.size() + 7 <= http::kPathLimit) checkLink(name, request.resource);
  return 0;
}
