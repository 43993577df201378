/*
 * Checks the decoder that strips HTTP chunked framing from a body that arrives in pieces. decode()
 * feeds one body through a single ChunkedDecoder in pieces of a chosen size, appending decoded
 * bytes to one string and keeping the state the last feed returned. Each case is run at several
 * piece sizes, so the data and the final state must not depend on where the input is split; Body
 * means more is expected, Done that the last chunk was seen, Bad that the framing broke. Once Done
 * or Bad, the decoder takes nothing more.
 */
#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace qv::http {
namespace {

using State = ChunkedDecoder::State;

struct Decoded {
  std::string data;
  // Stays Body when the body is empty, because the loop then never calls feed.
  State state = State::Body;
};

// Feeds `body` in pieces of `piece` bytes (0: at once).
Decoded decode(const std::string& body, std::size_t piece = 0) {
  ChunkedDecoder decoder;
  Decoded out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  // A piece larger than the body makes the loop run once with all of it.
  if (piece == 0) piece = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // The last piece may be shorter: for a 10-byte body in pieces of 3, feeds take 3, 3, 3 and 1
    // bytes.
    out.state = decoder.feed(bytes + at, std::min(piece, body.size() - at), out.data);
  }
  return out;
}

TEST(ChunkedDecoderTest, TakesOutTheFramingInPiecesOfAnySize) {
  struct Case {
    const char* label;
    std::string body;
    std::string data;
    State state;
  };
  // Done is reached at the size-0 line itself, so bodies with no blank line after it still end
  // Done, and bytes after it stay unread; data already passed on before a framing error stays in
  // the output, as in "hel".
  const Case cases[] = {
      {"two chunks and the last", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world",
       State::Done},
      {"hex sizes in either case", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n",
       "0123456789abcdefghij", State::Done},
      {"leading zeros", "0005\r\nhello\r\n00\r\n\r\n", "hello", State::Done},
      {"extensions are skipped", "5;name=\"v;x\"\r\nhello\r\n0;last\r\n\r\n", "hello", State::Done},
      {"blanks before an extension", "5 ;x\r\nhello\r\n0\r\n", "hello", State::Done},
      {"bare line feeds", "5\nhello\n0\n\n", "hello", State::Done},
      {"line ends inside the data are data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", State::Done},
      {"the trailer and what follows are not read",
       "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n5\r\nextra\r\n", "abc", State::Done},
      {"more to come", "5\r\nhel", "hel", State::Body},
      {"more to come after a chunk", "5\r\nhello\r\n", "hello", State::Body},
      {"no size", "\r\nhello\r\n", "", State::Bad},
      {"a size that is no number", "x5\r\nhello\r\n", "", State::Bad},
      {"a size followed by garbage", "5x\r\nhello\r\n", "", State::Bad},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel", State::Bad},
      {"a carriage return alone after the size", "5\rhello", "", State::Bad},
      {"a size past any file", "10000000001\r\n", "", State::Bad},
      {"an extension past the line limit", "5;" + std::string(kChunkLineLimit + 1, 'x') + "\r\n",
       "", State::Bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 0 feeds the body at once; 1 splits every CR from its LF and every hex digit from the next.
    for (const std::size_t piece : {0, 1, 2, 3, 7}) {
      SCOPED_TRACE(piece);
      const Decoded out = decode(c.body, piece);
      EXPECT_EQ(out.data, c.data);
      EXPECT_EQ(out.state, c.state);
    }
  }
}

TEST(ChunkedDecoderTest, NothingIsDecodedOnceDoneOrBad) {
  // "0\r\n" ends Done and "zz" ends Bad, the two states that must stick.
  for (const std::string& first : {std::string("0\r\n"), std::string("zz")}) {
    ChunkedDecoder decoder;
    std::string out;
    const State state =
        decoder.feed(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), out);
    ASSERT_NE(state, State::Body);
    const std::string more = "5\r\nhello\r\n";
    // A valid chunk after the end must return the same state and add no byte.
    EXPECT_EQ(decoder.feed(reinterpret_cast<const std::uint8_t*>(more.data()), more.size(), out),
              state);
    EXPECT_EQ(out, "");
    EXPECT_EQ(decoder.state(), state);
  }
}

}  // namespace
}  // namespace qv::http
