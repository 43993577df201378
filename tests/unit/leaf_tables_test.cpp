#include "gnutella/leaf_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "gnutella/descriptor.h"

namespace qv::gnutella {
namespace {

using Bytes = std::vector<std::uint8_t>;

QrpTable tableOf(int bits, std::initializer_list<std::string_view> names) {
  QrpTable table(bits);
  for (const std::string_view name : names) table.addFileName(name);
  return table;
}

// The payloads of the update a leaf of ours sends for `table`: a RESET, then
// its compressed PATCH messages, descriptor headers stripped.
std::vector<Bytes> updateFor(const QrpTable& table) {
  std::vector<Bytes> payloads;
  for (const Bytes& m : encodeQrpUpdate(table, [] { return platform::Guid{}; })) {
    payloads.emplace_back(m.begin() + kHeaderSize, m.end());
  }
  return payloads;
}

// Feeds every payload; returns what take() said of each.
std::vector<bool> feed(LeafTables& tables, platform::Socket socket,
                       const std::vector<Bytes>& payloads) {
  std::vector<bool> changed;
  for (const Bytes& p : payloads) changed.push_back(tables.take(socket, p.data(), p.size()));
  return changed;
}

bool mayMatch(const LeafTables& tables, platform::Socket socket, std::string_view text) {
  return tables.mayMatch(socket, QueryWords(text));
}

Bytes resetOf(std::uint32_t size) {
  return {kQrpReset,
          static_cast<std::uint8_t>(size),
          static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 24),
          7};
}

// An uncompressed PATCH of 8-bit entries for a table of `size` slots: -6
// (infinity 7 down to 1) at the slots of `words`, 0 elsewhere, cut into
// `parts` messages.
std::vector<Bytes> plainPatch(std::size_t size, std::initializer_list<std::string_view> words,
                              int parts) {
  int bits = 0;
  while ((std::size_t{1} << bits) < size) ++bits;
  Bytes entries(size, 0);
  for (const std::string_view w : words) entries[qrpHash(w, bits)] = static_cast<std::uint8_t>(-6);
  std::vector<Bytes> payloads;
  const std::size_t step = size / static_cast<std::size_t>(parts);
  for (int i = 0; i < parts; ++i) {
    Bytes p = {kQrpPatch, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(parts), 0, 8};
    p.insert(p.end(), entries.begin() + static_cast<std::ptrdiff_t>(i * step),
             entries.begin() + static_cast<std::ptrdiff_t>((i + 1) * step));
    payloads.push_back(std::move(p));
  }
  return payloads;
}

TEST(QueryKeywordsTest, ReadsAQueryAsFileNamesAreRead) {
  struct Case {
    std::string_view text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Beatles HELP", {"beatles", "help"}},
      {"beatles, help! (live)", {"beatles", "help", "live"}},
      {"a bc def", {"def"}},                           // under 3 characters: left out
      {"Caf\xC3\xA9 del Mar", {"caf", "del", "mar"}},  // an accented letter ends a word
      {"songs", {"songs"}},                            // no stems of its own
      {"help HELP help", {"help"}},
      {"\\", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(queryKeywords(c.text), c.words) << c.text;
}

class LeafTablesTest : public ::testing::Test {
 protected:
  static constexpr platform::Socket kLeaf = 5;
  LeafTables tables;
};

TEST_F(LeafTablesTest, RoutesAQueryOnlyWhenEveryKeywordIsInTheLeafsTable) {
  feed(tables, kLeaf,
       updateFor(tableOf(
           16, {"Beatles - Help.mp3", "Caf\xC3\xA9 del Mar.ogg", "downloading songs.txt"})));
  ASSERT_TRUE(tables.hasTable(kLeaf));
  struct Case {
    std::string_view text;
    bool routed;
  };
  const Case cases[] = {
      {"beatles help", true},
      {"BEATLES Help", true},
      {"beatles, help!", true},
      {"beatles yesterday", false},  // one word missing
      {"yesterday", false},
      {"caf\xC3\xA9", true},  // "caf", as the file name was read
      {"cafe", false},        // not a word of the name
      {"download", true},     // a stem the name added
      {"songs song", true},
      {"son", false},     // shorter than any stem
      {"be help", true},  // "be" is under the minimum: only "help" counts
      {"be", false},      // no keyword at all
      {"\\", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mayMatch(tables, kLeaf, c.text), c.routed) << c.text;
  EXPECT_FALSE(mayMatch(tables, kLeaf + 1, "beatles")) << "another link";
}

TEST_F(LeafTablesTest, ALeafWithoutAWholeTableGetsNoQuery) {
  const std::vector<Bytes> update = updateFor(tableOf(16, {"Beatles - Help.mp3"}));
  ASSERT_EQ(update.size(), 2u);

  EXPECT_FALSE(mayMatch(tables, kLeaf, "beatles")) << "nothing received";
  EXPECT_TRUE(tables.take(kLeaf, update[0].data(), update[0].size()));
  EXPECT_TRUE(tables.hasTable(kLeaf)) << "a RESET is an empty table";
  EXPECT_FALSE(mayMatch(tables, kLeaf, "beatles"));
  EXPECT_TRUE(tables.take(kLeaf, update[1].data(), update[1].size()));
  EXPECT_TRUE(mayMatch(tables, kLeaf, "beatles"));

  // A payload the decoder refuses drops the table until the next RESET.
  const Bytes bad = {0x02, 0, 0};
  EXPECT_TRUE(tables.take(kLeaf, bad.data(), bad.size()));
  EXPECT_FALSE(tables.hasTable(kLeaf));
  EXPECT_FALSE(mayMatch(tables, kLeaf, "beatles"));
  EXPECT_FALSE(tables.take(kLeaf, update[1].data(), update[1].size())) << "a PATCH without RESET";
  EXPECT_FALSE(mayMatch(tables, kLeaf, "beatles"));

  feed(tables, kLeaf, update);
  EXPECT_TRUE(mayMatch(tables, kLeaf, "beatles"));
  tables.forget(kLeaf);
  EXPECT_FALSE(tables.hasTable(kLeaf));
  EXPECT_FALSE(mayMatch(tables, kLeaf, "beatles"));
  EXPECT_EQ(tables.leafCount(), 0u);
  EXPECT_EQ(tables.slotsHeld(), 0u);
}

TEST_F(LeafTablesTest, APatchAppliesOnTopOfThePreviousTableWhichRoutesUntilItIsWhole) {
  const Bytes reset = resetOf(256);
  tables.take(kLeaf, reset.data(), reset.size());
  ASSERT_EQ(feed(tables, kLeaf, plainPatch(256, {"beatles"}, 1)), std::vector<bool>{true});

  const std::vector<Bytes> second = plainPatch(256, {"yesterday"}, 2);
  EXPECT_FALSE(tables.take(kLeaf, second[0].data(), second[0].size()));
  EXPECT_TRUE(mayMatch(tables, kLeaf, "beatles")) << "the previous table still routes";
  EXPECT_FALSE(mayMatch(tables, kLeaf, "yesterday"));
  EXPECT_TRUE(tables.take(kLeaf, second[1].data(), second[1].size()));
  EXPECT_TRUE(mayMatch(tables, kLeaf, "beatles yesterday"));
}

TEST_F(LeafTablesTest, GenerationMovesOnlyWhenATableChanges) {
  const std::vector<Bytes> update = updateFor(tableOf(16, {"Beatles - Help.mp3"}));
  const Bytes bad = {0x02};
  std::uint64_t before = tables.generation();
  const auto moved = [&] {
    const bool m = tables.generation() != before;
    before = tables.generation();
    return m;
  };

  EXPECT_FALSE(tables.take(kLeaf, bad.data(), bad.size()));
  EXPECT_FALSE(moved()) << "refused without a table to drop";
  EXPECT_EQ(feed(tables, kLeaf, update), (std::vector<bool>{true, true}));
  EXPECT_TRUE(moved());
  // A patch changing no slot, then the first part of a two-part one.
  EXPECT_EQ(feed(tables, kLeaf, plainPatch(65536, {}, 1)), std::vector<bool>{false});
  const Bytes firstHalf = plainPatch(65536, {"new"}, 2)[0];
  EXPECT_FALSE(tables.take(kLeaf, firstHalf.data(), firstHalf.size()));
  EXPECT_FALSE(moved());

  const platform::Socket other = kLeaf + 1;
  const Bytes reset = resetOf(64);
  EXPECT_TRUE(tables.take(other, reset.data(), reset.size()));
  EXPECT_TRUE(moved()) << "a new, empty table";
  EXPECT_FALSE(tables.take(other, reset.data(), reset.size()));
  EXPECT_FALSE(moved()) << "empty again";
  EXPECT_TRUE(tables.take(other, resetOf(128).data(), 6));
  EXPECT_TRUE(moved()) << "another size";

  tables.forget(kLeaf + 2);
  EXPECT_FALSE(moved()) << "never seen";
  EXPECT_TRUE(tables.take(other, bad.data(), bad.size()));
  EXPECT_TRUE(moved());
  tables.forget(other);
  EXPECT_FALSE(moved()) << "it had no table";
  tables.forget(kLeaf);
  EXPECT_TRUE(moved());
}

TEST_F(LeafTablesTest, MergesTablesOfEverySize) {
  const std::initializer_list<std::string_view> bigNames = {"Beatles - Help.mp3"};
  const std::initializer_list<std::string_view> smallNames = {"Yesterday (remix).ogg"};
  const std::initializer_list<std::string_view> ownNames = {"Quartet in G.flac"};
  feed(tables, 1, updateFor(tableOf(16, bigNames)));
  feed(tables, 2, updateFor(tableOf(13, smallNames)));
  const QrpTable own = tableOf(16, ownNames);
  const std::vector<std::string_view> present = {"beatles", "help",    "yesterday",
                                                 "remix",   "quartet", "flac"};
  const std::vector<std::string_view> absent = {"stones", "angie", "symphony", "zeppelin",
                                                "jazz",   "piano", "movie",    "video"};

  for (const int bits : {20, 16, 14, 13, 8}) {
    const QrpTable merged = tables.merged(bits, &own);
    EXPECT_EQ(merged.bits(), bits);
    for (const std::string_view w : present) EXPECT_TRUE(merged.mayHave(w)) << w << " " << bits;
    if (bits >= 14) {
      for (const std::string_view w : absent) EXPECT_FALSE(merged.mayHave(w)) << w << " " << bits;
    }
  }

  // Down to fewer slots or at the same size, a slot is the word's slot at
  // that size: exactly the table built there.
  QrpTable all13 = tableOf(13, bigNames);
  for (const auto n : smallNames) all13.addFileName(n);
  for (const auto n : ownNames) all13.addFileName(n);
  EXPECT_EQ(tables.merged(13, &own), all13);
  const QrpTable big16 = tableOf(16, bigNames);
  LeafTables big;
  feed(big, 1, updateFor(big16));
  EXPECT_EQ(big.merged(16, nullptr), big16);
  EXPECT_EQ(LeafTables().merged(16, nullptr), QrpTable(16)) << "nothing to merge";

  // Up to more slots, each slot of the 13-bit table covers a run of 8.
  LeafTables small;
  feed(small, 1, updateFor(tableOf(13, smallNames)));
  const std::size_t smallCount = tableOf(13, smallNames).presentCount();
  EXPECT_EQ(small.merged(16, nullptr).presentCount(), smallCount * 8);
  EXPECT_EQ(small.merged(20, nullptr).presentCount(), smallCount * 128);
}

TEST(LeafTablesBoundsTest, KeepsNoMoreLeavesOrSlotsThanItsBounds) {
  LeafTables tables(3, std::size_t{1} << 17);
  const std::vector<Bytes> update = updateFor(tableOf(16, {"Beatles - Help.mp3"}));
  feed(tables, 1, update);
  feed(tables, 2, update);
  EXPECT_EQ(tables.slotsHeld(), std::size_t{1} << 17);

  // A third table of 2^16 slots is over the slots' bound: refused whole.
  EXPECT_EQ(feed(tables, 3, update), (std::vector<bool>{false, false}));
  EXPECT_FALSE(tables.hasTable(3));
  // A fourth leaf is over the leaves' bound.
  const Bytes small = resetOf(64);
  EXPECT_FALSE(tables.take(4, small.data(), small.size()));
  EXPECT_EQ(tables.leafCount(), 3u);
  EXPECT_FALSE(tables.hasTable(4));

  // A leaf may send its table again at its size, but not grow past the bound,
  // which drops the table it had.
  feed(tables, 2, update);
  EXPECT_TRUE(mayMatch(tables, 2, "beatles"));
  EXPECT_TRUE(tables.take(2, resetOf(1 << 17).data(), 6));
  EXPECT_FALSE(tables.hasTable(2));
  EXPECT_EQ(tables.slotsHeld(), std::size_t{1} << 16);

  // The slots it gave up make room for another.
  EXPECT_EQ(feed(tables, 3, update), (std::vector<bool>{true, true}));
  EXPECT_TRUE(mayMatch(tables, 3, "beatles"));
  tables.forget(1);
  EXPECT_TRUE(tables.take(4, small.data(), small.size()));
  EXPECT_EQ(tables.leafCount(), 3u);
  EXPECT_EQ(tables.slotsHeld(), (std::size_t{1} << 16) + 64);
}

}  // namespace
}  // namespace qv::gnutella
