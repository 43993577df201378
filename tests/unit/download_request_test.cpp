/*
 * Checks the HTTP download helpers through table-driven tests. readResponseHead turns a response
 * head into its status, transfer coding, Content-Range and Content-Length fields. bodySkip uses
 * such a head to decide where the body goes in a partly held file. downloadRequest and
 * downloadRequestByUrn build GET requests that end in a Range line. Each table row is tagged with
 * SCOPED_TRACE so a failure names its case, and every head gets a blank line before it is parsed
 * so that `complete` holds.
 */
#include "http/download_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qv::http {
namespace {

// Where a successful answer's body goes in a 5000-byte file of which we hold
// `asked` bytes: how much of it to skip, or nothing (not written at all).
TEST(BodySkipTest, TheHeadPlacesTheBodyOrNothingIsWritten) {
  // The size of the file on disk, passed to bodySkip. Every range total and length in the cases is
  // judged against it: a 200 with Content-Length 2000 while 3000 bytes are held matches 5000 -
  // 3000, so nothing is skipped.
  constexpr std::uint64_t kSize = 5000;
  // `skip` is the expected bodySkip result. It is 3000 when a 200 resends the whole file from byte
  // 0 and 3000 bytes are already held, 0 when the body starts exactly at `asked`, and nullopt when
  // the body must not be written at all.
  struct Case {
    const char* label;
    std::string head;  // without the blank line that ends it
    // The bytes already held, which is also the offset the request asked from.
    std::uint64_t asked;
    std::optional<std::uint64_t> skip;
  };
  using std::nullopt;
  // A 206 must start at `asked` and name a total equal to kSize, though "*" is accepted. A 200
  // passes only with a range from 0, with a length equal to the whole size (skip = asked) or the
  // remainder (skip 0), or when chunked. Under chunked coding the Content-Length is ignored:
  // "chunked 200 with a length of the remainder" still skips 3000.
  const Case cases[] = {
      {"206 from where asked",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3000-4999/5000", 3000, 0},
      {"206 of a chunk", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3000-3999/5000",
       3000, 0},
      {"206 from elsewhere", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2000-4999/5000",
       3000, nullopt},
      {"206 from 0 though asked from 3000",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4999/5000", 3000, nullopt},
      {"206 of another file's size",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3000-4999/6000", 3000, nullopt},
      {"206 of an unknown total",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3000-4999/*", 3000, 0},
      {"206 with an unreadable range",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */5000", 3000, nullopt},
      {"206 with a range of another unit",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: items 3000-4999/5000", 3000, nullopt},
      {"206 without a range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000", 3000,
       nullopt},
      {"the classic ranged head",
       "HTTP 200 OK\r\nContent-length: 5000\r\nContent-range: bytes=3000-4999/5000", 3000, 0},
      {"200 with a range from 0: the whole file again",
       "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-4999/5000", 3000, 3000},
      {"200 with a range from elsewhere", "HTTP/1.1 200 OK\r\nContent-Range: bytes 1000-4999/5000",
       3000, nullopt},
      {"200 of the whole size", "HTTP/1.0 200 OK\r\nContent-Length: 5000", 3000, 3000},
      {"200 of the whole size, nothing held", "HTTP 200 OK\r\nContent-length: 5000", 0, 0},
      {"200 of the remainder's size", "HTTP/1.0 200 OK\r\nContent-Length: 2000", 3000, 0},
      {"200 of the remainder's size, blanks around it", "HTTP/1.0 200 OK\r\ncontent-length:  2000 ",
       3000, 0},
      {"200 of another length", "HTTP/1.0 200 OK\r\nContent-Length: 7000", 3000, nullopt},
      {"200 of another length, nothing held", "HTTP/1.0 200 OK\r\nContent-Length: 1234", 0,
       nullopt},
      {"200 without a length", "HTTP/1.0 200 OK\r\nContent-Type: text/html", 3000, nullopt},
      {"200 whose length is no number", "HTTP/1.0 200 OK\r\nContent-Length: 2000x", 3000, nullopt},
      {"200 whose lengths disagree",
       "HTTP/1.0 200 OK\r\nContent-Length: 2000\r\nContent-Length: 5000", 3000, nullopt},
      {"200 whose lengths agree", "HTTP/1.0 200 OK\r\nContent-Length: 2000\r\nContent-Length: 2000",
       3000, 0},
      {"200 when more is held than the file has", "HTTP/1.0 200 OK\r\nContent-Length: 5000", 6000,
       nullopt},
      {"another success", "HTTP/1.1 203 Non-Authoritative\r\nContent-Length: 5000", 0, nullopt},
      {"204 with a body", "HTTP/1.1 204 No Content\r\nContent-Length: 5000", 0, nullopt},
      {"chunked 200: the whole file from 0", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", 3000,
       3000},
      {"chunked 200, nothing held", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked", 0, 0},
      {"chunked 200 with a length of the remainder",
       "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nTransfer-Encoding: chunked", 3000, 3000},
      {"chunked 206 from where asked",
       "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
       "Content-Range: bytes 3000-4999/5000",
       3000, 0},
      {"chunked 206 without a range", "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked",
       3000, nullopt},
      {"a coding that cannot be decoded",
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nTransfer-Encoding: gzip, chunked", 0, nullopt},
      {"identity", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nTransfer-Encoding: identity", 0, 0},
      {"a refusal", "HTTP/1.1 404 Not Found\r\nContent-Length: 5000", 0, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A body follows the blank line, so the parser has to stop at the end of the head rather than
    // the end of the buffer.
    const ResponseHead head = readResponseHead(c.head + "\r\n\r\nbody");
    ASSERT_TRUE(head.complete);
    // Comparing optionals tells 0 apart from nullopt, so "write from the start" and "do not write"
    // stay distinct.
    EXPECT_EQ(bodySkip(head, c.asked, kSize), c.skip);
  }
}

// Only 200 and 206 bring a file; a 2xx status line of any other code, or a
// line that is not HTTP's, is no success.
TEST(ReadResponseHeadTest, SuccessAndCoding) {
  using Coding = ResponseHead::Coding;
  // The expected success flag and transfer coding for one status line plus headers.
  struct Case {
    std::string head;
    bool success;
    Coding coding;
  };
  // Only 200 and 206 count as success: 201, 204, a four-digit code and a non-HTTP protocol word
  // all fail. The Transfer-Encoding value is trimmed and matched without regard to case. A list
  // with more than "chunked", a near miss such as "chunkedx", or a repeated header all give
  // Unknown.
  const Case cases[] = {
      {"HTTP 200 OK\r\n", true, Coding::Identity},
      {"HTTP/1.0 200 OK\r\n", true, Coding::Identity},
      {"HTTP/1.1 206 Partial Content\r\n", true, Coding::Identity},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n", false, Coding::Identity},
      {"HTTP/1.1 201 Created\r\n", false, Coding::Identity},
      {"HTTP/1.1 2000 OK\r\n", false, Coding::Identity},
      {"ICY 200 OK\r\n", false, Coding::Identity},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", true, Coding::Chunked},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:CHUNKED \r\n", true, Coding::Chunked},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n", true, Coding::Identity},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n", true, Coding::Unknown},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n", true, Coding::Unknown},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n", true, Coding::Unknown},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true,
       Coding::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // Only the blank line is added here, so the head ends exactly at the end of the input.
    const ResponseHead head = readResponseHead(c.head + "\r\n");
    ASSERT_TRUE(head.complete);
    EXPECT_EQ(head.success, c.success);
    EXPECT_EQ(head.coding, c.coding);
  }
}

// Checks which Content-Range parts and Content-Length are read, under a fixed 206 status line.
TEST(ReadResponseHeadTest, RangeAndLengthFields) {
  struct Case {
    std::string lines;
    bool hasRange;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> length;
  };
  using std::nullopt;
  // Header names match without regard to case, and both "bytes " and "bytes=" are accepted. A "*"
  // or unreadable part leaves only that part empty while hasRange stays true. Content-Length must
  // be an unsigned number that fits in 64 bits, so 99999999999999999999999 is rejected. Repeats
  // that do not all agree (1, 2, 1) give no length.
  const Case cases[] = {
      {"", false, nullopt, nullopt, nullopt, nullopt},
      {"Content-Range: bytes 10-19/100\r\n", true, 10, 19, 100, nullopt},
      {"CONTENT-RANGE: Bytes=10-19/100\r\n", true, 10, 19, 100, nullopt},
      {"Content-Range: bytes */100\r\n", true, nullopt, nullopt, 100, nullopt},
      {"Content-Range: bytes 10-19/*\r\n", true, 10, 19, nullopt, nullopt},
      {"Content-Range: bytes 10-19/1x0\r\n", true, 10, 19, nullopt, nullopt},
      {"Content-Range: bytes 10-/100\r\n", true, 10, nullopt, 100, nullopt},
      // Only the first range line counts.
      {"Content-Range: bytes 10-19/100\r\nContent-Range: bytes 0-99/100\r\n", true, 10, 19, 100,
       nullopt},
      {"Content-Length: 42\r\n", false, nullopt, nullopt, nullopt, 42},
      {"Content-Length:42\r\n", false, nullopt, nullopt, nullopt, 42},
      {"Content-Length: \r\n", false, nullopt, nullopt, nullopt, nullopt},
      {"Content-Length: -1\r\n", false, nullopt, nullopt, nullopt, nullopt},
      {"Content-Length: 99999999999999999999999\r\n", false, nullopt, nullopt, nullopt, nullopt},
      {"Content-Length: 1\r\nContent-Length: 2\r\nContent-Length: 1\r\n", false, nullopt, nullopt,
       nullopt, nullopt},
      {"X-Content-Length: 42\r\n", false, nullopt, nullopt, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // The status line is the same for every case, so only the header lines differ and statusCode
    // is always 206.
    const ResponseHead head = readResponseHead("HTTP/1.1 206 Partial\r\n" + c.lines + "\r\n");
    ASSERT_TRUE(head.complete);
    EXPECT_EQ(head.statusCode, 206);
    EXPECT_EQ(head.hasRange, c.hasRange);
    EXPECT_EQ(head.rangeFirst, c.first);
    EXPECT_EQ(head.rangeLast, c.last);
    EXPECT_EQ(head.rangeTotal, c.total);
    EXPECT_EQ(head.contentLength, c.length);
  }
}

// A range to the end of the file is open ("a-"); one short of it names its last byte.
TEST(DownloadRequestTest, TheRangeNamesItsLastByteOnlyWhenItStopsShort) {
  // The digest is value-initialized, and only the request's Range suffix is checked, so the result
  // does not depend on its value.
  const platform::Sha1Digest sha1{};
  // Without a last byte the range is left open ("3000-"). With one, both ends are inclusive, so
  // 0-524287 asks for 524288 bytes.
  EXPECT_TRUE(downloadRequest(7, "a b.mp3", 3000).ends_with("\r\nRange: bytes=3000-\r\n\r\n"));
  EXPECT_TRUE(
      downloadRequest(7, "a b.mp3", 3000, 4999).ends_with("\r\nRange: bytes=3000-4999\r\n\r\n"));
  EXPECT_TRUE(downloadRequestByUrn(sha1, 0, 524287).ends_with("\r\nRange: bytes=0-524287\r\n\r\n"));
  // The file index and name go into the path as given, with the space unescaped, on an HTTP/1.0
  // request line.
  EXPECT_TRUE(
      downloadRequest(7, "a b.mp3", 3000, 4999).starts_with("GET /get/7/a b.mp3 HTTP/1.0\r\n"));
}

}  // namespace
}  // namespace qv::http
