#include "http/alt_locs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::http {
namespace {

using platform::Endpoint;
using namespace std::string_literals;

Endpoint ep(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Endpoint{platform::addressFromOctets(a, b, c, d), port};
}

std::vector<std::string> texts(const std::vector<Endpoint>& sources) {
  std::vector<std::string> out;
  for (const Endpoint& source : sources) out.push_back(platform::formatEndpoint(source));
  return out;
}

// "1.0.0.1:6346, 1.0.0.2:6346, ..." with `count` sources from `first` on.
std::string numbered(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    if (!out.empty()) out += ",";
    out += "1.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }
  return out;
}

TEST(ParseAltLocs, ReadsPlainEntriesAndSkipsEverythingElse) {
  using V = std::vector<std::string>;
  const struct {
    std::string value;
    V sources;
  } cases[] = {
      {"1.2.3.4:6347", {"1.2.3.4:6347"}},
      {"1.2.3.4", {"1.2.3.4:6346"}},
      {"1.2.3.4:6346,5.6.7.8:6348", {"1.2.3.4:6346", "5.6.7.8:6348"}},
      {"  1.2.3.4:1 ,\t5.6.7.8\t, 9.9.9.9:65535  ", {"1.2.3.4:1", "5.6.7.8:6346", "9.9.9.9:65535"}},
      // Loopback and private addresses are sources like any other.
      {"127.0.0.1:7000, 192.168.1.5", {"127.0.0.1:7000", "192.168.1.5:6346"}},
      // Each source once; the default port makes two spellings one source.
      {"1.2.3.4, 1.2.3.4:6346, 1.2.3.4:6347, 1.2.3.4", {"1.2.3.4:6346", "1.2.3.4:6347"}},
      // Garbage between good entries costs only itself.
      {"junk, 1.2.3.4, , ,5.6.7.8:9,", {"1.2.3.4:6346", "5.6.7.8:9"}},
      {"", {}},
      {",,,", {}},
      {"1.2.3", {}},
      {"1.2.3.4.5", {}},
      {"256.1.1.1", {}},
      {"1.2.3.4:", {}},
      {"1.2.3.4:65536", {}},
      {"1.2.3.4:-1", {}},
      {"1.2.3.4 :6346", {}},
      {"1.2.3.4: 6346", {}},
      {"1.2.3.4:6346 2024-01-01T00:00Z", {}},
      {"0x7f.0.0.1, 0177.0.0.1:1", {}},
      {"host.example:6346", {}},
      {"1.2.3.4;5.6.7.8", {}},
      // No servent is at port 0 or at these addresses.
      {"1.2.3.4:0", {}},
      {"0.0.0.0:6346, 0.1.2.3", {}},
      {"224.0.0.1, 239.1.1.1:6346, 240.0.0.1, 255.255.255.255", {}},
      {"169.254.169.254:80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(texts(parseAltLocs(c.value)), c.sources);
  }
}

TEST(ParseAltLocs, TakesAtMostItsBoundFromOneValue) {
  const std::vector<Endpoint> many = parseAltLocs(numbered(0, 150));
  ASSERT_EQ(many.size(), kAltLocsPerHeader);
  EXPECT_EQ(many.front(), parseAltLocs(numbered(0, 1)).front());
  EXPECT_EQ(many.back(), parseAltLocs(numbered(kAltLocsPerHeader - 1, 1)).front());

  // Repeats and empty entries do not use the bound up: the distinct sources
  // after them are read.
  std::string repeated;
  for (int i = 0; i < 150; ++i) repeated += numbered(0, 1) + ",,";
  EXPECT_EQ(parseAltLocs(repeated + numbered(1, 2)), parseAltLocs(numbered(0, 3)));
}

TEST(FormatAltLocs, WritesEveryPortAndReadsBack) {
  EXPECT_EQ(formatAltLocs({}), "");
  const std::vector<Endpoint> sources = {ep(1, 2, 3, 4, 6346), ep(10, 0, 0, 1, 80)};
  EXPECT_EQ(formatAltLocs(sources), "1.2.3.4:6346, 10.0.0.1:80");
  EXPECT_EQ(parseAltLocs(formatAltLocs(sources)), sources);
}

TEST(FindAltLocHeaders, EveryLineOfEitherKindInAnyCase) {
  using V = std::vector<std::string>;
  const struct {
    const char* label;
    std::string head;
    V alt;
    V nalt;
  } cases[] = {
      {"CR LF",
       "GET /get/1/a.mp3 HTTP/1.1\r\nX-Alt: 1.2.3.4\r\nX-NAlt: 5.6.7.8:1\r\n\r\n",
       {"1.2.3.4:6346"},
       {"5.6.7.8:1"}},
      {"LF",
       "GET /a HTTP/1.0\nx-alt:1.2.3.4:2\nX-NALT:  5.6.7.8\n\n",
       {"1.2.3.4:2"},
       {"5.6.7.8:6346"}},
      {"an answer's head",
       "HTTP/1.1 200 OK\r\nServer: x\r\nX-ALT: 1.2.3.4:2\r\n\r\n",
       {"1.2.3.4:2"},
       {}},
      {"several lines add up, each source once",
       "GET / HTTP/1.1\r\nX-Alt: 1.1.1.1, 2.2.2.2\r\nHost: h\r\nX-Alt: 2.2.2.2:6346, "
       "3.3.3.3\r\nX-NAlt: 4.4.4.4\r\nx-nalt: 4.4.4.4, 5.5.5.5\r\n\r\n",
       {"1.1.1.1:6346", "2.2.2.2:6346", "3.3.3.3:6346"},
       {"4.4.4.4:6346", "5.5.5.5:6346"}},
      {"no head end",
       "GET / HTTP/1.1\r\nX-Alt: 1.1.1.1\r\nX-NAlt: 2.2.2.2",
       {"1.1.1.1:6346"},
       {"2.2.2.2:6346"}},
      {"the first line is no header",
       "X-Alt: 1.1.1.1\r\nX-NAlt: 2.2.2.2\r\n\r\n",
       {},
       {"2.2.2.2:6346"}},
      {"nothing after the empty line", "GET / HTTP/1.1\r\n\r\nX-Alt: 1.1.1.1\r\n", {}, {}},
      {"a zero byte ends the head",
       "GET / HTTP/1.1\r\nX-Alt: 1.1.1.1\r\n\0X-Alt: 2.2.2.2\r\n\r\n"s,
       {"1.1.1.1:6346"},
       {}},
      {"other names",
       "GET / HTTP/1.1\r\nX-Alternative: 1.1.1.1\r\nX-Alt : 2.2.2.2\r\n X-Alt: 3.3.3.3\r\n"
       "X-Alt-Legacy: 4.4.4.4\r\nAlt: 5.5.5.5\r\nX-NAlts: 6.6.6.6\r\n\r\n",
       {},
       {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AltLocHeaders found = findAltLocHeaders(c.head);
    EXPECT_EQ(texts(found.alt), c.alt);
    EXPECT_EQ(texts(found.nalt), c.nalt);
  }
}

TEST(FindAltLocHeaders, TakesAtMostItsBoundFromOneHead) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int line = 0; line < 4; ++line) head += "X-Alt: " + numbered(line * 60, 60) + "\r\n";
  head += "X-NAlt: " + numbered(0, 200) + "\r\n\r\n";
  const AltLocHeaders found = findAltLocHeaders(head);
  EXPECT_EQ(found.alt.size(), kAltLocsPerHeader);
  EXPECT_EQ(found.nalt.size(), kAltLocsPerHeader);
  EXPECT_EQ(found.alt, parseAltLocs(numbered(0, kAltLocsPerHeader)));
}

// --- the store ------------------------------------------------------------------------

class AltLocStoreTest : public ::testing::Test {
 protected:
  static platform::Sha1Digest urn(int n) {
    platform::Sha1Digest digest{};
    digest[0] = static_cast<std::uint8_t>(n);
    digest[1] = static_cast<std::uint8_t>(n >> 8);
    return digest;
  }
  static Endpoint source(int n) {
    return ep(10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 6346);
  }
  std::vector<std::string> trustedOf(int u, std::uint32_t except = 0) {
    return texts(store.trusted(urn(u), kAltLocsPerUrn, except));
  }
  std::vector<std::string> heardOf(int u) { return texts(store.heard(urn(u), kAltLocsPerUrn)); }

  AltLocStore store;
};

TEST_F(AltLocStoreTest, TrustIsGainedByATransferAndNeverLostToHearsay) {
  store.addHeard(urn(1), source(1));
  store.addHeard(urn(1), source(2));
  EXPECT_EQ(heardOf(1), (std::vector<std::string>{"10.1.0.2:6346", "10.1.0.1:6346"}));
  EXPECT_TRUE(trustedOf(1).empty());

  store.addTrusted(urn(1), source(1));
  store.addHeard(urn(1), source(1));
  EXPECT_EQ(trustedOf(1), std::vector<std::string>{"10.1.0.1:6346"});
  EXPECT_EQ(heardOf(1), std::vector<std::string>{"10.1.0.2:6346"});
  EXPECT_EQ(store.sourceCount(urn(1)), 2u);
  EXPECT_TRUE(trustedOf(2).empty()) << "sources belong to their own content";

  // A failure forgets a source whatever it was.
  store.removeFailed(urn(1), source(1));
  store.removeFailed(urn(1), source(3));
  EXPECT_TRUE(trustedOf(1).empty());
  EXPECT_EQ(store.sourceCount(urn(1)), 1u);
  store.removeFailed(urn(1), source(2));
  EXPECT_EQ(store.urnCount(), 0u) << "a content without sources is dropped";
}

TEST_F(AltLocStoreTest, TrustedSourcesComeMostRecentlyConfirmedFirstAndNotToThemselves) {
  for (int n = 1; n <= 4; ++n) store.addTrusted(urn(1), source(n));
  store.addTrusted(urn(1), source(2));  // confirmed again
  store.addHeard(urn(1), source(3));    // hearsay does not move it
  EXPECT_EQ(trustedOf(1), (std::vector<std::string>{"10.1.0.2:6346", "10.1.0.4:6346",
                                                    "10.1.0.3:6346", "10.1.0.1:6346"}));
  EXPECT_EQ(texts(store.trusted(urn(1), 2, 0)),
            (std::vector<std::string>{"10.1.0.2:6346", "10.1.0.4:6346"}));

  // The requester's own address is left out, on every port.
  store.addTrusted(urn(1), Endpoint{source(4).address, 7000});
  EXPECT_EQ(trustedOf(1, source(4).address),
            (std::vector<std::string>{"10.1.0.2:6346", "10.1.0.3:6346", "10.1.0.1:6346"}));
}

TEST_F(AltLocStoreTest, SourcesNoServentCanBeAtAreNeverKept) {
  for (const Endpoint& bad : {ep(1, 2, 3, 4, 0), ep(0, 0, 0, 0, 6346), ep(224, 0, 0, 1, 6346),
                              ep(255, 255, 255, 255, 6346), ep(169, 254, 1, 1, 80)}) {
    store.addTrusted(urn(1), bad);
    store.addHeard(urn(1), bad);
  }
  EXPECT_EQ(store.urnCount(), 0u);
}

TEST_F(AltLocStoreTest, AFullContentDropsTheOldestHeardSourceFirst) {
  const int kBound = static_cast<int>(kAltLocsPerUrn);
  // Half trusted, half heard; then a flood of hearsay.
  for (int n = 0; n < kBound; ++n) {
    if (n % 2 == 0) {
      store.addTrusted(urn(1), source(n));
    } else {
      store.addHeard(urn(1), source(n));
    }
  }
  for (int n = 1000; n < 1100; ++n) store.addHeard(urn(1), source(n));
  EXPECT_EQ(store.sourceCount(urn(1)), kAltLocsPerUrn);
  EXPECT_EQ(trustedOf(1).size(), kAltLocsPerUrn / 2) << "hearsay never pushes out a trusted source";
  const std::vector<std::string> heard = heardOf(1);
  ASSERT_EQ(heard.size(), kAltLocsPerUrn / 2);
  EXPECT_EQ(heard.front(), platform::formatEndpoint(source(1099)));
  EXPECT_EQ(heard.back(), platform::formatEndpoint(source(1100 - kBound / 2)));

  // Sources that worked push out the heard ones, then the oldest trusted.
  for (int n = 2000; n < 2000 + kBound / 2; ++n) store.addTrusted(urn(1), source(n));
  EXPECT_TRUE(heardOf(1).empty());
  EXPECT_EQ(trustedOf(1).size(), kAltLocsPerUrn);
  store.addTrusted(urn(1), source(3000));
  store.addHeard(urn(1), source(3001));
  const std::vector<std::string> trusted = trustedOf(1);
  ASSERT_EQ(trusted.size(), kAltLocsPerUrn);
  EXPECT_EQ(trusted.front(), platform::formatEndpoint(source(3000)));
  EXPECT_EQ(std::count(trusted.begin(), trusted.end(), platform::formatEndpoint(source(0))), 0)
      << "the oldest trusted source went";
  EXPECT_EQ(std::count(trusted.begin(), trusted.end(), platform::formatEndpoint(source(2))), 1);
  EXPECT_TRUE(heardOf(1).empty()) << "a heard source finds no room among trusted ones";
}

TEST_F(AltLocStoreTest, AFullStoreDropsTheContentLeastRecentlyAddedTo) {
  const int kBound = static_cast<int>(kAltLocUrns);
  for (int u = 0; u < kBound; ++u) store.addHeard(urn(u), source(1));
  store.addHeard(urn(0), source(2));  // content 0 is used again; 1 is now the oldest
  store.trusted(urn(1), 1, 0);        // reading is no use
  store.addTrusted(urn(kBound), source(1));
  EXPECT_EQ(store.urnCount(), kAltLocUrns);
  EXPECT_EQ(store.sourceCount(urn(0)), 2u);
  EXPECT_EQ(store.sourceCount(urn(1)), 0u);
  EXPECT_EQ(store.sourceCount(urn(2)), 1u);
  EXPECT_EQ(trustedOf(kBound), std::vector<std::string>{"10.1.0.1:6346"});

  // A dropped content comes back empty-handed, pushing out the next oldest.
  store.addHeard(urn(1), source(3));
  EXPECT_EQ(heardOf(1), std::vector<std::string>{"10.1.0.3:6346"});
  EXPECT_EQ(store.sourceCount(urn(2)), 0u);
  EXPECT_EQ(store.urnCount(), kAltLocUrns);
}

}  // namespace
}  // namespace qv::http
