// What a download reads from a server and from a search result: a response
// head (any bytes) is judged without reading past them and places the body
// inside them; a chunked body decodes alike in any pieces; a body it places continues the local
// file where it ends or is the whole file from 0, never anything else; a file name from the network
// becomes a local name with no separator, control byte, "." or ".."; and a name in the request line
// can neither end the line nor be read back as anything but itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/chunked_body.h"
#include "http/download_request.h"
#include "http/request.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(600);
  const auto asked = in.ConsumeIntegral<std::uint32_t>();
  const auto fileSize = in.ConsumeIntegral<std::uint32_t>();
  const std::string answer = in.ConsumeRemainingBytesAsString();

  const qv::http::ResponseHead head = qv::http::readResponseHead(answer);
  if (head.complete) {
    check(head.length <= answer.size());
    check(answer.compare(head.length - 4, 4, "\r\n\r\n") == 0);
  }
  if (head.success) check(answer.rfind("HTTP", 0) == 0);
  if (head.rangeFirst || head.rangeTotal) check(head.hasRange);
  if (const auto skip = qv::http::bodySkip(head, asked, fileSize)) {
    check(head.statusCode == 200 || head.statusCode == 206);
    check(*skip == 0 || *skip == asked);
    check(asked <= fileSize || head.hasRange);
    if (head.statusCode == 206) check(head.hasRange && *skip == 0 && head.rangeFirst == asked);
    check(head.coding != qv::http::ResponseHead::Coding::Unknown);
    if (head.hasRange) {
      check(head.rangeFirst == (*skip == 0 ? asked : 0));
      check(!head.rangeTotal || *head.rangeTotal == fileSize);
    } else if (head.coding == qv::http::ResponseHead::Coding::Chunked) {
      check(head.statusCode == 200 && *skip == asked);
    } else {
      check(head.contentLength == (*skip == 0 ? fileSize - std::uint64_t{asked} : fileSize));
    }
  }

  // The body after the head, decoded as chunks: never more bytes than came,
  // and the same whether it comes at once or cut in two anywhere.
  if (head.complete) {
    const auto* body = reinterpret_cast<const std::uint8_t*>(answer.data()) + head.length;
    const std::size_t bodySize = answer.size() - head.length;
    const std::size_t cut = asked % (bodySize + 1);
    qv::http::ChunkedDecoder once;
    qv::http::ChunkedDecoder twice;
    std::string onceOut;
    std::string twiceOut;
    const auto state = once.feed(body, bodySize, onceOut);
    twice.feed(body, cut, twiceOut);
    check(twice.feed(body + cut, bodySize - cut, twiceOut) == state);
    check(onceOut == twiceOut && onceOut.size() <= bodySize);
  }

  if (const auto local = qv::http::localFileName(name)) {
    check(!local->empty() && *local != "." && *local != "..");
    for (const char c : *local) {
      check(c != '/' && c != '\\' && static_cast<unsigned char>(c) >= 0x20);
    }
  }

  const std::string request = qv::http::downloadRequest(7, name, 12345);
  const std::size_t lineEnd = request.find("\r\n");
  check(request.compare(0, 11, "GET /get/7/") == 0);
  check(request.compare(lineEnd - 9, 9, " HTTP/1.0") == 0);
  // The server's reading of the request gives the stored name back exactly.
  const qv::http::HttpRequest parsed = qv::http::parseRequest(request);
  if (name.find('/') == std::string::npos && !name.empty() &&
      name.find(" HTTP") == std::string::npos) {
    check(parsed.name.has_value());
    std::string decoded = *parsed.name;
    qv::http::decodeUrl(decoded);
    check(decoded == name);
    check(parsed.range == (qv::http::ByteRange{12345, std::nullopt}));
  }
  return 0;
}
