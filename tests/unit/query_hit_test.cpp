// The answer to a query, built from an in-memory library: how many results
// it carries, and the exact bytes of the hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gnutella/query.h"
#include "gnutella/search.h"
#include "library/file_table.h"
#include "library/urn.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using gnutella::buildQueryHit;
using gnutella::countMatches;
using gnutella::HitLayout;

constexpr std::size_t kHeader = 23;

library::FileTable tableOf(const std::vector<std::string>& names, std::uint64_t size = 1000) {
  library::FileTable table;
  for (const std::string& name : names) table.add("/share", name, size);
  table.finish();
  return table;
}

gnutella::HitOrigin origin() {
  gnutella::HitOrigin o;
  o.ttl = 5;
  o.port = 6346;
  o.address = 0x04030201;  // 1.2.3.4
  o.speed = 28;
  for (int i = 0; i < 16; ++i) o.clientId[i] = static_cast<std::uint8_t>(0xC0 + i);
  return o;
}

platform::Guid queryId() {
  platform::Guid id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  return id;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct Result {
  std::uint32_t index;
  std::uint32_t size;
  std::string name;
  std::string extension{};
};

Bytes trailerOf(HitLayout layout, const gnutella::HitStatus& status = {}) {
  if (layout == HitLayout::Classic) return {0};
  const auto trailer = gnutella::writeHitTrailer(status);
  return Bytes(trailer.begin(), trailer.end());
}

// The results of a hit, read by the layout: after the 11 fixed bytes each
// result is index, size, name, 0, extension, 0. Checks the trailer of the
// layout (with the origin's status) on the way.
std::vector<Result> resultsOf(const Bytes& hit, HitLayout layout = HitLayout::Classic) {
  std::vector<Result> out;
  std::size_t at = kHeader + 11;
  for (int i = 0; i < hit[kHeader]; ++i) {
    Result r{le32(hit, at), le32(hit, at + 4), {}};
    at += 8;
    while (hit.at(at) != 0) r.name.push_back(static_cast<char>(hit[at++]));
    ++at;
    while (hit.at(at) != 0) r.extension.push_back(static_cast<char>(hit[at++]));
    ++at;
    out.push_back(r);
  }
  const Bytes trailer = trailerOf(layout);
  EXPECT_EQ(Bytes(hit.begin() + static_cast<std::ptrdiff_t>(at), hit.end() - 16), trailer);
  EXPECT_EQ(at + trailer.size() + 16, hit.size()) << "the client id must end the hit";
  EXPECT_EQ(le32(hit, 19), hit.size() - kHeader);
  return out;
}

TEST(QueryHit, OneResultHasTheExactLayout) {
  library::FileTable table;
  table.add("/share", "other.wav", 10);
  table.add("/share", "a.mp3", 0x01020304);
  table.finish();

  const Bytes hit = buildQueryHit(queryId(), "a.mp3", table, origin());

  Bytes want;
  for (int i = 0; i < 16; ++i) want.push_back(static_cast<std::uint8_t>(i + 1));
  want.insert(want.end(), {0x81, 5, 0, 43, 0, 0, 0});
  want.insert(want.end(), {1, 0xCA, 0x18, 1, 2, 3, 4, 28, 0, 0, 0});
  want.insert(want.end(), {2, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 'a', '.', 'm', 'p', '3', 0, 0});
  want.push_back(0);
  for (int i = 0; i < 16; ++i) want.push_back(static_cast<std::uint8_t>(0xC0 + i));
  EXPECT_EQ(hit, want);
}

TEST(QueryHit, CountsFollowTheWordRuleAndTheVersionQuery) {
  const library::FileTable music = tableOf({"The Beatles - Help.mp3", "Help - Beatles.mp3",
                                            "Beatles - Yesterday.mp3", "live mp3 set.wav"});
  const library::FileTable empty = tableOf({});
  struct Case {
    const char* text;
    const library::FileTable* table;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"beatles help", &music, 2},
      {"he", &music, 2},
      {"*.mp3", &music, 3},
      {"mp3*live", &music, 1},
      {"", &music, 0},
      {"   ", &music, 0},
      {"beatles\thelp", &music, 0},
      {"rjejkmmw mxyniwqg tciry", &music, 1},
      {"RJEJKMMW MXYNIWQG TCIRY", &music, 0},
      {"rjejkmmw  mxyniwqg tciry", &music, 0},
      {"rjejkmmw mxyniwqg tciry", &empty, 0},
      {"beatles", &empty, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(countMatches(c.text, *c.table), c.count) << '"' << c.text << '"';
    const Bytes hit = buildQueryHit(queryId(), c.text, *c.table, origin());
    if (c.count == 0) {
      EXPECT_TRUE(hit.empty()) << '"' << c.text << '"';
    } else {
      ASSERT_FALSE(hit.empty()) << '"' << c.text << '"';
      EXPECT_EQ(hit[kHeader], c.count) << '"' << c.text << '"';
    }
  }
}

TEST(QueryHit, TheVersionQueryNamesTheServentInsteadOfFiles) {
  // A file named like the version query is not what the exact text finds,
  // but the capitals are an ordinary search that finds it.
  const library::FileTable table = tableOf({"rjejkmmw mxyniwqg tciry.mp3"}, 2048);
  const std::vector<Result> version =
      resultsOf(buildQueryHit(queryId(), "rjejkmmw mxyniwqg tciry", table, origin()));
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].index, 0u);
  EXPECT_EQ(version[0].size, 0u);
  EXPECT_EQ(version[0].name, "Gnutella Quorvane v0.21 [beta]");

  const std::vector<Result> ordinary =
      resultsOf(buildQueryHit(queryId(), "RJEJKMMW MXYNIWQG TCIRY", table, origin()));
  ASSERT_EQ(ordinary.size(), 1u);
  EXPECT_EQ(ordinary[0].index, 1u);
  EXPECT_EQ(ordinary[0].size, 2048u);
  EXPECT_EQ(ordinary[0].name, "rjejkmmw mxyniwqg tciry.mp3");
}

TEST(QueryHit, ThreeHundredMatchesGiveTheFirst255InIndexOrder) {
  std::vector<std::string> names;
  for (int i = 1; i <= 300; ++i) names.push_back("track " + std::to_string(i) + ".mp3");
  const library::FileTable table = tableOf(names);
  EXPECT_EQ(countMatches("track", table), 255u);

  const std::vector<Result> results = resultsOf(buildQueryHit(queryId(), "track", table, origin()));
  ASSERT_EQ(results.size(), 255u);
  for (std::uint32_t i = 0; i < 255; ++i) {
    EXPECT_EQ(results[i].index, i + 1);
    EXPECT_EQ(results[i].name, names[i]);
  }
}

TEST(QueryHit, TheResultLimitKeepsTheFirstMatchesInIndexOrder) {
  std::vector<std::string> names;
  for (int i = 1; i <= 300; ++i) names.push_back("track " + std::to_string(i) + ".mp3");
  const library::FileTable table = tableOf(names);
  // maxlsres as set, and the number of results a hit then carries.
  const struct {
    std::int32_t maxlsres;
    std::size_t results;
  } cases[] = {{1, 1}, {3, 3}, {64, 64}, {255, 255}, {0, 255}, {256, 255}, {-1, 255}};
  for (const auto& c : cases) {
    const std::vector<Result> results = resultsOf(
        buildQueryHit(queryId(), "track", table, origin(), gnutella::resultLimit(c.maxlsres)));
    ASSERT_EQ(results.size(), c.results) << c.maxlsres;
    EXPECT_EQ(results.back().index, c.results) << c.maxlsres;
  }
}

TEST(QueryHit, ResultsThatDoNotFitAreLeftOutAndTheCountSaysSo) {
  // 255 results of 250-character names would need 66,300 payload bytes; a
  // receiving servent drops a payload above 64,000 bytes, so the hit stops
  // at 11 + 246 * 260 + 17 = 63,988.
  std::vector<std::string> names;
  for (int i = 0; i < 255; ++i) {
    std::string n = "long" + std::to_string(1000 + i);
    names.push_back(n + std::string(250 - n.size(), 'x'));
  }
  const library::FileTable table = tableOf(names);
  const Bytes hit = buildQueryHit(queryId(), "long", table, origin());
  const std::vector<Result> results = resultsOf(hit);
  ASSERT_EQ(results.size(), 246u);
  EXPECT_EQ(hit.size() - kHeader, 63988u);
  EXPECT_LE(hit.size() - kHeader, gnutella::kMaxPayload);
  EXPECT_EQ(results.back().index, 246u);
  EXPECT_EQ(results.back().name, names[245]);
}

// A table whose file k has the content "content k" (its hash known), except
// the files named in `unhashed`.
library::FileTable hashedTable(const std::vector<std::string>& names,
                               const std::vector<std::string>& unhashed = {}) {
  library::FileTable table;
  for (std::size_t i = 0; i < names.size(); ++i) {
    table.add("/share", names[i], 1000);
    if (std::find(unhashed.begin(), unhashed.end(), names[i]) == unhashed.end()) {
      table.setSha1(static_cast<std::uint32_t>(i + 1),
                    platform::sha1Of("content " + std::to_string(i + 1)));
    }
  }
  table.finish();
  return table;
}

std::string urnOf(int k) {
  return library::sha1Urn(platform::sha1Of("content " + std::to_string(k)));
}

TEST(QueryHit, AnExtendedHitCarriesUrnsAndTheVendorTrailerAClassicOneNeither) {
  library::FileTable table;
  table.add("/share", "a.mp3", 3);
  table.setSha1(1, platform::sha1Of("abc"));
  table.finish();
  gnutella::HitOrigin o = origin();
  o.status.busy = true;
  const Bytes result{1, 0, 0, 0, 3, 0, 0, 0, 'a', '.', 'm', 'p', '3', 0};
  Bytes urn(result);
  for (char c : std::string("urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5")) urn.push_back(c);
  const struct {
    HitLayout layout;
    Bytes results;
    Bytes trailer;
  } cases[] = {
      // A plain 0.4 reader finds the next result two bytes after the name.
      {HitLayout::Classic, result, {0}},
      {HitLayout::Extended, urn, {'Q', 'R', 'V', 'N', 2, 0x3C, 0x05}},
  };
  for (const auto& c : cases) {
    const Bytes hit = buildQueryHit(queryId(), "a.mp3", table, o, 255, c.layout);
    Bytes want = c.results;
    want.push_back(0);
    want.insert(want.end(), c.trailer.begin(), c.trailer.end());
    ASSERT_EQ(hit.size(), kHeader + 11 + want.size() + 16);
    EXPECT_EQ(Bytes(hit.begin() + kHeader + 11, hit.end() - 16), want);
    EXPECT_EQ(le32(hit, 19), hit.size() - kHeader);
  }
  EXPECT_EQ(buildQueryHit(queryId(), "a.mp3", table, o).size(), kHeader + 43)
      << "classic by default";
}

// Push proxies go into an extended hit as the GGEP "PUSH" block after the
// trailer, its GGEP flag meaningful and set, and read back as the hit's
// proxies; a classic hit has no room for them and stays as it was.
TEST(QueryHit, PushProxiesFollowTheExtendedTrailerAsGgep) {
  library::FileTable table;
  table.add("/share", "a.mp3", 3);
  table.finish();
  gnutella::HitOrigin o = origin();
  o.status.push = true;
  o.status.pushProxies = {{platform::addressFromOctets(127, 0, 0, 2), 6346},
                          {platform::addressFromOctets(10, 9, 8, 7), 0x0102}};
  const Bytes extended = buildQueryHit(queryId(), "a.mp3", table, o, 255, HitLayout::Extended);
  const Bytes result{1, 0, 0, 0, 3, 0, 0, 0, 'a', '.', 'm', 'p', '3', 0, 0};
  Bytes want = result;
  for (std::uint8_t b :
       Bytes{'Q',  'R', 'V', 'N', 2, 0x3D, 0x21, 0xC3, 0x84, 'P', 'U', 'S',  'H',
             0x4C, 127, 0,   0,   2, 0xCA, 0x18, 10,   9,    8,   7,   0x02, 0x01}) {
    want.push_back(b);
  }
  ASSERT_EQ(extended.size(), kHeader + 11 + want.size() + 16);
  EXPECT_EQ(Bytes(extended.begin() + kHeader + 11, extended.end() - 16), want);
  EXPECT_EQ(le32(extended, 19), extended.size() - kHeader);
  const auto read = gnutella::readQueryHit(extended.data() + kHeader, extended.size() - kHeader);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].pushProxies, o.status.pushProxies);

  const Bytes classic = buildQueryHit(queryId(), "a.mp3", table, o, 255, HitLayout::Classic);
  o.status.pushProxies.clear();
  EXPECT_EQ(classic, buildQueryHit(queryId(), "a.mp3", table, o, 255, HitLayout::Classic));
}

// The flag bytes: for busy, uploaded, measured speed and GGEP the first says
// which flags mean something and the second holds them; for push it is the
// other way round.
TEST(HitTrailer, FlagBytesFollowTheMeaningfulConvention) {
  const struct {
    bool push, busy, uploaded;
    std::uint8_t first, second;
  } written[] = {
      {false, false, false, 0x3C, 0x01},
      {false, true, false, 0x3C, 0x05},
      {false, false, true, 0x3C, 0x09},
      {true, true, true, 0x3D, 0x0D},
  };
  for (const auto& c : written) {
    const auto t = gnutella::writeHitTrailer({c.push, c.busy, c.uploaded});
    EXPECT_EQ(Bytes(t.begin(), t.end()), (Bytes{'Q', 'R', 'V', 'N', 2, c.first, c.second}))
        << c.push << c.busy << c.uploaded;
  }

  using Flag = std::optional<bool>;
  const struct {
    const char* what;
    Bytes bytes;
    bool present;
    std::string vendor;
    Flag push, busy, uploaded;
  } read[] = {
      {"the classic lone zero", {0}, false, "", {}, {}, {}},
      {"a vendor without its length byte", {'L', 'I', 'M', 'E'}, false, "", {}, {}, {}},
      {"no open data", {'L', 'I', 'M', 'E', 0}, true, "LIME", {}, {}, {}},
      {"one byte of open data", {'L', 'I', 'M', 'E', 1, 0x3D}, true, "LIME", {}, {}, {}},
      {"length past the end", {'L', 'I', 'M', 'E', 2, 0x3D}, true, "LIME", {}, {}, {}},
      {"nothing meaningful", {'G', 'T', 'K', 'G', 2, 0x00, 0x00}, true, "GTKG", {}, {}, {}},
      {"values without meaning are ignored",
       {'G', 'T', 'K', 'G', 2, 0x01, 0x0C},
       true,
       "GTKG",
       {},
       {},
       {}},
      {"push set, busy clear", {'B', 'E', 'A', 'R', 2, 0x05, 0x01}, true, "BEAR", true, false, {}},
      {"push clear, busy and uploaded set",
       {'R', 'A', 'Z', 'A', 2, 0x1C, 0x0D},
       true,
       "RAZA",
       false,
       true,
       true},
      {"more open data and a private area",
       {'L', 'I', 'M', 'E', 4, 0x1C, 0x19, 0, 0, 0xC3},
       true,
       "LIME",
       false,
       false,
       true},
      {"ours", {'Q', 'R', 'V', 'N', 2, 0x3C, 0x05}, true, "QRVN", false, true, false},
  };
  for (const auto& c : read) {
    const std::optional<gnutella::HitTrailer> t =
        gnutella::readHitTrailer(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(t.has_value(), c.present) << c.what;
    if (!t) continue;
    EXPECT_EQ(t->vendor, c.vendor) << c.what;
    EXPECT_EQ(t->push, c.push) << c.what;
    EXPECT_EQ(t->busy, c.busy) << c.what;
    EXPECT_EQ(t->uploaded, c.uploaded) << c.what;
  }
}

TEST(QueryHit, AQueryNamingHashesIsAnsweredWithTheFilesOfThoseHashes) {
  // Files 2 and 4 have the same content; file 3's hash is not known.
  const platform::Sha1Digest one = platform::sha1Of("content 1");
  const platform::Sha1Digest two = platform::sha1Of("content 2");
  const platform::Sha1Digest three = platform::sha1Of("content 3");
  const platform::Sha1Digest unknown = platform::sha1Of("elsewhere");
  library::FileTable table;
  for (const char* name : {"song a.mp3", "song b.mp3", "song c.mp3", "song d.mp3"}) {
    table.add("/share", name, 1000);
  }
  table.setSha1(1, one);
  table.setSha1(2, two);
  table.setSha1(4, two);
  table.finish();
  const struct {
    const char* what;
    gnutella::QueryTerms terms;
    std::vector<std::uint32_t> indices;
  } cases[] = {
      {"a hash and an empty text", {"", {two}}, {2, 4}},
      {"a hash and a blank", {" ", {two}}, {2, 4}},
      {"a hash and a backslash", {"\\", {two}}, {2, 4}},
      {"the text is ignored", {"song", {one}}, {1}},
      {"two hashes, in index order", {"", {two, one}}, {1, 2, 4}},
      {"an unknown hash", {"song", {unknown}}, {}},
      {"the hash of a file whose hash is unknown", {"", {three}}, {}},
      {"the version query with a hash", {"rjejkmmw mxyniwqg tciry", {two}}, {2, 4}},
      {"no hash: the text", {"song", {}}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gnutella::countMatches(c.terms, table), c.indices.size()) << c.what;
    const Bytes hit = buildQueryHit(queryId(), c.terms, table, origin(), 255, HitLayout::Extended);
    if (c.indices.empty()) {
      EXPECT_TRUE(hit.empty()) << c.what;
      continue;
    }
    std::vector<std::uint32_t> indices;
    for (const Result& r : resultsOf(hit, HitLayout::Extended)) {
      indices.push_back(r.index);
      const library::SharedFile* file = table.entry(r.index);
      EXPECT_EQ(r.extension, file->hasSha1 ? library::sha1Urn(file->sha1) : "") << c.what;
    }
    EXPECT_EQ(indices, c.indices) << c.what;
  }
}

TEST(QueryHit, UrnsAndTheTrailerCountTowardsThePayloadLimit) {
  // With a 41-character urn each 250-character result takes 301 bytes: 212
  // fit in 11 + 212 * 301 + 7 + 16 = 63,846 bytes, a 213th would pass 64,000.
  std::vector<std::string> names;
  for (int i = 0; i < 255; ++i) {
    std::string n = "long" + std::to_string(1000 + i);
    names.push_back(n + std::string(250 - n.size(), 'x'));
  }
  const Bytes hit =
      buildQueryHit(queryId(), "long", hashedTable(names), origin(), 255, HitLayout::Extended);
  const std::vector<Result> results = resultsOf(hit, HitLayout::Extended);
  ASSERT_EQ(results.size(), 212u);
  EXPECT_EQ(hit.size() - kHeader, 63846u);
  EXPECT_EQ(results.back().extension, urnOf(212));
}

}  // namespace
}  // namespace qv
