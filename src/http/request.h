// The HTTP side of the Gnutella port: reading a GET request, the heads and
// pages the upload path answers with, and the URL and HTML encodings its
// status page needs. Pure functions; the servent does the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha1.h"

namespace qv::http {

// At most this many characters of the User-Agent's first token are kept.
inline constexpr std::size_t kUserAgentLimit = 127;
// The status page echoes at most this many characters of the resource.
inline constexpr std::size_t kResourceEchoLimit = 256;

struct HttpRequest {
  // The first line from its fifth character ("GET " skipped) up to the first
  // " HTTP", or to the line's end (a trailing CR dropped) when it has none.
  std::string resource;
  // The resource begins with "/get/": a shared file is asked for.
  bool forFile = false;
  // The resource begins with "/uri-res/N2R?": a shared file is asked for by
  // the urn that follows (URL-decoded); `urn` is its hash when the rest
  // is a sha1 urn (see library::parseSha1Urn), absent otherwise.
  bool forUrn = false;
  std::optional<platform::Sha1Digest> urn;
  // The "/"-separated fields after "get" (empty fields skipped); absent when
  // the resource has fewer.
  std::optional<std::string> indexText;
  std::optional<std::string> name;
  // For a file (either form): from the last "Range: bytes=N-" line; 0 without one. A number too
  // large for 32 bits reads as the largest one.
  std::uint32_t rangeStart = 0;
  // The first token after "User-Agent:", cut to kUserAgentLimit; empty without.
  std::string userAgent;
};

// The request's head has ended: `text` holds an empty line (after the
// request line and any header lines; LF or CR LF line ends).
bool requestComplete(std::string_view text);

// `text` is everything received so far; it begins with "GET" (anything
// shorter than the request line is read as an empty resource).
HttpRequest parseRequest(std::string_view text);

// In place, left to right: "+" becomes a blank, "%" and two hex digits the
// byte they name (never decoded again), anything else stays.
void decodeUrl(std::string& text);

// The value of the leading decimal digits (0 when there are none; the
// largest value when they go past 32 bits, so that they name no file).
std::uint32_t leadingIndex(std::string_view text);

// A requester whose User-Agent contains "Mozilla" is a web browser.
bool isBrowser(std::string_view userAgent);

// The response head for a file of `fileSize` bytes served from `rangeStart`.
// Gnutella peers get the classic heads, whose Content-length is the whole
// file's size. Browsers asking for a range get a head that HTTP clients can
// resume with: "206" with the length that follows and a standard
// Content-Range, or "416" when the range starts at or past the end.
std::string responseHead(std::uint32_t rangeStart, std::uint32_t fileSize, bool browser);

// The complete answer to a request that cannot be served.
std::string notFoundPage();

// `name` as a URL path segment: every byte outside A-Z a-z 0-9 - . _ ~ as
// %XX, so that decodeUrl gives `name` back and the text is safe inside a
// quoted HTML attribute.
std::string encodeUrlSegment(std::string_view name);

// Appends `text` with & < > " ' written as HTML character references.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace qv::http
