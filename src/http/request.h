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

// The bytes a "Range: bytes=first-last" line asks for; `last` is absent for
// "bytes=first-" (to the end of the file). Numbers too large for 32 bits read
// as the largest one.
struct ByteRange {
  std::uint32_t first = 0;
  std::optional<std::uint32_t> last;
  bool operator==(const ByteRange&) const = default;
};

struct HttpRequest {
  // The method (the first line up to its first blank) is HEAD: the answer is
  // the head alone.
  bool head = false;
  // The method is neither GET nor HEAD (POST, OPTIONS, a push's GIV, ...):
  // nothing is served, the answer is methodNotAllowed(); of the fields below
  // only the resource and what it names (forFile, forUrn) are read.
  bool otherMethod = false;
  // The first line from the character after the method and its blank ("GET "
  // or "HEAD ") up to the first " HTTP", or to the line's end (a trailing CR
  // dropped) when it has none.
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
  // For a file (either form): the last Range line that names one range
  // ("Range: bytes=a-b" or "bytes=a-"; header name and unit in any case,
  // blanks around the numbers allowed). A line with anything else (a suffix
  // range "-500", several ranges, an end before its start, garbage) leaves
  // the range of an earlier line, or none: the file is then served whole.
  std::optional<ByteRange> range;
  // The first token after "User-Agent:", cut to kUserAgentLimit; empty without.
  std::string userAgent;
};

// The request's head has ended: `text` holds an empty line (after the
// request line and any header lines; LF or CR LF line ends).
bool requestComplete(std::string_view text);

// `text` is everything received so far, from its request line on (anything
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

// The answer to a request for a file of `fileSize` bytes: its head, and the
// file's bytes [first, end) that follow it.
//  - No range: the whole file, with the head each requester has always had
//    (Gnutella peers the classic "HTTP 200 OK", browsers "HTTP/1.0 200 OK";
//    Content-length the file's size).
//  - A range that starts inside the file: "206 Partial Content" with
//    "Content-Range: bytes first-last/size" and the Content-Length of exactly
//    those bytes; a last byte past the file is cut to the file's last byte.
//  - A range that starts at or past the end: "416 Range Not Satisfiable" and
//    no bytes; `end` is then the file's size, so that `first` is at `end`
//    only for a range starting exactly at the end (a requester that has the
//    whole file already) and past it otherwise.
struct FileAnswer {
  std::string head;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};
FileAnswer fileAnswer(const std::optional<ByteRange>& range, std::uint32_t fileSize, bool browser);

// `head` (a whole head, ending in its empty line) with `lines` (whole header
// lines, each ending in CR LF) added after its last header line; `head`
// unchanged when it does not end in CR LF CR LF.
std::string withHeaderLines(std::string_view head, std::string_view lines);

// The head of an answer that has one (everything up to and including the
// blank line that ends it); `answer` whole when it has none.
std::string_view headOf(std::string_view answer);

// The complete answer to a request that cannot be served.
std::string notFoundPage();

// The complete answer to a request whose method is neither GET nor HEAD:
// "405 Method Not Allowed", naming the two in an Allow line, no body.
std::string methodNotAllowed();

// The complete answer to a request that finds no room (its address holds
// its share of the uploads, or every transfer record is taken): "503 Service
// Unavailable", to be asked again in a minute (Retry-After), no body.
std::string serviceUnavailable();

// `name` as a URL path segment: every byte outside A-Z a-z 0-9 - . _ ~ as
// %XX, so that decodeUrl gives `name` back and the text is safe inside a
// quoted HTML attribute.
std::string encodeUrlSegment(std::string_view name);

// Appends `text` with & < > " ' written as HTML character references.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace qv::http
