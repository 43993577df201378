// The download side of HTTP as pure functions: the request a download
// sends, the local name a file from the network may take, and what the
// head of a server's answer says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha1.h"

namespace qv::http {

// A response head longer than this is not waited for: the download fails.
inline constexpr std::size_t kResponseHeadLimit = 8192;

// The name as it goes into the request line: as stored, blanks included
// (the form servents expect), except that "%", "+", bytes below 0x20 and
// 0x7F are percent-encoded ("%XX", capitals). A server decoding the resource
// as ours does ("+" a blank, "%XX" a byte) gets the stored name back, and no
// name can end the line or add one. Strict web servers refuse a raw blank
// in a request line: names with blanks are for servents.
std::string encodeRequestName(std::string_view name);

// "GET /get/<index>/<name> HTTP/1.0", the User-Agent and the Range from
// `resumePoint` on ("bytes=N-"), or from it to byte `last` ("bytes=N-L"),
// then the blank line.
std::string downloadRequest(std::uint32_t index, std::string_view name, std::uint64_t resumePoint,
                            std::optional<std::uint64_t> last = std::nullopt);

// "GET /uri-res/N2R?urn:sha1:<base32> HTTP/1.0", the User-Agent and the
// Range as above, then the blank line.
std::string downloadRequestByUrn(const platform::Sha1Digest& sha1, std::uint64_t resumePoint,
                                 std::optional<std::uint64_t> last = std::nullopt);

// A server answering a request by urn with this status code does not serve
// files by urn, or not this one: the request by index and name may still
// work. (So may one whose success cannot be placed in the file: see bodySkip.)
bool refusesUrn(int statusCode);

// The name a download is saved under inside the download folder: "/" and
// "\" and bytes below 0x20 replaced by "_". Nothing for an empty name, "."
// and "..": those are refused.
std::optional<std::string> localFileName(std::string_view name);

struct ResponseHead {
  // The head has ended ("\r\n\r\n" seen); the body begins at `length`.
  bool complete = false;
  std::size_t length = 0;
  // The status line is a success this client takes: 200 or 206 (any other
  // 2xx, a 204 with a body say, brings no file).
  bool success = false;
  // The status line's three-digit code (404: the file is not there) once it
  // has arrived whole, also before the head has ended; 0 until then or when
  // the line has none. Only the status line says it: a "404" anywhere else in
  // the head is no answer.
  int statusCode = 0;
  // The first Content-Range line ("bytes A-B/C" or "bytes=A-B/C", any case):
  // `rangeFirst` is A, or nothing when the line is there but A cannot be
  // read (a range that cannot be placed); `rangeLast` is B when it can be
  // read; `rangeTotal` is C when it is a number.
  bool hasRange = false;
  std::optional<std::uint64_t> rangeFirst;
  std::optional<std::uint64_t> rangeLast;
  std::optional<std::uint64_t> rangeTotal;
  // The Content-Length; nothing without one, or when it is no number or
  // several lines disagree.
  std::optional<std::uint64_t> contentLength;
  // The Transfer-Encoding: none (the body as it comes), "chunked" (any case;
  // see ChunkedDecoder), or anything else, which this client cannot decode
  // (another coding, several of them, several lines).
  enum class Coding { Identity, Chunked, Unknown };
  Coding coding = Coding::Identity;
};

// Reads the head at the start of `bytes` (everything received so far).
ResponseHead readResponseHead(std::string_view bytes);

// A successful answer's body, placed in a remote file of `fileSize` bytes of
// which we asked for the bytes from `asked` on: how many of its first bytes
// the local file (holding `asked` bytes) already has and must skip. Nothing
// when the head does not say that the body is this file from `asked` or
// from 0 (the body must not be written then: the local file stays a prefix
// of the remote one).
//  - With a Content-Range (a 206, or the classic ranged "200" head), the
//    body starts at its first byte: `asked` (skip nothing) or, for a 200
//    only, 0 (the whole file again: skip `asked`). Its total, when given,
//    must be `fileSize`.
//  - A 206 without one cannot be placed.
//  - A 200 without one is placed by its Content-Length: `fileSize` is the
//    whole file from 0 (skip `asked`), `fileSize - asked` the rest from
//    `asked` (skip nothing); any other length, or none, cannot be placed.
//    A chunked 200 has no length to go by (a Content-Length beside the
//    coding says nothing): it is the whole file from 0 (skip `asked`), and
//    ends short of `fileSize` as an error (the decoded bytes are placed).
//  - A body in a coding this client cannot decode cannot be placed, nor
//    can an answer of any other code.
std::optional<std::uint64_t> bodySkip(const ResponseHead& head, std::uint64_t asked,
                                      std::uint64_t fileSize);

}  // namespace qv::http
