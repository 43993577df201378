#include "net/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gnutella/descriptor.h"
#include "net/connection_table.h"

namespace qv::net {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// A descriptor whose payload bytes are distinct enough to show any mix-up of
// order or offsets. `lengthField` is what the header says; the framing reads
// only its low 16 bits, which is how many payload bytes follow.
Bytes descriptor(std::uint8_t tag, std::uint32_t lengthField, std::uint8_t function = 0x80) {
  gnutella::DescriptorHeader header;
  header.id.fill(tag);
  header.function = function;
  header.ttl = 5;
  header.payloadLength = lengthField;
  Bytes out(gnutella::kHeaderSize);
  gnutella::writeHeader(header, out.data());
  for (std::uint32_t i = 0; i < (lengthField & 0xFFFF); ++i) {
    out.push_back(static_cast<std::uint8_t>(tag + i * 7));
  }
  return out;
}

class FramingTest : public ::testing::Test {
 protected:
  FramingTest() { setCapacity(kReceiveBufferSize); }

  // A fresh link whose reader holds at most `capacity` bytes.
  void setCapacity(std::size_t capacity) {
    capacity_ = capacity;
    held_ = HeldInput{};
  }

  std::uint32_t fill() const { return static_cast<std::uint32_t>(held_.bytes.size()); }
  Bytes held() const { return held_.bytes; }

  LinkReadResult read(bool handshaken, const Bytes& bytes) {
    const LinkReadResult result = readLink(held_, capacity_, handshaken, bytes.data(), bytes.size(),
                                           [this](const std::uint8_t* d, std::size_t length) {
                                             EXPECT_LE(length, capacity_);
                                             dispatched_.emplace_back(d, d + length);
                                           });
    if (handshaken) {
      EXPECT_LE(fill(), capacity_);
    }
    return result;
  }

  LinkReadResult frame(const Bytes& bytes) { return read(true, bytes); }

  std::size_t capacity_ = 0;
  HeldInput held_;
  std::vector<Bytes> dispatched_;
};

TEST_F(FramingTest, HandshakeLinesAreRecognisedInWhatWasGathered) {
  struct Case {
    const char* name;
    std::string text;
    LinkInput expected;
  };
  const Case cases[] = {
      {"connect", "GNUTELLA CONNECT/0.4\n\n", LinkInput::Connect},
      {"connect anywhere", "hello GNUTELLA CONNECT/0.4\n\nmore", LinkInput::Connect},
      {"connect wins over ok", "GNUTELLA OK\nGNUTELLA CONNECT/0.4\n\n", LinkInput::Connect},
      {"ok", "GNUTELLA OK\n", LinkInput::Ok},
      {"ok anywhere", "xyzGNUTELLA OK\nabc", LinkInput::Ok},
      {"ok wins over get", "GET GNUTELLA OK\n", LinkInput::Ok},
      {"get", "GET /get/3/song.mp3 HTTP/1.0\r\n\r\n", LinkInput::Get},
      {"head", "HEAD /get/3/song.mp3 HTTP/1.0\r\n\r\n", LinkInput::Get},
      {"giv", "GIV 3:00112233445566778899AABBCCDDEEFF/song.mp3\n\n", LinkInput::Giv},
      {"post", "POST /get/3/song.mp3 HTTP/1.1\r\n", LinkInput::Get},
      {"options", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", LinkInput::Get},
      {"request line not whole yet", "POST /get/3/song.mp3 HTTP/1.1", LinkInput::Nothing},
      {"method not in capitals", "Post / HTTP/1.1\r\n", LinkInput::Nothing},
      {"no target", "POST  HTTP/1.1\r\n", LinkInput::Nothing},
      {"no version", "POST /x\r\n", LinkInput::Nothing},
      {"a greeting of another network", "HELLO there friend\r\n", LinkInput::Nothing},
      {"get not at start", " GET / HTTP/1.0\r\n", LinkInput::Nothing},
      {"get is case-sensitive", "get / HTTP/1.0\r\n", LinkInput::Nothing},
      {"first half of connect", "GNUTELLA CONNECT/0.4\n", LinkInput::Nothing},
      {"ok without line end", "GNUTELLA OK", LinkInput::Nothing},
      {"zero byte hides ok", "abc\0GNUTELLA OK\n"s, LinkInput::Nothing},
      {"zero byte hides connect", "\0GNUTELLA CONNECT/0.4\n\n"s, LinkInput::Nothing},
      {"zero byte inside get", "GE\0T /"s, LinkInput::Nothing},
      {"zero byte after ok", "GNUTELLA OK\n\0rest"s, LinkInput::Ok},
      {"empty read", "", LinkInput::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setCapacity(kReceiveBufferSize);
    const LinkReadResult result = read(false, bytesOf(c.text));
    EXPECT_EQ(result.input, c.expected);
    EXPECT_EQ(result.dispatched, 0);
    EXPECT_EQ(result.routingErrors, 0);
    // Unrecognised text is kept for the next read; what came with a line is not.
    switch (c.expected) {
      case LinkInput::Nothing:
        EXPECT_EQ(held(), bytesOf(c.text));
        break;
      case LinkInput::Get:
      case LinkInput::Giv:
        EXPECT_EQ(held(), join({bytesOf(c.text), Bytes{0}}));
        break;
      default:
        EXPECT_EQ(fill(), 0u);
    }
    EXPECT_EQ(held_.partialReads, 0u);
  }
  EXPECT_TRUE(dispatched_.empty());
}

// TCP may cut a line anywhere: every split of every line is recognised on
// the read that completes it, and not before.
TEST_F(FramingTest, HandshakeLineSplitOverReadsIsRecognised) {
  struct Case {
    std::string text;
    LinkInput expected;
  };
  const Case cases[] = {{"GNUTELLA CONNECT/0.4\n\n", LinkInput::Connect},
                        {"GNUTELLA OK\n", LinkInput::Ok},
                        {"GET / HTTP/1.0\r\n", LinkInput::Get}};
  for (const Case& c : cases) {
    // "GET" is known from its third byte; the lines only from their last.
    const std::size_t known = c.expected == LinkInput::Get ? 3 : c.text.size();
    for (std::size_t cut = 1; cut < known; ++cut) {
      SCOPED_TRACE(c.text + " cut at " + std::to_string(cut));
      setCapacity(kReceiveBufferSize);
      EXPECT_EQ(read(false, bytesOf(c.text.substr(0, cut))).input, LinkInput::Nothing);
      EXPECT_EQ(read(false, bytesOf(c.text.substr(cut))).input, c.expected);
    }
  }
  // Byte by byte, from a reader that trickles.
  setCapacity(kReceiveBufferSize);
  const std::string connect(kConnectLine);
  for (std::size_t i = 0; i + 1 < connect.size(); ++i) {
    EXPECT_EQ(read(false, bytesOf(connect.substr(i, 1))).input, LinkInput::Nothing);
  }
  EXPECT_EQ(read(false, bytesOf(connect.substr(connect.size() - 1))).input, LinkInput::Connect);
}

TEST_F(FramingTest, TextThatNamesNothingIsRefusedPastTheHandshakeLimit) {
  EXPECT_EQ(read(false, Bytes(kHandshakeLimit, 'x')).input, LinkInput::Nothing);
  EXPECT_EQ(fill(), kHandshakeLimit);
  EXPECT_EQ(read(false, bytesOf("x")).input, LinkInput::Overlong);
  EXPECT_EQ(held_.bytes.capacity(), 0u) << "nothing is kept";

  // A zero byte hides a line behind it, however much follows.
  setCapacity(kReceiveBufferSize);
  EXPECT_EQ(
      read(false, join({Bytes{0}, Bytes(kHandshakeLimit, 'y'), bytesOf("GNUTELLA OK\n")})).input,
      LinkInput::Overlong);
}

TEST_F(FramingTest, BytesAfterAHandshakeLineAreNotKept) {
  const Bytes ping = descriptor(1, 0, gnutella::kPing);
  EXPECT_EQ(read(false, join({bytesOf("GNUTELLA OK\n"), ping})).input, LinkInput::Ok);
  EXPECT_EQ(fill(), 0u);
  EXPECT_TRUE(dispatched_.empty());

  const Bytes pong = descriptor(2, 14, gnutella::kPong);
  const LinkReadResult result = frame(pong);
  EXPECT_EQ(result.dispatched, 1);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(dispatched_[0], pong);
}

TEST_F(FramingTest, GetRequestTextIsHandedOnWholeAndZeroTerminated) {
  // Gathered over reads, and never cut however long the read that ends it.
  EXPECT_EQ(read(false, bytesOf("GE")).input, LinkInput::Nothing);
  const std::string rest = "T /get/1/" + std::string(100000, 'y') + " HTTP/1.0\r\n";
  EXPECT_EQ(read(false, bytesOf(rest)).input, LinkInput::Get);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(held_.bytes.data())), "GE" + rest);
}

TEST_F(FramingTest, HandshakenLinkFramesHandshakeLinesAndRequests) {
  const std::string lines[] = {"GNUTELLA OK\n", "GNUTELLA CONNECT/0.4\n\n",
                               "GET / HTTP/1.0\r\n\r\n", "GIV 1:ab/c\n\n"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    setCapacity(kReceiveBufferSize);
    const LinkReadResult result = frame(bytesOf(line));
    EXPECT_EQ(result.input, LinkInput::Descriptors);
    EXPECT_EQ(result.dispatched, 0);
    EXPECT_EQ(fill(), line.size());
    EXPECT_EQ(held_.partialReads, 1u);
    EXPECT_EQ(held(), bytesOf(line));
  }

  // A query carrying a handshake line, and one whose id happens to begin
  // with "GET", are descriptors like any other.
  setCapacity(kReceiveBufferSize);
  Bytes query = descriptor(3, 22);
  std::copy_n("GNUTELLA CONNECT/0.4\n\n", 22, query.begin() + gnutella::kHeaderSize);
  Bytes getId = descriptor(4, 3);
  std::copy_n("GET", 3, getId.begin());
  const LinkReadResult result = frame(join({query, getId}));
  EXPECT_EQ(result.input, LinkInput::Descriptors);
  EXPECT_EQ(result.dispatched, 2);
  EXPECT_EQ(dispatched_, (std::vector<Bytes>{query, getId}));
}

TEST_F(FramingTest, SingleReadOutcomes) {
  const Bytes ping = descriptor(1, 0, gnutella::kPing);
  const Bytes pong = descriptor(2, 14, gnutella::kPong);
  // Only the low half of the length field counts: 0x10000 frames as 23 bytes.
  const Bytes highHalf = descriptor(3, 0x10000);
  struct Case {
    const char* name;
    Bytes read;
    int dispatched;
    std::uint32_t fill, partial;
  };
  const Case cases[] = {
      {"ten bytes", slice(pong, 0, 10), 0, 10, 4},
      {"header less one", slice(ping, 0, 22), 0, 22, 4},
      {"payload length 0", ping, 1, 0, 0},
      {"exactly one pong", pong, 1, 0, 0},
      {"pong less one", slice(pong, 0, 36), 0, 36, 4},
      {"high half ignored", highHalf, 1, 0, 0},
      // A read that completes descriptors ends the run of reads that did not.
      {"two and five bytes", join({ping, pong, slice(pong, 0, 5)}), 2, 5, 0},
      {"two whole", join({pong, ping}), 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setCapacity(kReceiveBufferSize);
    held_.partialReads = 3;  // earlier reads completed nothing
    dispatched_.clear();
    const LinkReadResult result = frame(c.read);
    EXPECT_EQ(result.input, LinkInput::Descriptors);
    EXPECT_EQ(result.dispatched, c.dispatched);
    EXPECT_EQ(result.routingErrors, 0);
    EXPECT_EQ(dispatched_.size(), static_cast<std::size_t>(c.dispatched));
    EXPECT_EQ(fill(), c.fill);
    EXPECT_EQ(held_.partialReads, c.partial);
  }
}

TEST_F(FramingTest, LeftoverMovesToTheStartAndCompletesLater) {
  const Bytes first = descriptor(1, 40);
  const Bytes second = descriptor(2, 0, gnutella::kPing);
  const Bytes third = descriptor(3, 14, gnutella::kPong);
  held_.partialReads = 7;

  const LinkReadResult result = frame(join({first, second, slice(third, 0, 5)}));
  EXPECT_EQ(result.dispatched, 2);
  EXPECT_EQ(dispatched_, (std::vector<Bytes>{first, second}));
  EXPECT_EQ(fill(), 5u);
  EXPECT_EQ(held(), slice(third, 0, 5));
  EXPECT_EQ(held_.partialReads, 0u);

  // The rest of the third plus the start of a fourth.
  const Bytes fourth = descriptor(4, 2);
  frame(join({slice(third, 5, third.size() - 5), slice(fourth, 0, 20)}));
  EXPECT_EQ(dispatched_, (std::vector<Bytes>{first, second, third}));
  EXPECT_EQ(held(), slice(fourth, 0, 20));
  EXPECT_EQ(held_.partialReads, 0u);

  frame(slice(fourth, 20, fourth.size() - 20));
  EXPECT_EQ(dispatched_.back(), fourth);
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(held_.partialReads, 0u);
}

TEST_F(FramingTest, StreamCutAnywhereIsReassembledInOrder) {
  const std::vector<Bytes> descriptors = {descriptor(1, 0, gnutella::kPing),
                                          descriptor(2, 14),
                                          descriptor(3, 1),
                                          descriptor(4, 300),
                                          descriptor(5, 0x30005),
                                          descriptor(6, 0)};
  Bytes stream;
  for (const Bytes& d : descriptors) stream.insert(stream.end(), d.begin(), d.end());

  // Twenty copies of the stream (9,160 bytes) in reads of 10 to 64 bytes:
  // hundreds of reads end inside a descriptor, yet a link that keeps
  // completing descriptors is never cut.
  ASSERT_EQ(stream.size(), 458u);
  Bytes longStream;
  std::vector<Bytes> expected;
  for (int copy = 0; copy < 20; ++copy) {
    longStream.insert(longStream.end(), stream.begin(), stream.end());
    expected.insert(expected.end(), descriptors.begin(), descriptors.end());
  }
  for (std::size_t cut = 10; cut <= 64; ++cut) {
    SCOPED_TRACE(cut);
    setCapacity(kReceiveBufferSize);
    dispatched_.clear();
    int total = 0;
    for (std::size_t at = 0; at < longStream.size(); at += cut) {
      const LinkReadResult result =
          frame(slice(longStream, at, std::min(cut, longStream.size() - at)));
      EXPECT_EQ(result.routingErrors, 0);
      total += result.dispatched;
    }
    EXPECT_EQ(total, static_cast<int>(expected.size()));
    EXPECT_EQ(dispatched_, expected);
    EXPECT_EQ(fill(), 0u);
    EXPECT_EQ(held_.partialReads, 0u);
  }
}

TEST_F(FramingTest, DescriptorTricklingInIsAssembledOnTheFiftyFirstRead) {
  const Bytes query = descriptor(9, 50);  // 73 bytes
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(frame(slice(query, i, 1)).dispatched, 0);
  EXPECT_EQ(held_.partialReads, 50u);
  EXPECT_EQ(fill(), 50u);

  const LinkReadResult result = frame(slice(query, 50, query.size() - 50));
  EXPECT_EQ(result.dispatched, 1);
  EXPECT_EQ(result.routingErrors, 0);
  EXPECT_EQ(dispatched_, std::vector<Bytes>{query});
  EXPECT_EQ(held_.partialReads, 0u);
}

TEST_F(FramingTest, ReadAfterFiftyOneIncompleteReadsDiscardsEverything) {
  const Bytes query = descriptor(9, 50);
  for (std::size_t i = 0; i < 51; ++i) frame(slice(query, i, 1));
  EXPECT_EQ(held_.partialReads, 51u);
  EXPECT_EQ(fill(), 51u);

  const LinkReadResult result = frame(slice(query, 51, query.size() - 51));
  EXPECT_EQ(result.input, LinkInput::Descriptors);
  EXPECT_EQ(result.dispatched, 0);
  EXPECT_EQ(result.routingErrors, 1);
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(held_.partialReads, 0u);
  EXPECT_TRUE(dispatched_.empty());

  // The link goes on with a clean buffer.
  const Bytes ping = descriptor(1, 0, gnutella::kPing);
  EXPECT_EQ(frame(ping).dispatched, 1);
  EXPECT_EQ(dispatched_, std::vector<Bytes>{ping});
}

TEST_F(FramingTest, ReadLargerThanTheSpaceLeftIsFramedPieceByPiece) {
  setCapacity(64);
  const Bytes exact = descriptor(1, 64 - 23);  // fills the buffer exactly
  const Bytes mid = descriptor(2, 17);         // 40 bytes
  const Bytes ping = descriptor(3, 0, gnutella::kPing);
  frame(slice(exact, 0, 40));
  held_.partialReads = 5;

  // 24 + 40 + 23 + 10 bytes behind 40 held ones, in a 64-byte buffer.
  const LinkReadResult result = frame(join({slice(exact, 40, 24), mid, ping, slice(mid, 0, 10)}));
  EXPECT_EQ(result.dispatched, 3);
  EXPECT_EQ(result.routingErrors, 0);
  EXPECT_EQ(dispatched_, (std::vector<Bytes>{exact, mid, ping}));
  EXPECT_EQ(held(), slice(mid, 0, 10));
  EXPECT_EQ(held_.partialReads, 0u);

  // Ten pings in one read, more than three times the buffer.
  setCapacity(64);
  dispatched_.clear();
  Bytes pings;
  for (int i = 0; i < 10; ++i) pings = join({pings, ping});
  EXPECT_EQ(frame(pings).dispatched, 10);
  EXPECT_EQ(dispatched_.size(), 10u);
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(held_.partialReads, 0u);
}

TEST_F(FramingTest, DescriptorLongerThanTheBufferIsDiscardedWithARoutingError) {
  setCapacity(64);
  const Bytes tooLong = descriptor(1, 100);
  const Bytes ping = descriptor(2, 0, gnutella::kPing);

  // It fills the buffer; the next byte cannot go anywhere.
  EXPECT_EQ(frame(slice(tooLong, 0, 64)).routingErrors, 0);
  EXPECT_EQ(fill(), 64u);
  EXPECT_EQ(held_.partialReads, 1u);
  LinkReadResult result = frame(slice(tooLong, 64, 1));
  EXPECT_EQ(result.routingErrors, 1);
  EXPECT_EQ(result.dispatched, 0);
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(held_.partialReads, 0u);

  // Within one read: what came before it is still handed on, the rest of
  // the read is dropped.
  result = frame(join({ping, tooLong, ping}));
  EXPECT_EQ(result.dispatched, 1);
  EXPECT_EQ(result.routingErrors, 1);
  EXPECT_EQ(dispatched_, std::vector<Bytes>{ping});
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(held_.partialReads, 0u);

  // The largest length field needs 65,558 bytes: more than the real buffer.
  setCapacity(kReceiveBufferSize);
  dispatched_.clear();
  const Bytes largest = descriptor(3, 0xFFFF);
  EXPECT_EQ(frame(slice(largest, 0, 65535)).routingErrors, 0);
  EXPECT_EQ(frame(slice(largest, 65535, 23)).routingErrors, 1);
  EXPECT_TRUE(dispatched_.empty());

  // A buffer too small for a header can only discard.
  setCapacity(10);
  EXPECT_EQ(frame(ping).routingErrors, 1);
  EXPECT_EQ(fill(), 0u);
  EXPECT_TRUE(dispatched_.empty());
}

// An idle link holds no memory: a descriptor that arrived whole in one read
// is never copied, and one gathered over reads is let go once whole.
TEST_F(FramingTest, NothingIsHeldBetweenWholeDescriptors) {
  const Bytes big = descriptor(1, 60000);
  EXPECT_EQ(frame(big).dispatched, 1);
  EXPECT_EQ(held_.bytes.capacity(), 0u);

  for (std::size_t at = 0; at < big.size(); at += 7000) {
    frame(slice(big, at, std::min<std::size_t>(7000, big.size() - at)));
  }
  ASSERT_EQ(dispatched_.size(), 2u);
  EXPECT_EQ(dispatched_[1], big);
  EXPECT_EQ(held_.bytes.capacity(), 0u);
}

}  // namespace
}  // namespace qv::net
