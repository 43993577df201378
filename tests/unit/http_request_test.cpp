/*
 * Tests the text handling of the file-serving HTTP side through tables of inputs and expected
 * results. parseRequest turns raw received bytes into an HttpRequest holding the method flags, the
 * resource, an index and name or a sha1 urn, the Range and the User-Agent. decodeUrl,
 * encodeUrlSegment and leadingIndex handle path pieces, while fileAnswer, headOf, withHeaderLines,
 * notFoundPage, methodNotAllowed and appendHtmlEscaped build answer text. Heads are compared byte
 * for byte, so any change to a status line or to header spelling or order must also be made here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "http/request.h"

namespace qv::http {
namespace {

// Largest 32-bit value. Numbers too large for 32 bits in a Range, an index or a file size are
// expected to read as this value rather than wrap, so 4294967296 gives kMax, not 0.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Ranges in failure messages.
void PrintTo(const ByteRange& range, std::ostream* out) {
  *out << range.first << "-";
  // Lives in qv::http itself, outside the unnamed namespace, so argument-dependent lookup finds it
  // for ByteRange. An open range prints as "100-" with nothing after the dash.
  if (range.last) *out << *range.last;
}

namespace {

// Shows control bytes in failure messages.
std::string printable(const std::string& text) {
  std::string out;
  // Only CR, LF and NUL are rewritten, each as a two-character escape; every other byte, a
  // backslash included, is copied as it is.
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(ParseRequestTest, ResourceAndFields) {
  struct Case {
    std::string text;
    std::string resource;
    bool forFile;
    std::optional<std::string> index;
    std::optional<std::string> name;
  };
  using std::nullopt;
  // The resource runs from the method's blank to the first " HTTP", or else to the end of the
  // first line with one trailing CR dropped. A file request needs the exact prefix "/get/". After
  // it, slash runs are skipped, the first segment is the index and the next one, up to a slash, is
  // the name, kept undecoded. So "/get//12///b%20c.mp3" gives "12" and "b%20c.mp3", and
  // "/get/12/a/b.mp3" gives the name "a".
  const Case cases[] = {
      {"GET /get/12/song.mp3 HTTP/1.0\r\n\r\n", "/get/12/song.mp3", true, "12", "song.mp3"},
      {"GET /get/12/my song.mp3 HTTP/1.0\r\n", "/get/12/my song.mp3", true, "12", "my song.mp3"},
      {"GET /get//12///b%20c.mp3 HTTP/1.0\r\n", "/get//12///b%20c.mp3", true, "12", "b%20c.mp3"},
      {"GET //get/12/a.mp3 HTTP/1.0\r\n", "//get/12/a.mp3", false, nullopt, nullopt},
      {"GET /get/12/a/b.mp3 HTTP/1.0\r\n", "/get/12/a/b.mp3", true, "12", "a"},
      {"GET /get/12 HTTP/1.0\r\n", "/get/12", true, "12", nullopt},
      {"GET /get/12/ HTTP/1.0\r\n", "/get/12/", true, "12", nullopt},
      {"GET /get/ HTTP/1.0\r\n", "/get/", true, nullopt, nullopt},
      // Only the first " HTTP" ends the resource.
      {"GET /get/1/a HTTP b.mp3 HTTP/1.0\r\n", "/get/1/a", true, "1", "a"},
      // No " HTTP": the whole first line, its CR dropped.
      {"GET /get/3/x.mp3\r\nUser-Agent: y\r\n", "/get/3/x.mp3", true, "3", "x.mp3"},
      {"GET /get/3/x.mp3", "/get/3/x.mp3", true, "3", "x.mp3"},
      {"GET /some page\r\n\r\n", "/some page", false, nullopt, nullopt},
      {"GET /a\r\r\n", "/a\r", false, nullopt, nullopt},
      // The text ends at a zero byte, as the receive buffer hands it over.
      {std::string("GET /get/1/a.mp3\0b HTTP/1.0\r\n", 30), "/get/1/a.mp3", true, "1", "a.mp3"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "/", false, nullopt, nullopt},
      {"GET /<script> HTTP/1.0\r\n", "/<script>", false, nullopt, nullopt},
      {"GET /GET/1/a.mp3 HTTP/1.0\r\n", "/GET/1/a.mp3", false, nullopt, nullopt},
      {"GET /get HTTP/1.0\r\n", "/get", false, nullopt, nullopt},
      {"GET  HTTP/1.0\r\n", "", false, nullopt, nullopt},
      {"GET /", "/", false, nullopt, nullopt},
      {"GET ", "", false, nullopt, nullopt},
      {"GE", "", false, nullopt, nullopt},
      {"", "", false, nullopt, nullopt},
  };
  // forFile depends on the prefix alone: "/get/" is a file request with both index and name empty.
  for (const Case& c : cases) {
    const HttpRequest r = parseRequest(c.text);
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(r.resource, c.resource);
    EXPECT_EQ(r.forFile, c.forFile);
    EXPECT_EQ(r.indexText, c.index);
    EXPECT_EQ(r.name, c.name);
  }
}

// The prefix "/uri-res/N2R?" is matched case-sensitively and alone sets forUrn, so "n2r" does not.
// The "urn:sha1:" part is read in any case and may be percent-encoded, and the digest may be in
// either letter case. A short digest or another hash name keeps forUrn set but leaves urn empty.
TEST(ParseRequestTest, ContentUrnResource) {
  const platform::Sha1Digest abc = platform::sha1Of("abc");
  const struct {
    std::string text;
    bool forUrn;
    std::optional<platform::Sha1Digest> urn;
  } cases[] = {
      {"GET /uri-res/N2R?urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5 HTTP/1.1\r\n\r\n", true, abc},
      {"GET /uri-res/N2R?URN:SHA1:vgmt4nsha2awvor6evyxqugcnsonbwe5 HTTP/1.0\r\n", true, abc},
      {"GET /uri-res/N2R?urn%3Asha1%3AVGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5 HTTP/1.0\r\n", true, abc},
      {"GET /uri-res/N2R?urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE HTTP/1.0\r\n", true,
       std::nullopt},
      {"GET /uri-res/N2R?urn:md5:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5 HTTP/1.0\r\n", true,
       std::nullopt},
      {"GET /uri-res/N2R? HTTP/1.0\r\n", true, std::nullopt},
      {"GET /uri-res/N2R HTTP/1.0\r\n", false, std::nullopt},
      {"GET /uri-res/n2r?urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5 HTTP/1.0\r\n", false,
       std::nullopt},
      {"GET /get/1/urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5 HTTP/1.0\r\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.text));
    const HttpRequest r = parseRequest(c.text);
    EXPECT_EQ(r.forUrn, c.forUrn);
    EXPECT_EQ(r.urn, c.urn);
    // A urn request is never also read as an index-and-name request.
    if (r.forUrn) {
      EXPECT_FALSE(r.forFile);
      EXPECT_FALSE(r.indexText);
    }
  }
  // The heads of a request by urn count as those of one by index and name.
  const HttpRequest ranged = parseRequest(
      "GET /uri-res/N2R?urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5 HTTP/1.0\r\nRange: "
      "bytes=100-\r\nUser-Agent: Gnutella/0.6\r\n\r\n");
  // The open range comes back with no end, just as it does for a /get/ request.
  EXPECT_EQ(ranged.range, (ByteRange{100, std::nullopt}));
  EXPECT_EQ(ranged.userAgent, "Gnutella/0.6");
}

TEST(ParseRequestTest, Range) {
  struct Case {
    std::string headers;
    std::optional<ByteRange> range;
  };
  using std::nullopt;
  // Each Range line holding exactly one well-formed "bytes=first-[last]" replaces the one before
  // it, so the last valid line wins. A malformed line (suffix form, list, reversed bounds,
  // trailing text or another unit) is skipped and does not clear an earlier range. Blanks around
  // "=" and "-" are accepted, and last equal to first names one byte.
  const Case cases[] = {
      {"", nullopt},
      {"Range: bytes=1000-\r\n", ByteRange{1000, nullopt}},
      {"Range: bytes=1000-1999\r\n", ByteRange{1000, 1999}},
      {"Range: bytes=0-1048575\r\n", ByteRange{0, 1048575}},
      {"Range: bytes=0-0\r\n", ByteRange{0, 0}},
      {"Range: bytes=7-7\r\n", ByteRange{7, 7}},
      {"Range: bytes=0-\r\n", ByteRange{0, nullopt}},
      {"Range: bytes=1000-", ByteRange{1000, nullopt}},  // last line, no line end
      {"Range: bytes=1000-1999", ByteRange{1000, 1999}},
      {"Range: bytes = 10 - 20 \r\n", ByteRange{10, 20}},
      {"Range:bytes=10-20\r\n", ByteRange{10, 20}},
      // Header names and the unit are read in any case.
      {"range: bytes=100-\r\n", ByteRange{100, nullopt}},
      {"RANGE: Bytes=100-200\r\n", ByteRange{100, 200}},
      {"Range: bytes=100-\r\nRange: bytes=200-300\r\n", ByteRange{200, 300}},
      {"Range: bytes=200-300\r\nRange: bytes=100-\r\n", ByteRange{100, nullopt}},
      // A line that names no single range sets nothing: the earlier one stands.
      {"Range: bytes=abc\r\n", nullopt},
      {"Range: bytes=-500\r\n", nullopt},
      {"Range: bytes=\r\n", nullopt},
      {"Range: bytes=500\r\n", nullopt},
      {"Range: bytes=500-100\r\n", nullopt},
      {"Range: bytes=0-10,20-30\r\n", nullopt},
      {"Range: bytes=10-20x\r\n", nullopt},
      {"Range: items=10-20\r\n", nullopt},
      {"Range: bytes=100-\r\nRange: bytes=-500\r\n", ByteRange{100, nullopt}},
      {"Range: bytes=100-\r\nRange: bytes=abc\r\n", ByteRange{100, nullopt}},
      {"Range: bytes=100-200\r\nRange: bytes=9-1\r\n", ByteRange{100, 200}},
      {"X-Range: bytes=100-\r\n", nullopt},
      // Past 32 bits a number reads as the largest one.
      {"Range: bytes=4294967295-\r\n", ByteRange{kMax, nullopt}},
      {"Range: bytes=4294967296-\r\n", ByteRange{kMax, nullopt}},
      {"Range: bytes=99999999999999999999999999999999-\r\n", ByteRange{kMax, nullopt}},
      {"Range: bytes=5-99999999999999999999\r\n", ByteRange{5, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.headers));
    // Every case runs under both GET and HEAD, after a fixed /get/ request line, with a blank line
    // appended to close the header block.
    for (const char* method : {"GET", "HEAD"}) {
      const std::string text =
          std::string(method) + " /get/1/a.mp3 HTTP/1.0\r\n" + c.headers + "\r\n";
      EXPECT_EQ(parseRequest(text).range, c.range) << method;
    }
  }
  // Only a request for a file reads its range.
  EXPECT_EQ(parseRequest("GET / HTTP/1.0\r\nRange: bytes=1-2\r\n\r\n").range, nullopt);
}

// Only the exact word "HEAD" followed by a blank sets head. The resource, index and name are then
// read as for GET, and with no " HTTP" the rest of the text becomes the resource.
TEST(ParseRequestTest, HeadMethod) {
  struct Case {
    std::string text;
    bool head;
    std::string resource;
    bool forFile;
    bool forUrn;
  };
  const Case cases[] = {
      {"HEAD /get/12/song.mp3 HTTP/1.1\r\n\r\n", true, "/get/12/song.mp3", true, false},
      {"HEAD /uri-res/N2R?urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5 HTTP/1.1\r\n\r\n", true,
       "/uri-res/N2R?urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5", false, true},
      {"HEAD / HTTP/1.1\r\n\r\n", true, "/", false, false},
      {"HEAD /get/1/a.mp3", true, "/get/1/a.mp3", true, false},
      {"HEAD ", true, "", false, false},
      {"GET /get/12/song.mp3 HTTP/1.1\r\n\r\n", false, "/get/12/song.mp3", true, false},
      // A name that starts with HEAD makes no HEAD request.
      {"GET /HEAD HTTP/1.1\r\n\r\n", false, "/HEAD", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.text));
    const HttpRequest r = parseRequest(c.text);
    EXPECT_EQ(r.head, c.head);
    EXPECT_EQ(r.resource, c.resource);
    EXPECT_EQ(r.forFile, c.forFile);
    EXPECT_EQ(r.forUrn, c.forUrn);
  }
  const HttpRequest r = parseRequest("HEAD /get/12/song.mp3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.indexText, "12");
  EXPECT_EQ(r.name, "song.mp3");
}

// Only GET and HEAD are served; any other method (the word before the first
// blank, in any case but theirs) is refused, whatever it names.
TEST(ParseRequestTest, OtherMethodsAreRefused) {
  struct Case {
    std::string text;
    bool head;
    bool other;
    std::string resource;
  };
  // The method is the whole word before the first blank, matched case-sensitively, so "HEADER",
  // "GETS" and "get" are all other methods. Their resource is still extracted, up to " HTTP" or
  // the line end as the GIV line shows, but Range and index stay empty even when present.
  const Case cases[] = {
      {"GET /get/1/a.mp3 HTTP/1.0\r\n\r\n", false, false, "/get/1/a.mp3"},
      {"HEAD /get/1/a.mp3 HTTP/1.0\r\n\r\n", true, false, "/get/1/a.mp3"},
      {"POST /get/1/a.mp3 HTTP/1.1\r\nRange: bytes=1-2\r\n\r\nbody", false, true, "/get/1/a.mp3"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", false, true, "*"},
      {"PUT /x HTTP/1.1\r\n\r\n", false, true, "/x"},
      {"GIV 3:00112233445566778899AABBCCDDEEFF/song.mp3\n\n", false, true,
       "3:00112233445566778899AABBCCDDEEFF/song.mp3"},
      {"HEADER /get/1/a.mp3 HTTP/1.0\r\n\r\n", false, true, "/get/1/a.mp3"},
      {"GETS / HTTP/1.0\r\n\r\n", false, true, "/"},
      {"get / HTTP/1.0\r\n\r\n", false, true, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.text));
    const HttpRequest r = parseRequest(c.text);
    EXPECT_EQ(r.head, c.head);
    EXPECT_EQ(r.otherMethod, c.other);
    EXPECT_EQ(r.resource, c.resource);
    if (c.other) {
      EXPECT_EQ(r.range, std::nullopt);
      EXPECT_EQ(r.indexText, std::nullopt);
    }
  }
  // The refusal is a complete answer: status 405, an Allow line naming the two served methods,
  // zero length and a closed connection.
  EXPECT_EQ(methodNotAllowed(),
            "HTTP/1.1 405 Method Not Allowed\r\nServer: Gnutella Quorvane v0.21 [beta]\r\n"
            "Allow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ParseRequestTest, UserAgentFirstToken) {
  struct Case {
    std::string headers;
    std::string userAgent;
    bool browser;
  };
  // The agent is the first token after "User-Agent:", with leading blanks and tabs skipped, and it
  // is cut to 127 bytes: "Mozilla" plus 200 letters keeps 7 + 120. isBrowser looks
  // case-sensitively for "Mozilla" anywhere in that token. So "xMozillay/1" counts, while
  // "mozilla/5.0" and "Opera Mozilla" do not.
  const Case cases[] = {
      {"", "", false},
      {"User-Agent: Mozilla/4.0 (compatible; MSIE 5.0)\r\n", "Mozilla/4.0", true},
      {"User-Agent:Gnutella\r\n", "Gnutella", false},
      {"User-Agent: \t Quorvane/0.21  other\r\n", "Quorvane/0.21", false},
      {"User-Agent: \r\n", "", false},
      {"User-Agent: xMozillay/1\r\n", "xMozillay/1", true},
      {"User-Agent: mozilla/5.0\r\n", "mozilla/5.0", false},
      {"User-Agent: Opera Mozilla\r\n", "Opera", false},  // only the first token counts
      {"User-Agent: " + std::string(127, 'M') + "\r\n", std::string(127, 'M'), false},
      {"User-Agent: Mozilla" + std::string(200, 'z') + "\r\n", "Mozilla" + std::string(120, 'z'),
       true},
  };
  for (const Case& c : cases) {
    const std::string text = "GET /get/1/a.mp3 HTTP/1.0\r\n" + c.headers + "\r\n";
    const HttpRequest r = parseRequest(text);
    EXPECT_EQ(r.userAgent, c.userAgent) << printable(c.headers);
    EXPECT_EQ(isBrowser(r.userAgent), c.browser) << printable(c.headers);
  }
}

TEST(DecodeUrlTest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // '+' becomes a blank, and "%" with two hex digits in either case becomes that byte; a short or
  // non-hex escape is kept as it is. Decoding is one pass, so a decoded "%" starts nothing:
  // "%2541" gives "%41". In "%%41" the first "%" is followed by "%4", so it is kept, and then
  // "%41" gives "A". "%00" yields a zero byte.
  const Case cases[] = {
      {"", ""},
      {"plain.mp3", "plain.mp3"},
      {"my+song.mp3", "my song.mp3"},
      {"%41", "A"},
      {"%7e%7E", "~~"},
      {"%2B", "+"},  // an encoded plus is not a blank
      {"%2b+", "+ "},
      {"%25", "%"},
      {"%2541", "%41"},  // the decoded "%" starts no new escape
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%", "%"},
      {"song%", "song%"},
      {"%zz", "%zz"},
      {"%4g1", "%4g1"},
      {"%%41", "%A"},
      {"%e9t%C3%A9", "\xe9t\xc3\xa9"},
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    decodeUrl(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(EncodeUrlSegmentTest, DecodesBackAndSurvivesTheRequestLine) {
  // The names hold blanks, "+", "%", bytes above 127, a slash, an embedded " HTTP", a zero byte
  // and line breaks. Each must encode to unreserved characters and escapes only.
  const std::vector<std::string> names = {
      "my song+x.mp3", "100%.mp3",  "a\"<b>#?&.mp3", "\x80\xff\xe9t\xc3\xa9.mp3",
      "%41",           "a/b.mp3",   "x HTTP y.mp3",  std::string("nul\0byte", 8),
      "tab\there\r\n", "~._-AZaz09"};
  for (const std::string& name : names) {
    SCOPED_TRACE(printable(name));
    const std::string segment = encodeUrlSegment(name);
    EXPECT_EQ(segment.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-._~%"),
              std::string::npos)
        << segment;
    std::string decoded = segment;
    decodeUrl(decoded);
    EXPECT_EQ(decoded, name);

    // What a link on the status page leads to: the servent reads the same name.
    const HttpRequest r = parseRequest("GET /get/7/" + segment + " HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r.name.has_value());
    std::string requested = *r.name;
    decodeUrl(requested);
    EXPECT_EQ(requested, name);
  }
  // A blank becomes "%20" and "+" becomes "%2B", because decodeUrl would read a bare "+" as a
  // blank; escapes use upper-case hex.
  EXPECT_EQ(encodeUrlSegment("my song+x.mp3"), "my%20song%2Bx.mp3");
  EXPECT_EQ(encodeUrlSegment("100%.mp3"), "100%25.mp3");
  EXPECT_EQ(encodeUrlSegment("\xe9"), "%E9");
}

TEST(LeadingIndexTest, Cases) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  // Decimal digits are read up to the first other character. No leading digit, as with a blank or
  // "-", gives 0, and any value past 32 bits stays at kMax.
  const Case cases[] = {
      {"12", 12},
      {"12abc", 12},
      {"007", 7},
      {"", 0},
      {"abc", 0},
      {"-3", 0},
      {"4294967295", kMax},
      {"4294967296", kMax},
      {"4294967297", kMax},  // past 32 bits: no file, never a wrap
      {" 5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(leadingIndex(c.text), c.value) << c.text;
}

TEST(FileAnswerTest, EachForm) {
  struct Case {
    std::optional<ByteRange> range;
    std::uint32_t fileSize;
    bool browser;
    std::string head;
    std::uint32_t first;
    std::uint32_t end;
  };
  using std::nullopt;
  const std::string server = "Server: Gnutella Quorvane v0.21 [beta]\r\n";
  const std::string binary = "Content-Type: application/binary\r\n";
  const auto partial = [&](const std::string& length, const std::string& range) {
    return "HTTP/1.1 206 Partial Content\r\n" + server + binary + "Content-Length: " + length +
           "\r\nContent-Range: bytes " + range + "\r\nConnection: close\r\n\r\n";
  };
  const auto unsatisfiable = [&](const std::string& size) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\n" + server + "Content-Range: bytes */" + size +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const Case cases[] = {
      // No range: the whole file, as each requester has always had it.
      {nullopt, 5000, true,
       "HTTP/1.0 200 OK\r\n" + server + binary +
           "Content-length: 5000\r\nConnection: close\r\n\r\n",
       0, 5000},
      {nullopt, 5000, false,
       "HTTP 200 OK\r\n" + server + binary + "Content-length: 5000\r\nConnection: close\r\n\r\n", 0,
       5000},
      {nullopt, 0, false,
       "HTTP 200 OK\r\n" + server + binary + "Content-length: 0\r\nConnection: close\r\n\r\n", 0,
       0},
      {nullopt, kMax, true,
       "HTTP/1.0 200 OK\r\n" + server + binary +
           "Content-length: 4294967295\r\nConnection: close\r\n\r\n",
       0, kMax},
      // A range: exactly its bytes, the same head for every requester.
      {ByteRange{1000, nullopt}, 5000, false, partial("4000", "1000-4999/5000"), 1000, 5000},
      {ByteRange{1000, nullopt}, 5000, true, partial("4000", "1000-4999/5000"), 1000, 5000},
      {ByteRange{0, nullopt}, 5000, false, partial("5000", "0-4999/5000"), 0, 5000},
      {ByteRange{0, 1023}, 5000, false, partial("1024", "0-1023/5000"), 0, 1024},
      {ByteRange{1000, 1999}, 5000, true, partial("1000", "1000-1999/5000"), 1000, 2000},
      {ByteRange{4999, 4999}, 5000, false, partial("1", "4999-4999/5000"), 4999, 5000},
      {ByteRange{0, 0}, 1, false, partial("1", "0-0/1"), 0, 1},
      // An end past the file is cut to its last byte.
      {ByteRange{1000, 4999}, 5000, false, partial("4000", "1000-4999/5000"), 1000, 5000},
      {ByteRange{1000, 5000}, 5000, false, partial("4000", "1000-4999/5000"), 1000, 5000},
      {ByteRange{0, kMax}, 5000, false, partial("5000", "0-4999/5000"), 0, 5000},
      {ByteRange{0, kMax}, kMax, false, partial("4294967295", "0-4294967294/4294967295"), 0, kMax},
      // A start at or past the end: 416 and nothing, for every requester.
      {ByteRange{5000, nullopt}, 5000, false, unsatisfiable("5000"), 5000, 5000},
      {ByteRange{5000, nullopt}, 5000, true, unsatisfiable("5000"), 5000, 5000},
      {ByteRange{6000, 7000}, 5000, false, unsatisfiable("5000"), 6000, 5000},
      {ByteRange{kMax, nullopt}, 5000, true, unsatisfiable("5000"), kMax, 5000},
      {ByteRange{0, nullopt}, 0, false, unsatisfiable("0"), 0, 0},
      {ByteRange{1, nullopt}, 0, true, unsatisfiable("0"), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.range ? std::to_string(c.range->first) + "-" +
                                   (c.range->last ? std::to_string(*c.range->last) : "")
                             : "no range")
                 << " of " << c.fileSize << (c.browser ? " (browser)" : ""));
    // first and end bound the bytes to send as [first, end). For bytes 1000-1999 of 5000, first is
    // 1000 and end is 2000, with length "1000" and Content-Range "1000-1999/5000". For a file of
    // kMax bytes, end stays at the size and Content-Range ends at 4294967294.
    const FileAnswer answer = fileAnswer(c.range, c.fileSize, c.browser);
    EXPECT_EQ(answer.head, c.head);
    EXPECT_EQ(answer.first, c.first);
    EXPECT_EQ(answer.end, c.end);
  }
}

// headOf keeps the text up to and including the first CR LF CR LF and drops what follows; text
// with no such break comes back whole.
TEST(HeadOfTest, CutsAfterTheBlankLine) {
  EXPECT_EQ(headOf(notFoundPage()),
            "HTTP/1.0 404 Not Found\r\nServer: Gnutella Quorvane v0.21 [beta]\r\n"
            "Content-Type:text/html\r\n\r\n");
  EXPECT_EQ(headOf("HTTP/1.0 200 OK\r\n\r\n\r\nbody"), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(headOf("no head"), "no head");
}

// The lines are inserted just before the blank line that closes the head. A head without CR LF CR
// LF, an LF-only head and empty text are returned unchanged, and empty lines add nothing.
// Comparing through printable makes line breaks visible in a failure.
TEST(WithHeaderLinesTest, AddsLinesBeforeTheEmptyLineOnly) {
  const std::string lines = "X-One: 1\r\nX-Two: 2\r\n";
  const struct {
    std::string head;
    std::string result;
  } cases[] = {
      {fileAnswer(std::nullopt, 7, false).head,
       "HTTP 200 OK\r\nServer: Gnutella Quorvane v0.21 [beta]\r\nContent-Type: "
       "application/binary\r\nContent-length: 7\r\nConnection: close\r\nX-One: 1\r\nX-Two: "
       "2\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"},
      // Not a whole head: left as it is.
      {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.1 200 OK\n\n", "HTTP/1.1 200 OK\n\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.head));
    EXPECT_EQ(printable(withHeaderLines(c.head, lines)), printable(c.result));
  }
  EXPECT_EQ(withHeaderLines("HTTP/1.1 200 OK\r\n\r\n", ""), "HTTP/1.1 200 OK\r\n\r\n");
}

// The 404 answer is an HTTP/1.0 head, with no blank after "Content-Type:", followed by a short
// bold HTML body and no length header.
TEST(NotFoundPageTest, WholeAnswer) {
  EXPECT_EQ(notFoundPage(),
            "HTTP/1.0 404 Not Found\r\nServer: Gnutella Quorvane v0.21 [beta]\r\n"
            "Content-Type:text/html\r\n\r\n<B>404 NOT FOUND</B>");
}

TEST(AppendHtmlEscapedTest, AppendsWithReferences) {
  struct Case {
    std::string text;
    std::string appended;
  };
  const Case cases[] = {
      {"", ""},
      {"plain /dir/a b.mp3", "plain /dir/a b.mp3"},
      {"a&b<c>\"d'e", "a&amp;b&lt;c&gt;&quot;d&#39;e"},
      {"&amp;", "&amp;amp;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\xe9t\xc3\xa9", "\xe9t\xc3\xa9"},
  };
  // The escaped text is appended after what the string already holds. &, <, >, double and single
  // quotes become references. Existing references are escaped again, so "&amp;" gives "&amp;amp;",
  // and bytes above 127 pass through unchanged.
  for (const Case& c : cases) {
    std::string out = "kept:";
    appendHtmlEscaped(out, c.text);
    EXPECT_EQ(out, "kept:" + c.appended) << c.text;
  }
}

}  // namespace
}  // namespace qv::http
