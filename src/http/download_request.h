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
// `resumePoint` on, then the blank line.
std::string downloadRequest(std::uint32_t index, std::string_view name, std::uint64_t resumePoint);

// "GET /uri-res/N2R?urn:sha1:<base32> HTTP/1.0", the User-Agent and the
// Range from `resumePoint` on, then the blank line.
std::string downloadRequestByUrn(const platform::Sha1Digest& sha1, std::uint64_t resumePoint);

// A server answering a request by urn with this status code does not serve
// files by urn, or not this one: the request by index and name may still work.
bool refusesUrn(int statusCode);

// The name a download is saved under inside the download folder: "/" and
// "\" and bytes below 0x20 replaced by "_". Nothing for an empty name, "."
// and "..": those are refused.
std::optional<std::string> localFileName(std::string_view name);

struct ResponseHead {
  // The head has ended ("\r\n\r\n" seen); the body begins at `length`.
  bool complete = false;
  std::size_t length = 0;
  // The status line is a success ("HTTP 20", "HTTP/1.0 20" or "HTTP/1.1 20").
  bool success = false;
  // The status line's three-digit code (404: the file is not there) once it
  // has arrived whole, also before the head has ended; 0 until then or when
  // the line has none. Only the status line says it: a "404" anywhere else in
  // the head is no answer.
  int statusCode = 0;
  // The file offset the body starts at: the first number of a Content-Range
  // ("bytes A-B/C" or "bytes=A-B/C", any case); 0 for a "200" without one;
  // nothing for any other answer without one (taken as starting where asked).
  std::optional<std::uint64_t> bodyStart;
};

// Reads the head at the start of `bytes` (everything received so far).
ResponseHead readResponseHead(std::string_view bytes);

}  // namespace qv::http
