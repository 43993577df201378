/*
 * Checks the library's file-sharing and search rules, each against a plain reference written here
 * in the test. ExtensionRule decides from a name and a semicolon list whether a file is shared,
 * and matchesQuery decides whether a search text fits a name. FileTable holds entries numbered
 * from 1: add() appends them, finish() (optionally given an earlier finished table) prepares
 * lookup, and findMatches and findBySha1 answer queries. Every search result is compared with a
 * walk over entries in index order, including tables never finished or grown after finish().
 */
#include "library/file_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "library/extension_rule.h"
#include "library/keywords.h"
#include "library/word_query.h"
#include "platform/sha1.h"

namespace qv::library {
namespace {

// An item counts only where its first occurrence in the name begins exactly three characters
// before the end. For "mp3 mix.mp3", "mp3" first appears at 0 but 11 - 3 = 8, so it is not shared.
// For "a.itx", "it" appears at 2 and 5 - 3 = 2, so it is shared.
TEST(IsSharedFileTest, FirstOccurrenceMustBeginThreeBeforeTheEnd) {
  const std::string defaults =
      "mp3;mp2;mp1;mpg;vqf;avi;mpeg;wav;mod;voc;it;xm;s3m;stm;wma;mov;asf;zip;rar";
  struct Case {
    const char* name;
    const char* extensions;
    bool shared;
  };
  const Case cases[] = {
      {"song.mp3", "mp3", true},
      {"songmp3", "mp3", true},
      {"mp3 mix.mp3", "mp3", false},  // the first mp3 is at the start
      {"mp3 mix.mp3", defaults.c_str(), false},
      {"mix.mp3", defaults.c_str(), true},
      {"SONG.MP3", "mp3", true},
      {"song.mp3", "MP3", true},
      {"tune.xm", defaults.c_str(), false},
      {"clip.mpeg", defaults.c_str(), false},
      {"a.itx", defaults.c_str(), true},  // through "it"
      {"song.mp3", "", false},
      {"song.mp3", ";;", false},
      {"song.mp3", ";;wav;;mp3;", true},  // empty items are skipped
      {"mp3", "mp3", true},
      {"p3", "p3", false},
      {"", "mp3", false},
      {"song.mp3.txt", "mp3", false},
      {"abcabc", "abc", false},  // first occurrence decides, not the last
      {"xabc", "abc", true},
  };
  // Each case builds its own ExtensionRule from the list, so no state carries over between cases.
  for (const Case& c : cases) {
    EXPECT_EQ(ExtensionRule(c.extensions).matches(c.name), c.shared)
        << '"' << c.name << "\" under \"" << c.extensions << '"';
  }
}

// The rule as written, applied the plain way: the whole name lower-cased and
// searched for every item.
bool sharedByTheRule(std::string name, const std::string& extensions) {
  for (char& c : name) c = lowerAscii(c);
  std::size_t start = 0;
  // Using <= rather than < also visits the item after the last ';', which may be empty; start =
  // end + 1 then passes the size and ends the loop.
  while (start <= extensions.size()) {
    std::size_t end = extensions.find(';', start);
    if (end == std::string::npos) end = extensions.size();
    std::string item = extensions.substr(start, end - start);
    for (char& c : item) c = lowerAscii(c);
    // The size check keeps size() - 3 from wrapping below zero. A missing item gives npos, which
    // never equals size() - 3. So "p3" under "p3" is false.
    if (!item.empty() && name.size() >= 3 && name.find(item) == name.size() - 3) return true;
    start = end + 1;
  }
  return false;
}

TEST(IsSharedFileTest, AgreesWithTheRuleAppliedToTheWholeName) {
  // The fixed seed makes each run draw the same 20000 cases, so a failure can be repeated.
  std::mt19937 random(11);
  // Draws uniformly from 0 to n - 1, so n must be at least 1.
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  static const char* const kPieces[] = {"mp3", "MP", "3", "p3", ".", "a", "it", "IT", "x",
                                        "mpeg", "s", "wav", "\xff", " ", "m", "zip", "ip"};
  // Joins from zero up to `most` random pieces, so empty names and empty items occur. Upper-case
  // pieces, a blank and "\xff" exercise case folding and bytes beyond ASCII.
  const auto pieces = [&](std::size_t most) {
    std::string out;
    for (std::size_t i = 0, n = below(most + 1); i < n; ++i) {
      out += kPieces[below(std::size(kPieces))];
    }
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string name = pieces(5);
    std::string extensions;
    // Up to three items, each followed by ';'. pieces(2) may return nothing, which gives empty
    // items such as ";;".
    for (std::size_t k = 0, n = below(4); k < n; ++k) extensions += pieces(2) + ";";
    ASSERT_EQ(ExtensionRule(extensions).matches(name), sharedByTheRule(name, extensions))
        << '"' << name << "\" under \"" << extensions << '"';
  }
}

// Words are split on blanks and asterisks. Each word must occur in the name, ignoring ASCII case,
// in any order, and only the first 255 characters of the text and of the name take part.
TEST(MatchesQueryTest, WordRule) {
  struct Case {
    std::string text;
    std::string name;
    bool matches;
  };
  const std::string longName = std::string(250, 'x') + "beatles.mp3";  // BEATLES straddles 255
  const std::string longText = std::string(255, ' ') + "nomatch";
  // In longName, "beatles" starts at 250 and ends at 256, past the cutoff, so it is not found,
  // while "xxbeatl" ends at 254 and is found. longText cut at 255 leaves only blanks and so no
  // words. 254 blanks plus "ab" keeps just "a", which matches.
  const Case cases[] = {
      {"beatles help", "The Beatles - Help.mp3", true},
      {"beatles help", "Help - Beatles.mp3", true},
      {"beatles help", "Beatles - Yesterday.mp3", false},
      {"*.mp3", "song.mp3", true},
      {"*.mp3", "song.wav", false},
      {"mp3*live", "live set.mp3", true},
      {"mp3*live", "set.mp3", false},
      {"he", "The Beatles", true},
      {"", "anything", false},
      {"   ", "anything", false},
      {"***", "anything", false},
      {"  song   mp3  ", "song.mp3", true},
      {"a\tb", "a b.mp3", false},  // a tab is part of the word
      {"a\tb", "a\tb.mp3", true},
      {"ana", "banana", true},
      {"ana nan", "banana", true},  // overlapping words
      {"beatles", longName, false},
      {"xxbeatl", longName, true},
      {longText, "anything", false},  // only the first 255 characters count
      {std::string(254, ' ') + "ab", "a", true},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9.mp3", true},  // bytes beyond ASCII compare as is
      {"\xc3\xa9", "\xc3\x89.mp3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesQuery(c.text, c.name), c.matches)
        << '"' << c.text << "\" vs \"" << c.name << '"';
  }
}

// Entries are numbered from 1. Index 0 and any index past the count give nullptr, in an empty
// table too.
TEST(FileTableTest, IndicesSizesAndKilobytes) {
  FileTable table;
  EXPECT_EQ(table.fileCount(), 0u);
  EXPECT_EQ(table.entry(0), nullptr);
  EXPECT_EQ(table.entry(1), nullptr);

  ASSERT_TRUE(table.add("/music", "a.mp3", 1023));
  ASSERT_TRUE(table.add("/music/sub", "b.mp3", 1024));
  ASSERT_TRUE(table.add("/music", "big.avi", 5ull * 1024 * 1024 * 1024 + 7));
  ASSERT_TRUE(table.add("/music", "four.avi", 4ull * 1024 * 1024 * 1024));
  table.finish();

  EXPECT_EQ(table.fileCount(), 4u);
  EXPECT_EQ(table.entry(0), nullptr);
  EXPECT_EQ(table.entry(5), nullptr);
  ASSERT_NE(table.entry(1), nullptr);
  EXPECT_EQ(table.entry(1)->folder(), "/music");
  EXPECT_EQ(table.entry(1)->fileName, "a.mp3");
  EXPECT_EQ(table.entry(1)->fileSize, 1023u);
  EXPECT_EQ(table.entry(2)->folder(), "/music/sub");
  // 5 GiB is 5 × 2^30; modulo 2^32 this leaves 2^30, plus 7. 4 GiB is exactly 2^32, so entry 4
  // stores 0.
  EXPECT_EQ(table.entry(3)->fileSize, 1024u * 1024 * 1024 + 7);  // low 32 bits
  EXPECT_EQ(table.entry(4)->fileSize, 0u);
  // 1023 -> 0, 1024 -> 1, the 5 GiB file counts by its low 32 bits.
  EXPECT_EQ(table.kilobytesShared(), 0u + 1u + 1024u * 1024 + 0u);
}

// add() accepts up to kMaxFiles entries, which the last name "f99999.mp3" puts at 99,999, and then
// returns false. The refused file is neither searchable nor counted: each 2048-byte file adds 2
// kilobytes.
TEST(FileTableTest, FullAtNinetyNineThousandNineHundredNinetyNine) {
  FileTable table;
  for (std::uint32_t k = 1; k <= kMaxFiles; ++k) {
    ASSERT_TRUE(table.add("d", "f" + std::to_string(k) + ".mp3", 2048));
  }
  EXPECT_FALSE(table.add("d", "extra.mp3", 4096));
  table.finish();
  EXPECT_EQ(table.fileCount(), kMaxFiles);
  EXPECT_EQ(table.kilobytesShared(), 2u * kMaxFiles);  // the refused file is not counted
  EXPECT_EQ(table.entry(kMaxFiles)->fileName, "f99999.mp3");
  EXPECT_EQ(table.entry(kFileTableSize), nullptr);
  EXPECT_EQ(table.findMatches("extra"), std::vector<std::uint32_t>{});
  EXPECT_EQ(table.findMatches("f99999"), std::vector<std::uint32_t>{kMaxFiles});
}

// The reference: every entry in index order through matchesQuery.
std::vector<std::uint32_t> directWalk(const FileTable& table, const std::string& text,
                                      std::uint32_t limit) {
  // The loop stops once `limit` entries are found, so a limit of 0 gives an empty result, as
  // findMatches must.
  std::vector<std::uint32_t> found;
  for (std::uint32_t k = 1; k <= table.fileCount() && found.size() < limit; ++k) {
    if (matchesQuery(text, table.entry(k)->fileName)) found.push_back(k);
  }
  return found;
}

TEST(FileTableTest, FindMatchesKeepsIndexOrderAndTheLimit) {
  FileTable table;
  // Entries 1 to 300 are songs, and the three Beatles names become 301, 302 and 303.
  for (int k = 1; k <= 300; ++k) table.add("d", "Song " + std::to_string(k) + ".mp3", 1);
  table.add("d", "The Beatles - Help.mp3", 1);
  table.add("d", "Help - Beatles.mp3", 1);
  table.add("d", "Beatles - Yesterday.mp3", 1);
  table.finish();

  // All 303 names end in ".mp3", yet the default limit cuts the result to kMaxResults, with the
  // lowest indices kept first.
  const std::vector<std::uint32_t> all = table.findMatches("*.mp3");
  ASSERT_EQ(all.size(), kMaxResults);
  for (std::uint32_t i = 0; i < kMaxResults; ++i) EXPECT_EQ(all[i], i + 1);
  EXPECT_EQ(table.findMatches("song", 3), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(table.findMatches("beatles help"), (std::vector<std::uint32_t>{301, 302}));
  // The asterisk separates words like a blank, and case is ignored, so this matches the same two
  // entries as "beatles help".
  EXPECT_EQ(table.findMatches("BEATLES*HELP"), (std::vector<std::uint32_t>{301, 302}));
  EXPECT_TRUE(table.findMatches("beatles help", 0).empty());
  EXPECT_TRUE(table.findMatches("  * ").empty());
  EXPECT_TRUE(table.findMatches("").empty());
}

// Names and texts built from a few pieces so that matches are common, with
// blanks, tabs, asterisks, bytes beyond ASCII and names past 255 characters.
struct RandomLibrary {
  // The test seeds each library, so the names and texts it draws repeat from run to run.
  std::mt19937 random;
  explicit RandomLibrary(unsigned seed) : random(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  }

  std::string piece() {
    static const char* const kPieces[] = {
        "the", "live",     "LIVE", "Beatles", "help", "mix",   "a",  "ab",
        "an",  "ana",      "mp3",  ".mp3",    " ",    " ",     "-",  "\t",
        "*",   "\xc3\xa9", "\xff", "x",       "Zz",   "remix", "01", "tHe",
    };
    return kPieces[below(std::size(kPieces))];
  }
  std::string name() {
    std::string s;
    // One name in ten gets up to 120 pieces, so some names pass 255 characters. The rest get 1 to
    // 8 pieces.
    const std::size_t parts = 1 + below(below(10) == 0 ? 120 : 8);
    for (std::size_t i = 0; i < parts; ++i) s += piece();
    return s;
  }
  std::string text(const std::vector<std::string>& names) {
    std::string s;
    switch (below(5)) {
      case 0: {  // a slice of an existing name
        // The start may equal the name's size, giving an empty slice, and substr trims a count
        // that runs past the end.
        const std::string& n = names[below(names.size())];
        const std::size_t from = below(n.size() + 1);
        s = n.substr(from, below(12));
        break;
      }
      case 1:
        // Up to 299 blanks push the piece past the 255-character cutoff in most draws, so such
        // texts often have no words.
        s = std::string(below(300), ' ') + piece();
        break;
      default:
        for (std::size_t i = 0, parts = 1 + below(5); i < parts; ++i) {
          s += piece();
          if (below(2) != 0) s += below(4) == 0 ? "*" : " ";
        }
    }
    for (char& c : s) {
      // Subtracting 32 maps 'a'..'z' to 'A'..'Z'. About a third of the lower-case letters are
      // changed, to test that case is ignored.
      if (below(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return s;
  }
};

TEST(FileTableTest, FindMatchesEqualsTheDirectWalk) {
  // A small table shares few buckets among many trigrams (collisions); a
  // larger one uses more buckets.
  for (const std::uint32_t size : {1u, 40u, 3000u, 30000u}) {
    // Seeding with the size gives each table its own repeatable names.
    RandomLibrary lib(size);
    FileTable table;
    std::vector<std::string> names;
    for (std::uint32_t k = 0; k < size; ++k) {
      names.push_back(lib.name());
      table.add("d", names.back(), k);
    }
    table.finish();
    const int queries = size >= 30000 ? 150 : 600;
    for (int q = 0; q < queries; ++q) {
      const std::string text = lib.text(names);
      // Limits of 1 and 7 stop the search partway, while kMaxResults and kFileTableSize cover the
      // usual cap and a far larger one.
      for (const std::uint32_t limit : {kMaxResults, 1u, 7u, kFileTableSize}) {
        ASSERT_EQ(table.findMatches(text, limit), directWalk(table, text, limit))
            << "table of " << size << ", text \"" << text << "\", limit " << limit;
      }
    }
  }
}

TEST(FileTableTest, UnindexedTableAnswersTheSame) {
  RandomLibrary lib(7);
  FileTable indexed;
  FileTable plain;  // never finished
  FileTable grown;  // files added after finish()
  std::vector<std::string> names;
  for (int k = 0; k < 500; ++k) {
    names.push_back(lib.name());
    indexed.add("d", names.back(), 1);
    plain.add("d", names.back(), 1);
    // This runs when 250 names are already in, so half the names come after finish(). Every name
    // must still be found.
    if (k == 250) grown.finish();
    grown.add("d", names.back(), 1);
  }
  indexed.finish();
  for (int q = 0; q < 300; ++q) {
    const std::string text = lib.text(names);
    // All three tables hold the same names in the same order, so one walk over the indexed table
    // gives every expected answer.
    const std::vector<std::uint32_t> expected = directWalk(indexed, text, kMaxResults);
    ASSERT_EQ(indexed.findMatches(text), expected) << text;
    ASSERT_EQ(plain.findMatches(text), expected) << text;
    ASSERT_EQ(grown.findMatches(text), expected) << text;
  }
}

// Words under three characters are looked for through every name; one that
// occurs in no name (inside it: the names' characters are kept back to back,
// and a pair across two names is no occurrence) finds nothing at once.
TEST(FileTableTest, ShortWordsFindTheirNamesAndNothingAcrossTwoNames) {
  FileTable table;
  // The names are entries 1 to 5 in this order. Entry 5 holds the bytes c3 a9 74 c3 a9.
  for (const char* name : {"AX", "qb", "b a", "x", "\xc3\xa9t\xc3\xa9"}) table.add("d", name, 1);
  table.finish();
  struct Case {
    const char* text;
    std::vector<std::uint32_t> found;
  };
  // "a" finds entry 1 through "AX", ignoring case, and entry 3 through "b a". "ba" finds nothing
  // because the blank in "b a" splits them. The bytes a9 c3 never sit side by side within entry 5.
  const Case cases[] = {
      {"xq", {}},        // "AX" then "qb": only across the two names
      {"ax", {1}},       {"a", {1, 3}},  {"x a", {1}},    {"b", {2, 3}},
      {"b q", {2}},      {"a q", {}},    // both occur, never in one name
      {"zz", {}},        {"z", {}},      {"ba", {}},      {" ", {}},
      {"\xc3\xa9", {5}}, {"\xa9t", {5}}, {"\xa9\xc3", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.findMatches(c.text), c.found) << '"' << c.text << '"';
    // Checking against the walk as well keeps the hand-written expectations consistent with
    // matchesQuery.
    EXPECT_EQ(table.findMatches(c.text), directWalk(table, c.text, kMaxResults)) << c.text;
  }
}

// The slots the plain way: every keyword of every name hashed on its own.
KeywordSlots slotsOfKeywords(const std::vector<std::string>& names) {
  // Marks one slot per keyword hash, so a keyword repeated across names marks the same slot once.
  KeywordSlots slots;
  for (const std::string& name : names) {
    for (const std::string& word : fileNameKeywords(name)) {
      slots.set(keywordHash(word, kKeywordTableBits));
    }
  }
  return slots;
}

// A table built on a finished one of the same names takes its index over;
// one whose names differ anywhere (or that has more or fewer) must not, or
// it would answer from names it does not hold. Built in the background too,
// with more names than one batch handed over at once and than one segment.
TEST(FileTableTest, AnIndexIsTakenOverOnlyFromTheSameNames) {
  RandomLibrary lib(21);
  std::vector<std::string> base;
  // Cutting at 200 keeps every name under 255 characters except entry 5 below.
  for (int k = 0; k < 20000; ++k) base.push_back(lib.name().substr(0, 200));
  base[5] = std::string(300, 'y') + " alpha";  // past 255 characters, only keywords see it
  FileTable first;
  for (const std::string& name : base) first.add("d", name, 1);
  first.finish();

  struct Variant {
    const char* label;
    std::vector<std::string> names;
  };
  std::vector<Variant> variants = {{"same names", base}};
  // Copies the base names and replaces the one at `at`.
  const auto changed = [&](std::size_t at, const std::string& name) {
    std::vector<std::string> names = base;
    names[at] = name;
    return names;
  };
  variants.push_back({"same names but one in another case", changed(7, base[7])});
  // upperAscii is applied in place to the copy of name 7, so only the case differs from base.
  for (char& c : variants.back().names[7]) c = upperAscii(c);
  variants.push_back({"first name changed", changed(0, "zeppelin quux.mp3")});
  variants.push_back({"a name in the middle changed", changed(9000, "zeppelin quux.mp3")});
  variants.push_back({"last name changed", changed(19999, "zeppelin quux.mp3")});
  variants.push_back({"a word past 255 characters changed",
                      changed(5, std::string(300, 'y') + " zeppelin")});
  variants.push_back({"characters past 255 added", changed(5, base[5] + "s")});
  // This name shares its first 255 characters with base[5] but loses " alpha".
  variants.push_back({"a name of the same first 255 characters and no more",
                      changed(5, std::string(255, 'y'))});
  variants.push_back({"one name more", base});
  variants.back().names.push_back("zeppelin quux.mp3");
  variants.push_back({"one name fewer", base});
  variants.back().names.pop_back();

  for (const Variant& v : variants) {
    for (const bool background : {false, true}) {
      SCOPED_TRACE(std::string(v.label) + (background ? ", in the background" : ""));
      FileTable table;
      // The background work starts from `first` before any names are added. finish(&first) then
      // offers the same table again.
      if (background) table.indexInBackground(&first);
      for (const std::string& name : v.names) table.add("d", name, 1);
      table.finish(&first);
      // The slots must be those of this table's own names, so slots from `first` taken over for
      // different names would fail here.
      EXPECT_EQ(table.keywordSlots(), slotsOfKeywords(v.names));
      for (const std::string& text : {std::string("zeppelin"), std::string("quux"),
                                      lib.text(v.names), lib.text(v.names), base[0], base[19999]}) {
        ASSERT_EQ(table.findMatches(text), directWalk(table, text, kMaxResults)) << text;
      }
    }
  }
}

TEST(FileTableTest, FindBySha1EqualsTheWalk) {
  const platform::Sha1Digest empty = platform::sha1Of("");
  const platform::Sha1Digest other = platform::sha1Of("other");
  platform::Sha1Digest sameStart = other;  // the same first eight bytes, another digest
  sameStart[19] ^= 1;
  FileTable table;
  // k = 21 gets `other`, k = 7 and 14 get `sameStart`, k = 1 gets the empty-string digest, and
  // every fifth entry gets none.
  for (std::uint32_t k = 1; k <= 2000; ++k) {
    table.add("d", "f" + std::to_string(k), 0);
    if (k % 5 == 0) continue;  // no hash
    table.setSha1(k, k % 3 == 0 ? other : k % 7 == 0 ? sameStart : empty);
  }
  // Entry 2000 was skipped as a multiple of 5, so this digest belongs to it alone.
  table.setSha1(2000, platform::sha1Of("once"));
  table.finish();
  const auto walk = [&](const platform::Sha1Digest& d, std::uint32_t limit) {
    std::vector<std::uint32_t> found;
    for (std::uint32_t k = 1; k <= table.fileCount() && found.size() < limit; ++k) {
      if (table.entry(k)->hasSha1 && table.entry(k)->sha1 == d) found.push_back(k);
    }
    return found;
  };
  for (const platform::Sha1Digest& d :
       {empty, other, sameStart, platform::sha1Of("once"), platform::sha1Of("never")}) {
    for (const std::uint32_t limit : {kMaxResults, 1u, kFileTableSize}) {
      EXPECT_EQ(table.findBySha1(d, limit), walk(d, limit)) << limit;
    }
  }
  EXPECT_EQ(table.findBySha1(platform::sha1Of("once")), std::vector<std::uint32_t>{2000});

  // Hashes given after finish() count once finish() runs again.
  FileTable later = table;
  later.setSha1(5, platform::sha1Of("never"));
  later.finish(&table);
  EXPECT_EQ(later.findBySha1(platform::sha1Of("never")), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(table.findBySha1(platform::sha1Of("never")).empty());
}

}  // namespace
}  // namespace qv::library
