// Content hashes out of the extension blocks of queries and hit results:
// HUGE text pieces and GGEP "H" extensions, read from untrusted bytes.
#include "gnutella/extensions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnutella/query.h"
#include "gnutella/search.h"
#include "library/urn.h"
#include "support/scripted_peer.h"

namespace qv::gnutella {
namespace {

using platform::Sha1Digest;

// Digests of known strings, used as expected values. The two urn strings below are the texts the
// cases expect to read back as kAbc and kEmpty.
const Sha1Digest kAbc = platform::sha1Of("abc");
const Sha1Digest kEmpty = platform::sha1Of("");
const std::string kAbcUrn = "urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5";
const std::string kEmptyUrn = "urn:sha1:3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ";

// The 20 digest bytes as a string, for building GGEP "H" data.
std::string raw(const Sha1Digest& d) { return std::string(d.begin(), d.end()); }

// One GGEP extension: flags (the ID length is added), ID, the length in as
// many six-bit bytes as it needs, the data.
std::string ggepExtension(std::uint8_t flags, const std::string& id, const std::string& data) {
  // The ID length lives in the flag byte's low bits, so kLast with "H" gives 0x81. Length bytes
  // carry six bits each, high first, with 0x80 on those that have more to follow and 0x40 on the
  // last. For example, 5000 becomes 0x81, 0x8E, 0x48, and 21 becomes 0x55. Data of 64^3 bytes or
  // more does not fit.
  std::string out(1, static_cast<char>(flags | id.size()));
  out += id;
  const std::size_t n = data.size();
  if (n >= 64 * 64) out += static_cast<char>(0x80 | ((n >> 12) & 0x3F));
  if (n >= 64) out += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
  out += static_cast<char>(0x40 | (n & 0x3F));
  return out + data;
}
// The flag that ends a block. The case without it shows the block then runs to the end of the
// input.
constexpr std::uint8_t kLast = 0x80;
const std::string kMagic = "\xC3";
const std::string kSep = "\x1C";

// Bridges a string to readExtensionHashes' byte pointer and length.
std::vector<Sha1Digest> hashesOf(const std::string& block) {
  return readExtensionHashes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
}

TEST(ExtensionHashes, TextPiecesAndGgepBlocks) {
  const std::string hAbc = ggepExtension(kLast, "H", "\x01" + raw(kAbc));
  const std::string tiger(24, 'T');
  // Ten distinct urns, each followed by a separator, to test the cap on hashes per block.
  std::string tenUrns;
  for (int i = 0; i < 10; ++i) {
    tenUrns += library::sha1Urn(platform::sha1Of(std::to_string(i))) + kSep;
  }
  // A text piece must be "urn:sha1:" plus exactly 32 characters, or a bitprint that includes its
  // tiger part. GGEP "H" data must start with kind 1 (digest) or 2 (digest then tiger) and be
  // neither encoded nor compressed. A malformed GGEP block also drops any text after it, as "an ID
  // of no characters" shows.
  const struct {
    const char* what;
    std::string block;
    std::vector<Sha1Digest> hashes;
  } cases[] = {
      {"one urn", kAbcUrn, {kAbc}},
      {"any case", "URN:SHA1:vgmt4nsha2awvor6evyxqugcnsonbwe5", {kAbc}},
      {"two urns", kAbcUrn + kSep + kEmptyUrn, {kAbc, kEmpty}},
      {"a repeated urn counts once", kAbcUrn + kSep + kAbcUrn, {kAbc}},
      {"a zero byte ends a piece", kAbcUrn + std::string(1, '\0') + kEmptyUrn, {kAbc, kEmpty}},
      {"the request for urns names none", "urn:", {}},
      {"other urns", "urn:md5:ABC" + kSep + "urn:sha1:" + kSep + "urn:sha1:XYZ", {}},
      {"a digest a character short", kAbcUrn.substr(0, 40), {}},
      {"text after the digest", kAbcUrn + " ", {}},
      {"a bitprint",
       "urn:bitprint:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5." + std::string(39, 'A'),
       {kAbc}},
      {"a bitprint without its tiger", "urn:bitprint:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5", {}},
      {"GGEP H sha1", kMagic + hAbc, {kAbc}},
      {"GGEP H bitprint", kMagic + ggepExtension(kLast, "H", "\x02" + raw(kAbc) + tiger), {kAbc}},
      {"GGEP H of another kind", kMagic + ggepExtension(kLast, "H", "\x03" + raw(kAbc)), {}},
      {"GGEP H too short", kMagic + ggepExtension(kLast, "H", "\x01" + raw(kAbc).substr(1)), {}},
      {"GGEP H encoded", kMagic + ggepExtension(kLast | 0x40, "H", "\x01" + raw(kAbc)), {}},
      {"GGEP H compressed", kMagic + ggepExtension(kLast | 0x20, "H", "\x01" + raw(kAbc)), {}},
      {"GGEP H after another extension",
       kMagic + ggepExtension(0, "ALT", std::string(6, '\x01')) + hAbc,
       {kAbc}},
      {"GGEP H with a two-byte length",
       kMagic + ggepExtension(kLast, "H", "\x01" + raw(kAbc) + std::string(60, 'x')),
       {kAbc}},
      {"GGEP H with a three-byte length",
       kMagic + ggepExtension(kLast, "H", "\x01" + raw(kAbc) + std::string(5000, 'x')),
       {kAbc}},
      {"text after GGEP", kMagic + hAbc + kSep + kEmptyUrn, {kAbc, kEmpty}},
      {"GGEP after text", kEmptyUrn + kSep + kMagic + hAbc, {kEmpty, kAbc}},
      {"GGEP cut inside its data", (kMagic + hAbc).substr(0, 20), {}},
      {"GGEP cut inside its length", kMagic + "\x81H\x80", {}},
      {"a length of more than three bytes", kMagic + "\x81H\x80\x80\x80\x40" + raw(kAbc), {}},
      {"a length byte that is neither last nor more", kMagic + "\x81H\x15\x01" + raw(kAbc), {}},
      {"an ID of no characters", kMagic + "\x80\x41x" + kSep + kAbcUrn, {}},
      {"the reserved flag", kMagic + std::string(1, '\x91') + "H\x55\x01" + raw(kAbc), {}},
      {"GGEP without its last flag runs to the end",
       kMagic + ggepExtension(0, "H", "\x01" + raw(kAbc)),
       {kAbc}},
      {"the magic alone", kMagic, {}},
      {"separators only", kSep + kSep + std::string(2, '\0'), {}},
      {"nothing", "", {}},
  };
  // Vectors compare in order, so the results keep the order in which the hashes appear in the
  // block.
  for (const auto& c : cases) EXPECT_EQ(hashesOf(c.block), c.hashes) << c.what;

  // Exactly kMaxBlockHashes are kept, and they are the first ones, so the last kept is the digest
  // of the string for kMaxBlockHashes - 1.
  const std::vector<Sha1Digest> capped = hashesOf(tenUrns);
  ASSERT_EQ(capped.size(), kMaxBlockHashes);
  EXPECT_EQ(capped.back(), platform::sha1Of(std::to_string(kMaxBlockHashes - 1)));
}

TEST(QueryTermsTest, TextThenTheExtensionBlock) {
  // The payload starts with two speed bytes. The text runs to the first zero byte, or to the end
  // if there is none, and the rest is read as an extension block.
  const struct {
    const char* what;
    std::string payload;
    std::string text;
    std::vector<Sha1Digest> hashes;
  } cases[] = {
      {"a 0.4 query", std::string("\0\0beatles\0", 10), "beatles", {}},
      {"no zero byte", std::string("\0\0beatles", 9), "beatles", {}},
      {"an empty text and a urn", std::string("\0\0\0", 3) + kAbcUrn, "", {kAbc}},
      {"a blank and a urn", std::string("\0\0 \0", 4) + kAbcUrn + '\0', " ", {kAbc}},
      {"a backslash and a urn", std::string("\0\0\\\0", 4) + kAbcUrn, "\\", {kAbc}},
      {"a text and the request for urns", std::string("\0\0a b\0urn:\0", 11), "a b", {}},
      {"only the speed", std::string("\0\0", 2), "", {}},
      {"shorter than the speed", std::string("\0", 1), "", {}},
  };
  // A payload shorter than the two speed bytes still yields an empty text and no hashes.
  for (const auto& c : cases) {
    const QueryTerms terms =
        readQueryTerms(reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size());
    EXPECT_EQ(terms.text, c.text) << c.what;
    EXPECT_EQ(terms.hashes, c.hashes) << c.what;
  }
}

TEST(HitExtensions, EachResultKeepsTheFirstHashOfItsBlock) {
  const std::string hAbc = kMagic + ggepExtension(kLast, "H", "\x01" + raw(kAbc));
  // `hashed` gives, per result, whether a hash is expected. A bad block costs only its own result
  // its hash, as "garbage in the block" shows.
  const struct {
    const char* what;
    std::vector<test::HitResult> results;
    std::vector<bool> hashed;
  } cases[] = {
      {"a urn, none, a GGEP hash",
       {{1, 3, "a.mp3", kAbcUrn}, {2, 5, "b.mp3"}, {3, 3, "c.mp3", hAbc}},
       {true, false, true}},
      {"two urns: the first", {{1, 3, "a.mp3", kAbcUrn + kSep + kEmptyUrn}}, {true}},
      {"garbage in the block",
       {{1, 3, "a.mp3", "\x01\x02junk"}, {2, 5, "b.mp3", kAbcUrn}},
       {false, true}},
      {"the request for urns", {{1, 3, "a.mp3", "urn:"}}, {false}},
  };
  for (const auto& c : cases) {
    const std::string hit =
        test::makeQueryHit(test::testId(1), 5, 0, 0x0100007F, 6346, 56, c.results, test::testId(2))
            .bytes();
    // Skips the 23-byte Gnutella message header so that readQueryHit sees only the payload.
    const auto results =
        readQueryHit(reinterpret_cast<const std::uint8_t*>(hit.data()) + 23, hit.size() - 23);
    ASSERT_EQ(results.size(), c.results.size()) << c.what;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].fileName, c.results[i].name) << c.what;
      EXPECT_EQ(results[i].fileIndex, c.results[i].index) << c.what;
      EXPECT_EQ(results[i].hasSha1, c.hashed[i]) << c.what << " " << i;
      // The digest is checked only where one is expected, since sha1 means nothing when hasSha1 is
      // false.
      if (c.hashed[i]) {
        EXPECT_EQ(results[i].sha1, kAbc) << c.what << " " << i;
      }
    }
  }
}

TEST(HitExtensions, ABlockWithoutItsClosingZeroEndsTheResults) {
  const std::string head("\x02\xBA\x18\x0A\x01\x02\x03\x38\x00\x00\x00", 11);
  const std::string a =
      std::string("\x01\x00\x00\x00\x03\x00\x00\x00", 8) + "a.mp3" + std::string(1, '\0') + kAbcUrn;
  // The first payload holds the full urn. The second cuts its last five characters, which leaves a
  // piece too short to count.
  for (const std::string& payload : {head + a, head + a.substr(0, a.size() - 5)}) {
    const auto results =
        readQueryHit(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].fileName, "a.mp3");
    // Unterminated, the block is still read for what it holds.
    EXPECT_EQ(results[0].hasSha1, payload.size() == head.size() + a.size());
  }
}

// One proxy as a "PUSH" entry: the address's octets in order, the port
// little-endian.
std::string proxyEntry(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                       std::uint16_t port) {
  // For example, port 6346 is 0x18CA, so it is written as 0xCA then 0x18.
  return std::string{static_cast<char>(a),           static_cast<char>(b),
                     static_cast<char>(c),           static_cast<char>(d),
                     static_cast<char>(port & 0xFF), static_cast<char>(port >> 8)};
}

// Bridges a string to readPushProxies' byte pointer and length.
std::vector<platform::Endpoint> proxiesOf(const std::string& area) {
  return readPushProxies(reinterpret_cast<const std::uint8_t*>(area.data()), area.size());
}

TEST(PushProxies, ReadFromTheTrailersGgepBlock) {
  using platform::addressFromOctets;
  const std::string p1 = proxyEntry(10, 1, 2, 3, 6346);
  const std::string p2 = proxyEntry(192, 168, 0, 9, 0x1234);
  const platform::Endpoint e1{addressFromOctets(10, 1, 2, 3), 6346};
  const platform::Endpoint e2{addressFromOctets(192, 168, 0, 9), 0x1234};
  std::string six;
  std::vector<platform::Endpoint> firstFour;
  // Six valid entries are written, but only the first four are expected back.
  for (std::uint8_t i = 1; i <= 6; ++i) {
    six += proxyEntry(1, 2, 3, i, 100);
    if (i <= 4) firstFour.push_back({addressFromOctets(1, 2, 3, i), 100});
  }
  const std::string push12 = ggepExtension(kLast, "PUSH", p1 + p2);
  // Bytes before the magic are skipped, and without the magic nothing is read. A cut trailing
  // entry, address 0, broadcast, port 0 and repeats are left out while the remaining entries are
  // kept. An encoded, compressed, differently named or cut extension yields no proxies at all.
  const struct {
    const char* what;
    std::string area;
    std::vector<platform::Endpoint> proxies;
  } cases[] = {
      {"two proxies", kMagic + push12, {e1, e2}},
      {"after another extension",
       kMagic + ggepExtension(0, "H", "\x01" + raw(kAbc)) + push12,
       {e1, e2}},
      {"after a vendor's own bytes", "BSv" + kMagic + push12, {e1, e2}},
      {"at most four", kMagic + ggepExtension(kLast, "PUSH", six), firstFour},
      {"a cut entry at the end is left",
       kMagic + ggepExtension(kLast, "PUSH", p1 + p2.substr(0, 5)),
       {e1}},
      {"address 0, broadcast and port 0 are skipped",
       kMagic + ggepExtension(kLast, "PUSH",
                              proxyEntry(0, 0, 0, 0, 80) + proxyEntry(255, 255, 255, 255, 80) +
                                  proxyEntry(10, 1, 2, 3, 0) + p2),
       {e2}},
      {"a repeat is kept once", kMagic + ggepExtension(kLast, "PUSH", p1 + p1 + p2), {e1, e2}},
      {"an encoded extension is not read", kMagic + ggepExtension(kLast | 0x40, "PUSH", p1), {}},
      {"a compressed extension is not read", kMagic + ggepExtension(kLast | 0x20, "PUSH", p1), {}},
      {"another id", kMagic + ggepExtension(kLast, "PUSHX", p1), {}},
      {"no magic", push12, {}},
      {"the data runs past the end", (kMagic + push12).substr(0, 10), {}},
      {"a length that never ends", kMagic + "\x84PUSH\x81\x81\x81", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxiesOf(c.area), c.proxies) << c.what;
  }
}

TEST(PushProxies, WrittenBlocksReadBackAndStopAtFour) {
  std::vector<platform::Endpoint> six;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    six.push_back(
        {platform::addressFromOctets(127, 0, 0, i), static_cast<std::uint16_t>(i * 1000)});
  }
  const std::vector<std::uint8_t> one = writePushProxyGgep({six[0]});
  const std::vector<std::uint8_t> want = {0xC3, 0x84, 'P', 'U', 'S',  'H', 0x46,
                                          127,  0,    0,   1,   0xE8, 0x03};
  EXPECT_EQ(one, want);
  const std::vector<std::uint8_t> block = writePushProxyGgep(six);
  // Seven bytes before the entries plus four entries shows the writer drops everything past the
  // fourth.
  EXPECT_EQ(block.size(), 7 + 4 * kPushProxyEntrySize);
  EXPECT_EQ(readPushProxies(block.data(), block.size()),
            std::vector<platform::Endpoint>(six.begin(), six.begin() + 4));
}

// The proxies of a hit come from its trailer's private area, only when the
// trailer's GGEP flag is meaningful and set, and every result keeps them.
TEST(PushProxies, AHitsResultsKeepTheProxiesItsTrailerNames) {
  const std::string head("\x02\xBA\x18\x0A\x01\x02\x03\x38\x00\x00\x00", 11);
  const std::string results =
      std::string("\x01\x00\x00\x00\x03\x00\x00\x00", 8) + "a.mp3" + std::string(2, '\0') +
      std::string("\x02\x00\x00\x00\x03\x00\x00\x00", 8) + "b.mp3" + std::string(2, '\0');
  // Sixteen bytes that follow the trailer in each hit.
  const std::string clientId(16, '\x5A');
  const std::string ggep = kMagic + ggepExtension(kLast, "PUSH", proxyEntry(10, 1, 2, 3, 6346));
  const std::vector<platform::Endpoint> named = {{platform::addressFromOctets(10, 1, 2, 3), 6346}};
  // Only the trailer's open-data length and flag bytes differ between cases. The same GGEP block
  // always follows them.
  const struct {
    const char* what;
    std::string trailer;
    std::vector<platform::Endpoint> proxies;
  } cases[] = {
      {"GGEP meaningful and set", std::string("LIME\x02\x3C\x21", 7) + ggep, named},
      {"open data of three bytes", std::string("LIME\x03\x3C\x21\x00", 8) + ggep, named},
      {"GGEP set but not meaningful", std::string("LIME\x02\x1C\x21", 7) + ggep, {}},
      {"GGEP meaningful but off", std::string("LIME\x02\x3C\x01", 7) + ggep, {}},
      {"open data longer than the area", std::string("LIME\x40\x3C\x21", 7) + ggep, {}},
  };
  for (const auto& c : cases) {
    const std::string hit = head + results + c.trailer + clientId;
    const auto read = readQueryHit(reinterpret_cast<const std::uint8_t*>(hit.data()), hit.size());
    // Both results are read whatever the trailer says. Only the proxies depend on it, and both
    // results share them.
    ASSERT_EQ(read.size(), 2u) << c.what;
    EXPECT_EQ(read[0].pushProxies, c.proxies) << c.what;
    EXPECT_EQ(read[1].pushProxies, c.proxies) << c.what;
  }
}

}  // namespace
}  // namespace qv::gnutella
