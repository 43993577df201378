#include "net/deflate_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qv::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Descriptor-like bytes: runs of text with some noise, so that both literal
// and repeated data go through the streams.
Bytes sampleData(std::size_t size, std::mt19937& random) {
  const std::string words[] = {"GNUTELLA ", "query ", "\x80\x07\x00", "song.mp3 ", "0.6 "};
  Bytes data;
  while (data.size() < size) {
    if (random() % 3 == 0) {
      data.push_back(static_cast<std::uint8_t>(random()));
    } else {
      const std::string& w = words[random() % std::size(words)];
      data.insert(data.end(), w.begin(), w.end());
    }
  }
  data.resize(size);
  return data;
}

Bytes compressAll(const Bytes& data) {
  Deflater deflater;
  Bytes out;
  EXPECT_TRUE(deflater.write(data.data(), data.size(), out));
  EXPECT_TRUE(deflater.flush(out));
  return out;
}

TEST(DeflateStreamTest, EachFlushedBatchInflatesWholeOverSmallReads) {
  std::mt19937 random(7);
  Deflater deflater;
  Inflater inflater;
  Bytes sent;
  Bytes received;
  for (int batch = 0; batch < 200; ++batch) {
    const Bytes data = sampleData(1 + random() % 3000, random);
    sent.insert(sent.end(), data.begin(), data.end());
    Bytes wire;
    // A batch is queued as several descriptors, then flushed once.
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 500, data.size() - at);
      ASSERT_TRUE(deflater.write(data.data() + at, n, wire));
      at += n;
    }
    ASSERT_TRUE(deflater.flush(wire));
    // The receiver's reads cut the wire anywhere, down to single bytes.
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 64, wire.size() - at);
      ASSERT_TRUE(inflater.inflate(wire.data() + at, n, received));
      at += n;
    }
    // Everything sent so far is readable once the batch's bytes are in.
    ASSERT_EQ(received, sent) << "batch " << batch;
  }

  // A flush with nothing new written adds nothing to the wire.
  Bytes nothing;
  EXPECT_TRUE(deflater.flush(nothing));
  EXPECT_TRUE(nothing.empty());
}

TEST(DeflateStreamTest, OneReadMayNotInflateBeyondTheCap) {
  const Bytes thousand(1000, 'a');
  const Bytes wire = compressAll(thousand);
  {
    Inflater exact(1000);
    Bytes out;
    EXPECT_TRUE(exact.inflate(wire.data(), wire.size(), out));
    EXPECT_EQ(out, thousand);
  }
  {
    Inflater under(999);
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(under.inflate(wire.data(), wire.size(), out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));  // nothing of the failed read is left behind
    EXPECT_TRUE(under.failed());
  }

  // 100 MB of zeros, sent as about 100 KB: the read carrying it is refused
  // at the cap, not inflated.
  Deflater deflater;
  Bytes bomb;
  const Bytes zeros(1 << 20, 0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(deflater.write(zeros.data(), zeros.size(), bomb));
  ASSERT_TRUE(deflater.flush(bomb));
  ASSERT_LT(bomb.size(), 200'000u);
  Inflater inflater;
  Bytes out;
  EXPECT_FALSE(inflater.inflate(bomb.data(), bomb.size(), out));
  EXPECT_TRUE(out.empty());
  // What it took in memory follows the cap (vector growth aside), not the 100 MB.
  EXPECT_LE(out.capacity(), 4 * Inflater::kDefaultOutputCap);
  // The link is done: later reads fail too.
  const Bytes more = compressAll(Bytes{1});
  EXPECT_FALSE(inflater.inflate(more.data(), more.size(), out));
}

TEST(DeflateStreamTest, CorruptStreamsFail) {
  const Bytes good = compressAll(Bytes(5000, 'x'));
  ASSERT_GT(good.size(), 10u);
  Bytes reservedBlock = good;
  reservedBlock[2] |= 0x06;  // block type 3 does not exist
  Bytes badCheck = good;
  badCheck[1] ^= 0x01;                                // header check bits no longer add up
  const Bytes dictionary = {0x78, 0xBB, 0, 0, 0, 0};  // asks for a preset dictionary
  const Bytes storedLengths = {0x78, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00};  // LEN, NLEN differ
  // An empty stream, ended, then one more byte.
  const Bytes endedThenMore = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x55};

  const std::pair<const char*, Bytes> cases[] = {
      {"not zlib", Bytes{'G', 'N', 'U', 'T', 'E', 'L', 'L', 'A'}},
      {"reserved block type", reservedBlock},
      {"stored block lengths", storedLengths},
      {"header check", badCheck},
      {"preset dictionary", dictionary},
      {"bytes after the end", endedThenMore},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    Inflater inflater;
    Bytes out;
    bool ok = true;
    for (std::size_t at = 0; at < wire.size() && ok; at += 3) {
      ok = inflater.inflate(wire.data() + at, std::min<std::size_t>(3, wire.size() - at), out);
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(inflater.failed());
  }
}

}  // namespace
}  // namespace qv::net
