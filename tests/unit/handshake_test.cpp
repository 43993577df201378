/*
 * Checks the 0.6 handshake text layer. HandshakeParser takes a stream in pieces through feed(),
 * which reports NeedMore, Complete or Bad and how many bytes it took; block() then gives the first
 * line and headers read. Once Complete, the parser takes nothing more until reset(), so bytes past
 * the blank line stay with the caller. buildHandshakeBlock and statusLine write blocks the parser
 * reads back. parseHostList, pushProxyOffer and decideEncoding turn header values into hosts, a
 * push proxy endpoint, or a link's compression and peer role.
 */
#include "net/handshake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::net {
namespace {

using platform::addressFromOctets;
using platform::Endpoint;

// Keeps the feed result and the block together, so a case can check the state and what was read in
// one value.
struct Parsed {
  HandshakeFeed feed;
  HandshakeBlock block;
};

Parsed parse(std::string_view text) {
  HandshakeParser parser;
  Parsed out;
  out.feed = parser.feed(text);
  out.block = parser.block();
  return out;
}

TEST(HandshakeParserTest, ReadsFirstLinesAndHeaders) {
  const Parsed connect = parse(
      "GNUTELLA CONNECT/0.6\r\n"
      "User-Agent: Quorvane/0.21\r\n"
      "x-ultrapeer:   False  \r\n"
      "X-Try: 1.2.3.4:6346,\r\n"
      " \t5.6.7.8:6347\r\n"
      "Empty:\r\n"
      "\r\n");
  ASSERT_EQ(connect.feed.state, HandshakeState::Complete);
  const HandshakeBlock& block = connect.block;
  EXPECT_TRUE(block.isConnect);
  EXPECT_EQ(block.majorVersion, 0);
  EXPECT_EQ(block.minorVersion, 6);
  // A connect line carries no status, so status stays 0.
  EXPECT_EQ(block.status, 0);
  ASSERT_EQ(block.headers.size(), 4u);
  // Names are kept as sent. find() matches them in any case and trims the value, so "   False  "
  // reads as "False".
  EXPECT_EQ(block.headers[1].name, "x-ultrapeer");
  EXPECT_EQ(block.find("X-ULTRAPEER"), "False");
  EXPECT_EQ(block.find("user-agent"), "Quorvane/0.21");
  // A line starting with space or tab continues the header before it, and the pieces are joined
  // with one space.
  EXPECT_EQ(block.find("X-Try"), "1.2.3.4:6346, 5.6.7.8:6347");
  // An empty value is present as an empty string; only an absent header gives nullopt.
  EXPECT_EQ(block.find("Empty"), "");
  EXPECT_FALSE(block.find("Accept-Encoding").has_value());

  struct Case {
    std::string_view text;
    int status;
    std::string_view reason;
    int major, minor;
  };
  // Bare LF and mixed line ends are both accepted. The reason may hold spaces or be missing, and a
  // version number may run past one digit. The old 0.4 connect line reads as a block with status
  // 0.
  const Case responses[] = {
      {"GNUTELLA/0.6 200 OK\r\n\r\n", 200, "OK", 0, 6},
      {"GNUTELLA/0.6 503 Full\n\n", 503, "Full", 0, 6},  // bare LF
      {"GNUTELLA/0.6 503 Too many leaves\r\n\n", 503, "Too many leaves", 0, 6},
      {"gnutella/1.10 401\r\n\r\n", 401, "", 1, 10},
      {"GNUTELLA CONNECT/0.4\n\n", 0, "", 0, 4},  // the old greeting reads as a block
  };
  for (const Case& c : responses) {
    SCOPED_TRACE(c.text);
    const Parsed r = parse(c.text);
    ASSERT_EQ(r.feed.state, HandshakeState::Complete);
    // consumed covers the whole text, blank line included.
    EXPECT_EQ(r.feed.consumed, c.text.size());
    EXPECT_EQ(r.block.status, c.status);
    EXPECT_EQ(r.block.reason, c.reason);
    EXPECT_EQ(r.block.majorVersion, c.major);
    EXPECT_EQ(r.block.minorVersion, c.minor);
    EXPECT_TRUE(r.block.headers.empty());
  }
}

TEST(HandshakeParserTest, RejectsWhatIsNoBlock) {
  // A status must be three digits from 100 up. A header needs a name without spaces before its
  // colon, and a continuation needs a header before it.
  const std::string_view bad[] = {
      "\r\n",                           // no first line
      "GET / HTTP/1.1\r\n\r\n",         // not Gnutella
      "GNUTELLA OK\n\n",                // the old answer
      "GNUTELLA CONNECT/0.6x\r\n\r\n",  // version
      "GNUTELLA CONNECT/6\r\n\r\n",     // version without a dot
      "GNUTELLA/0.6 20 OK\r\n\r\n",     // two-digit code
      "GNUTELLA/0.6 2000 OK\r\n\r\n",   // four-digit code
      "GNUTELLA/0.6 099 OK\r\n\r\n",    // below 100
      "GNUTELLA/0.6\r\n\r\n",           // no code
      "GNUTELLA/0.6 200 OK\r\nNo colon here\r\n\r\n",
      "GNUTELLA/0.6 200 OK\r\n: no name\r\n\r\n",
      "GNUTELLA/0.6 200 OK\r\nTwo words: x\r\n\r\n",
      "GNUTELLA/0.6 200 OK\r\n continued nothing\r\n\r\n",
      std::string_view("GNUTELLA/0.6 200 OK\r\nA: \0\r\n\r\n", 27),  // a zero byte
  };
  // The zero-byte entry is built with an explicit length, which keeps the zero that a plain char
  // pointer would end at. It stops before the blank line, so Bad rather than NeedMore shows the
  // byte is refused without waiting for the block's end.
  for (const std::string_view text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text).feed.state, HandshakeState::Bad);
  }
}

TEST(HandshakeParserTest, GathersOverReadsAndLeavesWhatFollows) {
  const std::string block =
      "GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\nX-Ultrapeer: True\r\n\r\n";
  // Bytes after the block that are not handshake text; they must come back untouched.
  const std::string after = std::string("\x78\x9c\x01\x02", 4);  // compressed bytes follow
  const std::string stream = block + after;

  // Every way of cutting the stream into two reads.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    HandshakeParser parser;
    const HandshakeFeed first = parser.feed(std::string_view(stream).substr(0, cut));
    std::string rest;
    // A cut at or past the block's end finishes in one feed, which takes only the block's bytes.
    if (cut >= block.size()) {
      ASSERT_EQ(first.state, HandshakeState::Complete);
      EXPECT_EQ(first.consumed, block.size());
      rest = stream.substr(first.consumed);
    } else {
      ASSERT_EQ(first.state, HandshakeState::NeedMore);
      // Short of the end, every byte given is taken and kept for the next feed.
      EXPECT_EQ(first.consumed, cut);
      const std::string_view tail = std::string_view(stream).substr(cut);
      const HandshakeFeed second = parser.feed(tail);
      ASSERT_EQ(second.state, HandshakeState::Complete);
      EXPECT_EQ(second.consumed, block.size() - cut);
      rest = std::string(tail.substr(second.consumed));
    }
    EXPECT_EQ(rest, after);
    EXPECT_EQ(parser.block().find("x-ultrapeer"), "True");
    // Done is done: a later feed takes nothing.
    const HandshakeFeed again = parser.feed("GNUTELLA/0.6 503 Full\r\n\r\n");
    EXPECT_EQ(again.state, HandshakeState::Complete);
    EXPECT_EQ(again.consumed, 0u);
    // The block is still the first one, with status 200.
    EXPECT_EQ(parser.block().status, 200);
  }

  // One byte at a time, then a fresh block after reset().
  HandshakeParser parser;
  for (std::size_t i = 0; i + 1 < block.size(); ++i) {
    ASSERT_EQ(parser.feed(std::string_view(block).substr(i, 1)).state, HandshakeState::NeedMore);
  }
  // The last byte of the blank line completes the block.
  EXPECT_EQ(parser.feed("\n").state, HandshakeState::Complete);
  // reset() drops the old block, headers included, before the next one.
  parser.reset();
  EXPECT_EQ(parser.feed("GNUTELLA/0.6 503 Full\r\n\r\n").state, HandshakeState::Complete);
  EXPECT_EQ(parser.block().status, 503);
  EXPECT_TRUE(parser.block().headers.empty());
}

// A status line and `lines` header lines, padded so the block is `size` bytes.
std::string blockOf(std::size_t lines, std::size_t size) {
  std::string text = "GNUTELLA/0.6 200 OK\r\n";
  for (std::size_t i = 0; i < lines; ++i) text += "H" + std::to_string(i) + ": v\r\n";
  const std::string last = "Pad: ";
  // Room for the pad header's name, its CRLF and the closing blank line. With no header lines, 21
  // + 5 + 4 = 30, so a size of 100 gets 70 'x's. A size at or below that adds no pad, and the
  // block comes out shorter than asked.
  const std::size_t fixed = text.size() + last.size() + 4;
  if (size > fixed) text += last + std::string(size - fixed, 'x') + "\r\n";
  text += "\r\n";
  return text;
}

TEST(HandshakeParserTest, LimitsLinesAndSize) {
  struct Case {
    std::size_t headerLines;
    std::size_t size;  // 0: no padding header
    HandshakeState state;
  };
  // 64 header lines pass and 65 fail. A block of exactly kHandshakeBlockLimit bytes passes, and
  // one byte more fails.
  const Case cases[] = {
      {64, 0, HandshakeState::Complete},
      {65, 0, HandshakeState::Bad},
      {0, kHandshakeBlockLimit, HandshakeState::Complete},
      {0, kHandshakeBlockLimit + 1, HandshakeState::Bad},
      {10, 100000, HandshakeState::Bad},
  };
  for (const Case& c : cases) {
    const std::string text = blockOf(c.headerLines, c.size);
    SCOPED_TRACE(testing::Message() << c.headerLines << " lines, " << text.size() << " bytes");
    if (c.size != 0) {
      // Proves blockOf reached the exact size, so the limit is tested at its edge.
      ASSERT_EQ(text.size(), c.size);
    }
    EXPECT_EQ(parse(text).feed.state, c.state);
  }

  // A peer that never ends its block is cut off at the limit, not gathered forever.
  HandshakeParser parser;
  ASSERT_EQ(parser.feed("GNUTELLA/0.6 200 OK\r\nLong: ").state, HandshakeState::NeedMore);
  HandshakeState state = HandshakeState::NeedMore;
  // No line end ever comes. The loop stops at the first state that is not NeedMore, and the parser
  // must turn Bad within these 10000 bytes.
  for (int i = 0; i < 100 && state == HandshakeState::NeedMore; ++i) {
    state = parser.feed(std::string(100, 'x')).state;
  }
  EXPECT_EQ(state, HandshakeState::Bad);
}

TEST(HandshakeBuilderTest, WritesBlocksTheParserReadsBack) {
  const HandshakeHeaders headers = {
      {"User-Agent", "Quorvane/0.21"}, {"X-Ultrapeer", "False"}, {"Accept-Encoding", "deflate"}};
  const std::string connect = buildHandshakeBlock(kConnect06Line, headers);
  // Every line ends in CRLF and a blank line closes the block; statusLine itself adds no line end.
  EXPECT_EQ(connect,
            "GNUTELLA CONNECT/0.6\r\nUser-Agent: Quorvane/0.21\r\nX-Ultrapeer: False\r\n"
            "Accept-Encoding: deflate\r\n\r\n");
  EXPECT_EQ(buildHandshakeBlock(statusLine(503, "Full"), {}), "GNUTELLA/0.6 503 Full\r\n\r\n");
  EXPECT_EQ(statusLine(200, "OK"), "GNUTELLA/0.6 200 OK");

  const Parsed back = parse(connect);
  ASSERT_EQ(back.feed.state, HandshakeState::Complete);
  ASSERT_EQ(back.block.headers.size(), headers.size());
  // Names and values come back unchanged, in the order they were written.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(back.block.headers[i].name, headers[i].name);
    EXPECT_EQ(back.block.headers[i].value, headers[i].value);
  }
}

TEST(HostListTest, KeepsGoodEntriesUpToTheLimit) {
  const Endpoint a{addressFromOctets(1, 2, 3, 4), 6346};
  const Endpoint b{addressFromOctets(5, 6, 7, 8), 6347};
  const Endpoint c{addressFromOctets(255, 0, 0, 1), 65535};
  struct Case {
    std::string_view value;
    std::size_t limit;
    std::vector<Endpoint> hosts;
  };
  const Case cases[] = {
      {"1.2.3.4:6346,5.6.7.8:6347", 10, {a, b}},
      {" 1.2.3.4:6346 , 5.6.7.8:6347 ,", 10, {a, b}},
      {"1.2.3.4:6346,5.6.7.8:6347,255.0.0.1:65535", 2, {a, b}},
      {"1.2.3.4:6346,,5.6.7.8:6347", 10, {a, b}},
      // Bad entries are skipped, the good ones around them kept.
      {"1.2.3.4,1.2.3:6346,1.2.3.4.5:1,256.1.1.1:1,0.0.0.0:6346,1.2.3.4:0,1.2.3.4:65536,"
       "1.2.3.4:-1,1.2.3.4:63a,host.example:6346,1.2.3.4:6346 x,255.0.0.1:65535",
       10,
       {c}},
      {"", 10, {}},
      {"1.2.3.4:6346", 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    EXPECT_EQ(parseHostList(k.value, k.limit), k.hosts);
  }
}

// An ultrapeer's push proxy offer: an address it names, else itself at the
// port of its Listen-IP.
TEST(PushProxyOfferTest, NamedAddressOrThePeerAtItsListenPort) {
  const std::uint32_t peer = addressFromOctets(10, 0, 0, 7);
  const Endpoint named{addressFromOctets(1, 2, 3, 4), 6346};
  const struct {
    const char* what;
    HandshakeHeaders headers;
    std::optional<Endpoint> offer;
  } cases[] = {
      {"named", {{"X-Push-Proxy", "1.2.3.4:6346"}}, named},
      {"the plural, any case, the first of two",
       {{"x-push-proxies", "1.2.3.4:6346,5.6.7.8:6347"}},
       named},
      {"a bad entry before a good one", {{"X-Push-Proxy", "1.2.3.4:0, 1.2.3.4:6346"}}, named},
      {"no address: the peer at its Listen-IP port",
       {{"Listen-IP", "192.168.1.9:7000"}, {"X-Push-Proxy", "0.1"}},
       Endpoint{peer, 7000}},
      {"empty value: the same",
       {{"X-Push-Proxy", ""}, {"Listen-IP", "10.0.0.7:6349"}},
       Endpoint{peer, 6349}},
      {"no address and no Listen-IP", {{"X-Push-Proxy", "0.1"}}, std::nullopt},
      {"no address and a Listen-IP without port",
       {{"X-Push-Proxy", "0.1"}, {"Listen-IP", "10.0.0.7"}},
       std::nullopt},
      {"no offer at all", {{"Listen-IP", "10.0.0.7:6346"}}, std::nullopt},
  };
  // The offer header is found in either form and any case, and its first good entry wins. With no
  // X-Push-Proxy at all there is no offer, even beside a Listen-IP.
  for (const auto& c : cases) {
    EXPECT_EQ(pushProxyOffer(c.headers, peer), c.offer) << c.what;
  }
}

TEST(DecideEncodingTest, EachDirectionFollowsWhatBothSidesSaid) {
  struct Case {
    HandshakeHeaders peer;
    HandshakeHeaders ours;
    LinkEncoding expected;
  };
  // Accept-Encoding is read as a list of tokens in any case, so "gzip, DEFLATE" allows deflate
  // while "deflated" does not.
  const HandshakeHeader peerAccepts{"accept-encoding", "gzip, DEFLATE"};
  const HandshakeHeader peerSends{"Content-Encoding", "Deflate"};
  const HandshakeHeader weSend{"Content-Encoding", "deflate"};
  const HandshakeHeader weAccept{"Accept-Encoding", "deflate"};
  // Expected values are deflateOutgoing, inflateIncoming and peerIsUltrapeer, in that order. We
  // compress only when the peer accepts deflate and our own headers say Content-Encoding: deflate.
  // We inflate whenever the peer's headers say it compresses. The role comes from the peer's
  // X-Ultrapeer alone, trimmed and in any case.
  const Case cases[] = {
      {{}, {}, {false, false, false}},
      {{peerAccepts}, {weAccept}, {false, false, false}},  // we never said we compress
      {{peerAccepts}, {weSend}, {true, false, false}},
      {{weSend}, {}, {false, true, false}},  // the peer compresses without our asking
      {{peerAccepts, peerSends}, {weAccept, weSend}, {true, true, false}},
      {{{"Accept-Encoding", "gzip"}}, {weSend}, {false, false, false}},
      {{{"Accept-Encoding", "deflated"}}, {weSend}, {false, false, false}},
      {{{"X-Ultrapeer", "TRUE"}}, {}, {false, false, true}},
      {{{"X-Ultrapeer", " true "}}, {}, {false, false, true}},
      {{{"X-Ultrapeer", "False"}}, {}, {false, false, false}},
      {{}, {{"X-Ultrapeer", "True"}}, {false, false, false}},  // our own role is no matter
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const LinkEncoding got = decideEncoding(cases[i].peer, cases[i].ours);
    EXPECT_EQ(got.deflateOutgoing, cases[i].expected.deflateOutgoing);
    EXPECT_EQ(got.inflateIncoming, cases[i].expected.inflateIncoming);
    EXPECT_EQ(got.peerIsUltrapeer, cases[i].expected.peerIsUltrapeer);
  }
}

}  // namespace
}  // namespace qv::net
