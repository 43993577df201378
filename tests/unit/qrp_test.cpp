#include "gnutella/qrp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gnutella/descriptor.h"
#include "library/file_table.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv::gnutella {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The reference values published with the query routing document.
TEST(QrpHashTest, MatchesThePublishedValues) {
  struct Vector {
    std::string_view word;
    int bits;
    std::uint32_t hash;
  };
  const Vector vectors[] = {
      {"", 13, 0},
      {"eb", 13, 6791},
      {"ebc", 13, 7082},
      {"ebck", 13, 6698},
      {"ebckl", 13, 3179},
      {"ebcklm", 13, 3235},
      {"ebcklme", 13, 6438},
      {"ebcklmen", 13, 1062},
      {"ebcklmenq", 13, 3527},
      {"", 16, 0},
      {"n", 16, 65003},
      {"nd", 16, 54193},
      {"ndf", 16, 4953},
      {"ndfl", 16, 58201},
      {"ndfla", 16, 34830},
      {"ndflal", 16, 36910},
      {"ndflale", 16, 34586},
      {"ndflalem", 16, 37658},
      {"ndflaleme", 16, 45559},
      {"ol2j34lj", 10, 318},
      {"asdfas23", 10, 503},
      {"9um3o34fd", 10, 758},
      {"a234d", 10, 281},
      {"a3f", 10, 767},
      {"3nja9", 10, 581},
      {"2459345938032343", 10, 146},
      {"7777a88a8a8a8", 10, 342},
      {"asdfjklkj3k", 10, 861},
      {"adfk32l", 10, 1011},
      {"zzzzzzzzzzz", 10, 944},
      {"3NJA9", 10, 581},
      {"3nJa9", 10, 581},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(qrpHash(v.word, v.bits), v.hash) << '"' << v.word << "\" " << v.bits;
  }
}

TEST(QrpKeywordsTest, SplitsLowerCasesAndAddsStems) {
  struct Case {
    std::string_view name;
    std::vector<std::string> keywords;
  };
  const Case cases[] = {
      {"Song.MP3", {"song", "mp3"}},
      {"a bc DEF ghij", {"def", "ghij"}},  // under 3 characters: left out
      {"Songs", {"songs", "song"}},
      {"artist", {"artist", "artis", "arti"}},
      {"downloading", {"downloading", "downloadin", "downloadi", "download"}},
      {"caf\xc3\xa9_x-y+zzz,www", {"caf", "zzz", "www"}},  // bytes above 0x7F separate
      {"song song SONG", {"song"}},                        // each once
      {"2001 beat2000", {"2001", "beat2000", "beat200", "beat20", "beat2"}},
      {"", {}},
      {"..--__", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qrpKeywords(c.name), c.keywords) << c.name;
  }
}

std::function<platform::Guid()> countingIds() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next] {
    platform::Guid id{};
    id.fill(++*next);
    return id;
  };
}

// Feeds descriptors to a decoder; the result of the last one.
QrpDecoder::Result feed(QrpDecoder& decoder, const std::vector<Bytes>& messages) {
  QrpDecoder::Result result = QrpDecoder::Result::Bad;
  for (const Bytes& m : messages) {
    result = decoder.take(m.data() + kHeaderSize, m.size() - kHeaderSize);
    if (result == QrpDecoder::Result::Bad) break;
  }
  return result;
}

TEST(QrpUpdateTest, DescriptorsCarryTheTableToADecoder) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::size_t minPatches;
  };
  std::vector<std::string> many;
  std::mt19937 random(3);
  for (int i = 0; i < 6000; ++i) {
    std::string name;
    for (int w = 0; w < 3; ++w) {
      for (int k = 0; k < 6; ++k) name.push_back(static_cast<char>('a' + random() % 26));
      name.push_back(' ');
    }
    many.push_back(name);
  }
  const Case cases[] = {
      {"empty library", {}, 1},
      {"a few files", {"Artist - Some Song.mp3", "holiday_photos_2003.zip", "README"}, 1},
      {"many files", many, 2},  // more than one PATCH payload's worth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QrpTable table;
    std::set<std::uint32_t> slots;
    for (const std::string& name : c.names) {
      table.addFileName(name);
      for (const std::string& word : qrpKeywords(name)) slots.insert(qrpHash(word, 16));
    }
    // Exactly the keywords' slots, nothing else.
    EXPECT_EQ(table.presentCount(), slots.size());

    const std::vector<Bytes> messages = encodeQrpUpdate(table, countingIds());
    ASSERT_GE(messages.size(), 1 + c.minPatches);
    std::set<platform::Guid> ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Bytes& m = messages[i];
      ASSERT_GE(m.size(), kHeaderSize + 1);
      const DescriptorHeader header = readHeader(m.data());
      EXPECT_EQ(header.function, kRouteTableUpdate);
      EXPECT_EQ(header.ttl, 1);
      EXPECT_EQ(header.hops, 0);
      EXPECT_EQ(header.payloadLength, m.size() - kHeaderSize);
      EXPECT_LE(header.payloadLength, kQrpMaxPatchPayload);
      ids.insert(header.id);
      if (i == 0) {
        EXPECT_EQ(Bytes(m.begin() + kHeaderSize, m.end()),
                  (Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 7}));
      } else {
        const std::uint8_t* p = m.data() + kHeaderSize;
        EXPECT_EQ(p[0], kQrpPatch);
        EXPECT_EQ(p[1], i);
        EXPECT_EQ(p[2], messages.size() - 1);
        EXPECT_EQ(p[3], 1);  // zlib
        EXPECT_EQ(p[4], 4);  // bits per entry
      }
    }
    EXPECT_EQ(ids.size(), messages.size());

    QrpDecoder decoder;
    ASSERT_EQ(feed(decoder, messages), QrpDecoder::Result::Complete);
    ASSERT_TRUE(decoder.hasTable());
    EXPECT_EQ(decoder.table(), table);
    for (const std::string& name : c.names) {
      for (const std::string& word : qrpKeywords(name)) EXPECT_TRUE(decoder.table().mayHave(word));
    }
  }
}

// The patch bytes themselves, read without our decoder: one entry of
// 1 - infinity (0xA) per present slot, the even slot of a pair in the high
// nibble, zeros elsewhere, one zlib stream across the PATCH fragments.
TEST(QrpUpdateTest, PatchHoldsFourBitEntriesHighNibbleFirst) {
  QrpTable table;
  table.addWord("ndflaleme");  // slot 45559: odd, low nibble of byte 22779
  table.addWord("ndfla");      // slot 34830: even, high nibble of byte 17415
  const std::vector<Bytes> messages = encodeQrpUpdate(table, countingIds());
  Bytes compressed;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    compressed.insert(compressed.end(), messages[i].begin() + kHeaderSize + 5, messages[i].end());
  }
  uLongf size = 1 << 16;
  Bytes raw(size);
  ASSERT_EQ(uncompress(raw.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())),
            Z_OK);
  raw.resize(size);
  ASSERT_EQ(raw.size(), 32768u);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::uint8_t expected = i == 22779 ? 0x0A : i == 17415 ? 0xA0 : 0x00;
    ASSERT_EQ(raw[i], expected) << "byte " << i;
  }
}

Bytes zlibOf(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

Bytes resetOf(std::uint32_t size, std::uint8_t infinity) {
  return {0x00,
          static_cast<std::uint8_t>(size),
          static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 24),
          infinity};
}

Bytes patchOf(std::uint8_t seq, std::uint8_t seqSize, std::uint8_t compressor, std::uint8_t bits,
              const Bytes& data) {
  Bytes out(5 + data.size());
  const std::uint8_t header[] = {0x01, seq, seqSize, compressor, bits};
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + 5);
  return out;
}

QrpDecoder::Result takeAll(QrpDecoder& decoder, const std::vector<Bytes>& payloads) {
  QrpDecoder::Result result = QrpDecoder::Result::Bad;
  for (const Bytes& p : payloads) {
    result = decoder.take(p.data(), p.size());
    if (result == QrpDecoder::Result::Bad) break;
  }
  return result;
}

TEST(QrpDecoderTest, AddsSignedEntriesToTheTable) {
  // 8 slots, infinity 7. 8-bit entries: slot 1 to 1 (present), slot 2 to 6
  // (present), slot 3 to 7 (absent).
  QrpDecoder decoder;
  const Bytes first = {0, static_cast<std::uint8_t>(-6), static_cast<std::uint8_t>(-1), 0, 0, 0,
                       0, static_cast<std::uint8_t>(-7)};
  ASSERT_EQ(takeAll(decoder, {resetOf(8, 7), patchOf(1, 1, 0, 8, first)}),
            QrpDecoder::Result::Complete);
  const std::vector<bool> afterFirst = {false, true, true, false, false, false, false, true};
  for (std::size_t slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(decoder.table().present(slot), afterFirst[slot]) << slot;
  }
  // A second sequence of 4-bit entries, in two fragments, high nibble first:
  // slot 0 down to 0, slot 1 back to 7, slot 7 up to 7.
  const Bytes second = zlibOf({0x96, 0x00, 0x00, 0x07});
  const Bytes fragment1(second.begin(), second.begin() + 3);
  const Bytes fragment2(second.begin() + 3, second.end());
  ASSERT_EQ(takeAll(decoder, {patchOf(1, 2, 1, 4, fragment1)}), QrpDecoder::Result::Taken);
  ASSERT_EQ(takeAll(decoder, {patchOf(2, 2, 1, 4, fragment2)}), QrpDecoder::Result::Complete);
  const std::vector<bool> afterSecond = {true, false, true, false, false, false, false, false};
  for (std::size_t slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(decoder.table().present(slot), afterSecond[slot]) << slot;
  }
}

TEST(QrpDecoderTest, RefusesMalformedUpdates) {
  const Bytes table8(8, 0);  // 16 slots of 4 bits
  const Bytes good = zlibOf(table8);
  Bytes longer = zlibOf(Bytes(9, 0));
  Bytes shorter = zlibOf(Bytes(7, 0));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes corrupt = good;
  corrupt[2] |= 0x06;
  const Bytes half1(good.begin(), good.begin() + 4);
  const Bytes half2(good.begin() + 4, good.end());
  struct Case {
    const char* label;
    std::vector<Bytes> payloads;
  };
  const Case cases[] = {
      {"empty payload", {Bytes{}}},
      {"unknown variant", {Bytes{0x02, 0, 0, 0, 0}}},
      {"patch before reset", {patchOf(1, 1, 1, 4, good)}},
      {"reset too short", {Bytes{0x00, 16, 0, 0, 0}}},
      {"reset too long", {Bytes{0x00, 16, 0, 0, 0, 7, 0}}},
      {"table of 0", {resetOf(0, 7)}},
      {"table of 1", {resetOf(1, 7)}},
      {"table not a power of two", {resetOf(24, 7)}},
      {"table too large", {resetOf(kQrpMaxTableSize * 2, 7)}},
      {"table size wraps", {resetOf(0xFFFFFFFF, 7)}},
      {"infinity 0", {resetOf(16, 0)}},
      {"patch header cut", {resetOf(16, 7), Bytes{0x01, 1, 1, 1}}},
      {"sequence size 0", {resetOf(16, 7), patchOf(1, 0, 1, 4, good)}},
      {"starts at 2", {resetOf(16, 7), patchOf(2, 2, 1, 4, good)}},
      {"skips a fragment",
       {resetOf(16, 7), patchOf(1, 3, 1, 4, half1), patchOf(3, 3, 1, 4, half2)}},
      {"size changes", {resetOf(16, 7), patchOf(1, 2, 1, 4, half1), patchOf(2, 3, 1, 4, half2)}},
      {"bits change", {resetOf(16, 7), patchOf(1, 2, 1, 4, half1), patchOf(2, 2, 1, 8, half2)}},
      {"seq past size", {resetOf(16, 7), patchOf(1, 1, 1, 4, good), patchOf(2, 1, 1, 4, good)}},
      {"entry bits 2", {resetOf(16, 7), patchOf(1, 1, 1, 2, good)}},
      {"entry bits 1", {resetOf(16, 7), patchOf(1, 1, 1, 1, good)}},
      {"compressor 2", {resetOf(16, 7), patchOf(1, 1, 2, 4, good)}},
      {"inflates past the table", {resetOf(16, 7), patchOf(1, 1, 1, 4, longer)}},
      {"inflates short of it", {resetOf(16, 7), patchOf(1, 1, 1, 4, shorter)}},
      {"bytes after the stream", {resetOf(16, 7), patchOf(1, 1, 1, 4, trailing)}},
      {"corrupt stream", {resetOf(16, 7), patchOf(1, 1, 1, 4, corrupt)}},
      {"stream cut", {resetOf(16, 7), patchOf(1, 1, 1, 4, half1)}},
      {"raw too long", {resetOf(16, 7), patchOf(1, 1, 0, 4, Bytes(9, 0))}},
      {"raw too short", {resetOf(16, 7), patchOf(1, 1, 0, 4, Bytes(7, 0))}},
      {"raw fragments too long",
       {resetOf(16, 7), patchOf(1, 2, 0, 4, Bytes(5, 0)), patchOf(2, 2, 0, 4, Bytes(5, 0))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QrpDecoder decoder;
    EXPECT_EQ(takeAll(decoder, c.payloads), QrpDecoder::Result::Bad);
    EXPECT_FALSE(decoder.hasTable());
  }

  // The same decoder recovers with the next RESET; the well-formed versions
  // of these updates are taken.
  QrpDecoder decoder;
  EXPECT_EQ(takeAll(decoder, {patchOf(1, 1, 1, 4, good)}), QrpDecoder::Result::Bad);
  EXPECT_EQ(
      takeAll(decoder, {resetOf(16, 7), patchOf(1, 2, 1, 4, half1), patchOf(2, 2, 1, 4, half2)}),
      QrpDecoder::Result::Complete);
  EXPECT_EQ(takeAll(decoder, {resetOf(16, 7), patchOf(1, 1, 0, 4, table8)}),
            QrpDecoder::Result::Complete);
  EXPECT_EQ(takeAll(decoder, {resetOf(kQrpMaxTableSize, 1)}), QrpDecoder::Result::Taken);
}

// The table of a library, as the scanner thread builds it with the library
// (and QrpTable::addFileName, which walks the same keywords without making
// them), against the plain way: every keyword made, hashed on its own.
TEST(QrpTableTest, ALibrarysKeywordSlotsAreTheSlotsOfItsKeywords) {
  std::vector<std::string> names = {
      "Song.MP3", "a bc DEF ghij", "Songs", "downloading", "caf\xc3\xa9_x-y+zzz,www",
      "song song SONG", "2001 beat2000", "", "..--__", "abcd efghi jklmno pqrstuv",
      std::string(300, 'q') + "tail words past the cut"};
  std::mt19937 random(9);
  const std::string_view alphabet = "aBcdEfz09 ._-\xc3\xa9";
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    for (int c = 0, n = static_cast<int>(random() % 40); c < n; ++c) {
      name.push_back(alphabet[random() % alphabet.size()]);
    }
    names.push_back(name);
  }
  for (const int bits : {16, 10, 20}) {
    SCOPED_TRACE(bits);
    QrpTable plain(bits);
    QrpTable walked(bits);
    for (const std::string& name : names) {
      for (const std::string& word : qrpKeywords(name)) plain.setPresent(qrpHash(word, bits), true);
      walked.addFileName(name);
    }
    EXPECT_EQ(walked, plain);
    if (bits == 16) {
      library::FileTable table;
      for (const std::string& name : names) table.add("d", name, 1);
      table.finish();
      EXPECT_EQ(QrpTable(table.keywordSlots()), plain);
      EXPECT_EQ(table.keywordSlots().count(), plain.presentCount());
    }
  }
}

// --- a leaf's route table on its ultrapeer links --------------------------------

// An ultrapeer linked to the servent over 127.0.0.1 (a plain 0.6 link that it
// opens), keeping the route table updates the servent sends it.
class UltrapeerLink {
 public:
  explicit UltrapeerLink(platform::EventLoop& loop) : loop_(loop), peer_(loop) {}

  bool open(core::Servent& servent) {
    peer_.connectTo(servent.listener().port());
    if (!test::waitFor(loop_, [&] { return peer_.connected(); })) return false;
    peer_.send("GNUTELLA CONNECT/0.6\r\nUser-Agent: Test\r\nX-Ultrapeer: True\r\n\r\n");
    if (!test::waitFor(loop_, [&] { return blockEnd() != std::string::npos; })) return false;
    if (!peer_.received().starts_with("GNUTELLA/0.6 200")) return false;
    peer_.send("GNUTELLA/0.6 200 OK\r\n\r\n");
    return true;
  }

  // The route table updates received: how many tables (RESETs) began.
  int tables() const {
    int resets = 0;
    for (const std::string& payload : updates()) resets += payload[0] == 0x00;
    return resets;
  }
  // The last table received whole, as the decoder rebuilds it.
  std::optional<QrpTable> lastTable() const {
    QrpDecoder decoder;
    std::optional<QrpTable> last;
    for (const std::string& payload : updates()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
      if (decoder.take(p, payload.size()) == QrpDecoder::Result::Complete) last = decoder.table();
    }
    return last;
  }

 private:
  std::size_t blockEnd() const { return peer_.received().find("\r\n\r\n"); }
  // The payloads of the route table updates after the handshake block.
  std::vector<std::string> updates() const {
    std::vector<std::string> out;
    const std::string& in = peer_.received();
    std::size_t at = blockEnd();
    if (at == std::string::npos) return out;
    at += 4;
    while (in.size() - at >= kHeaderSize) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(in.data() + at);
      const std::size_t length = h[19] | h[20] << 8 | h[21] << 16 | std::size_t{h[22]} << 24;
      if (in.size() - at - kHeaderSize < length) break;
      if (h[16] == kRouteTableUpdate && length > 0) {
        out.push_back(in.substr(at + kHeaderSize, length));
      }
      at += kHeaderSize + length;
    }
    return out;
  }

  platform::EventLoop& loop_;
  test::ScriptedPeer peer_;
};

// Each ultrapeer gets the table when its link comes up; after a rescan every
// ultrapeer gets the new table once when the keywords changed, and nothing
// when they did not: the same files again, names that differ only in case,
// or the hashed table that follows the one shared before its files were read.
TEST(LeafRoutingTest, TablesGoToUltrapeersOnlyWhenTheKeywordsChange) {
  platform::EventLoop loop;
  test::Sandbox share;
  share.write("alpha song.mp3", "a");
  share.write("beta tune.mp3", "b");
  test::ServentHarness s(loop, "port=0\nkeepupnet=0\nextlist=mp3\ndatabasepath=" + share.path());
  s->start();
  library::Library& library = s->library();
  const auto rescan = [&] {
    library.requestScan({share.path(), "mp3"});
    return test::waitFor(loop, [&] { return !library.scanning(); });
  };
  ASSERT_TRUE(test::waitFor(loop, [&] { return library.fileCount() == 2 && !library.scanning(); }));

  UltrapeerLink first(loop);
  ASSERT_TRUE(first.open(*s));
  ASSERT_TRUE(test::waitFor(loop, [&] { return first.tables() == 1 && first.lastTable(); }));
  EXPECT_TRUE(first.lastTable()->mayHave("alpha"));
  EXPECT_TRUE(first.lastTable()->mayHave("tune"));
  EXPECT_FALSE(first.lastTable()->mayHave("zeppelin"));

  ASSERT_TRUE(rescan());
  std::filesystem::rename(share.file("alpha song.mp3"), share.file("ALPHA Song.mp3"));
  ASSERT_TRUE(rescan());
  test::runFor(loop, 100);
  EXPECT_EQ(first.tables(), 1) << "the same keywords: nothing sent";

  // A new file: shared first without its hash, then hashed; one table.
  share.write("zeppelin.mp3", "z");
  ASSERT_TRUE(rescan());
  ASSERT_TRUE(test::waitFor(loop, [&] { return first.tables() == 2; }));
  test::runFor(loop, 100);
  EXPECT_EQ(first.tables(), 2);
  ASSERT_TRUE(first.lastTable());
  EXPECT_TRUE(first.lastTable()->mayHave("zeppelin"));
  EXPECT_TRUE(first.lastTable()->mayHave("alpha"));

  // A second ultrapeer gets the current table; the first gets nothing again.
  UltrapeerLink second(loop);
  ASSERT_TRUE(second.open(*s));
  ASSERT_TRUE(test::waitFor(loop, [&] { return second.tables() == 1 && second.lastTable(); }));
  EXPECT_EQ(*second.lastTable(), *first.lastTable());
  test::runFor(loop, 50);
  EXPECT_EQ(first.tables(), 2);
  EXPECT_EQ(second.tables(), 1);

  // A file gone takes its keywords with it.
  std::filesystem::remove(share.file("zeppelin.mp3"));
  ASSERT_TRUE(rescan());
  ASSERT_TRUE(test::waitFor(loop, [&] { return first.tables() == 3 && second.tables() == 2; }));
  ASSERT_TRUE(test::waitFor(
      loop, [&] { return first.lastTable() && !first.lastTable()->mayHave("zeppelin"); }));
}

}  // namespace
}  // namespace qv::gnutella
