// Which bytes of a file are held: ranges merge as they touch, gaps are found
// from any point, and the text form is read back exactly or not at all. The
// partial file's marker keeps that map beside the name of its result.
#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/partial_file.h"
#include "library/urn.h"
#include "platform/profile_file.h"
#include "platform/sha1.h"
#include "support/sandbox.h"

namespace qv::http {
namespace {

using Spans = std::vector<ByteSpan>;

ByteRanges of(const Spans& spans) {
  ByteRanges set;
  for (const ByteSpan& s : spans) set.add(s.first, s.end);
  return set;
}

TEST(ByteRanges, AddedRangesMergeWhereTheyTouchOrOverlap) {
  struct Case {
    const char* label;
    Spans added;
    Spans held;
  };
  const std::vector<Case> cases = {
      {"apart stay apart", {{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}},
      {"touching merge", {{10, 20}, {20, 30}}, {{10, 30}}},
      {"out of order", {{30, 40}, {0, 5}, {10, 20}}, {{0, 5}, {10, 20}, {30, 40}}},
      {"one bridging several", {{0, 5}, {10, 20}, {30, 40}, {4, 31}}, {{0, 40}}},
      {"inside one", {{0, 100}, {20, 30}}, {{0, 100}}},
      {"empty ones ignored", {{5, 5}, {9, 3}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ByteRanges set = of(c.added);
    EXPECT_EQ(set.ranges(), c.held);
    std::uint64_t total = 0;
    for (const ByteSpan& s : c.held) total += s.size();
    EXPECT_EQ(set.total(), total);
  }
}

TEST(ByteRanges, GapsContainsAndClip) {
  const ByteRanges set = of({{10, 20}, {30, 40}});
  EXPECT_EQ(set.firstGap(0, 100), (ByteSpan{0, 10}));
  EXPECT_EQ(set.firstGap(10, 100), (ByteSpan{20, 30}));
  EXPECT_EQ(set.firstGap(15, 100), (ByteSpan{20, 30}));
  EXPECT_EQ(set.firstGap(35, 100), (ByteSpan{40, 100}));
  EXPECT_EQ(set.firstGap(12, 18), std::nullopt);
  EXPECT_EQ(set.firstGap(18, 25), (ByteSpan{20, 25}));
  EXPECT_EQ(set.firstGap(40, 40), std::nullopt);
  EXPECT_TRUE(set.contains(10, 20));
  EXPECT_TRUE(set.contains(12, 12));
  EXPECT_FALSE(set.contains(15, 25));
  EXPECT_FALSE(set.contains(0, 1));
  EXPECT_FALSE(set.contains(19, 31));
  ByteRanges clipped = set;
  clipped.clip(35);
  EXPECT_EQ(clipped.ranges(), (Spans{{10, 20}, {30, 35}}));
  clipped.clip(10);
  EXPECT_TRUE(clipped.empty());
}

TEST(ByteRanges, TheTextFormIsReadBackOrRefused) {
  const ByteRanges set = of({{0, 524288}, {1048576, 2000000}});
  const std::string text = formatByteRanges(set, 100);
  EXPECT_EQ(text, "0-524287,1048576-1999999");
  EXPECT_EQ(parseByteRanges(text, 2000000), set);
  EXPECT_EQ(formatByteRanges(set, 1), "0-524287") << "the first ones, claiming less";
  EXPECT_EQ(parseByteRanges("", 10), ByteRanges{});
  for (const char* bad : {"5", "-5", "5-", "7-3", "0-10", "0-2,", ",0-2", "0-2,,4-5", "a-b", "0-1x",
                          "18446744073709551616-1"}) {
    EXPECT_EQ(parseByteRanges(bad, 10), std::nullopt) << bad;
  }
}

// The marker names its result and says which bytes the file holds; one
// written before it kept that (the file grew from byte 0 only) holds the
// file's length; what a marker claims is cut to the file as it is.
TEST(PartialMarker, SaysWhichBytesItsFileHolds) {
  test::Sandbox box;
  const std::string path = box.path() + "/song.mp3";
  gnutella::SearchResult r;
  r.fileName = "song.mp3";
  r.fileSize = 1000;
  r.sha1 = platform::sha1Of("the whole song");
  r.hasSha1 = true;
  const auto fileOf = [&](std::size_t length) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(length, 'x');
  };
  const std::string marker = box.path() + "/.quorvane-partial/song.mp3.qvpart";
  fileOf(600);
  ASSERT_TRUE(markPartial(path, r, of({{0, 100}, {500, 600}})));
  EXPECT_TRUE(isPartialOf(path, r));
  EXPECT_EQ(partialBytes(path, r), of({{0, 100}, {500, 600}}));
  fileOf(550);
  EXPECT_EQ(partialBytes(path, r), of({{0, 100}, {500, 550}})) << "cut to the file";

  gnutella::SearchResult other = r;
  other.sha1 = platform::sha1Of("another song");
  EXPECT_FALSE(isPartialOf(path, other));
  EXPECT_EQ(partialBytes(path, other), std::nullopt);

  struct Case {
    const char* label;
    std::string tail;  // after the lines naming the result
    std::optional<ByteRanges> held;
  };
  const std::string name =
      "quorvane partial download\nsize=1000\nurn=" + library::sha1Urn(r.sha1) + "\n";
  const std::vector<Case> cases = {
      {"no map: the length from 0", "", of({{0, 550}})},
      {"an unreadable map claims nothing", "done=0-99,x\n", ByteRanges{}},
      {"a map past the size claims nothing", "done=0-5000\n", ByteRanges{}},
      {"anything else is no marker of ours", "junk\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(platform::writeFileAtomically(marker, name + c.tail));
    EXPECT_EQ(partialBytes(path, r), c.held);
  }
  unmarkPartial(path);
  EXPECT_FALSE(isPartialOf(path, r));
}

}  // namespace
}  // namespace qv::http
