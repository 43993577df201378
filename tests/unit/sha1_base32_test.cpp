// SHA-1, base32 and content URNs against published vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "library/urn.h"
#include "platform/base32.h"
#include "platform/sha1.h"
#include "support/sandbox.h"

namespace qv {
namespace {

std::string hex(const platform::Sha1Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(Sha1, KnownDigests) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(platform::sha1Of(c.input)), c.digest) << c.input.size();
}

TEST(Sha1, PiecewiseEqualsWholeAndStartsOverAfterFinal) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  platform::Sha1 hasher;
  for (std::size_t at = 0; at < text.size(); at += 7) hasher.update(text.substr(at, 7));
  EXPECT_EQ(hasher.final(), platform::sha1Of(text));
  hasher.update("abc");
  EXPECT_EQ(hex(hasher.final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, OfFileReadsTheWholeFileAndRefusesWhatIsNoFile) {
  test::Sandbox box;
  // Larger than one read piece, so the file is hashed in several.
  std::string big(700 * 1024, 'x');
  big[123456] = 'y';
  box.write("big.bin", big);
  std::uint64_t size = 0;
  const auto digest = platform::sha1OfFile(box.file("big.bin"), {}, &size);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, platform::sha1Of(big));
  EXPECT_EQ(size, big.size());

  EXPECT_FALSE(platform::sha1OfFile(box.file("missing")));
  EXPECT_FALSE(platform::sha1OfFile(box.path()));  // a folder
  EXPECT_FALSE(platform::sha1OfFile(box.file("big.bin"), [] { return true; }));
}

TEST(Base32, Rfc4648VectorsBothWays) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.bytes;
    EXPECT_EQ(
        platform::base32Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        c.text);
    const auto decoded = platform::base32Decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
}

TEST(Base32, DecodeAcceptsLowerCaseRefusesBadText) {
  const auto lower = platform::base32Decode("mzxw6ytboi");
  ASSERT_TRUE(lower);
  EXPECT_EQ(std::string(lower->begin(), lower->end()), "foobar");
  for (const char* bad : {
           "M", "MZX", "MZXW6Y", "MZXW6YQ=", "MZ1W", "MZ W", "MZXW6YTB0I",
           "MZ"  // wrong: "MY" encodes "f"; "MZ" leaves a bit set past the byte
       }) {
    EXPECT_FALSE(platform::base32Decode(bad)) << bad;
  }
}

TEST(ContentUrn, FormatsAndParsesSha1Urns) {
  EXPECT_EQ(library::sha1Urn(platform::sha1Of("")), "urn:sha1:3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
  EXPECT_EQ(library::sha1Urn(platform::sha1Of("hello world\n")),
            "urn:sha1:EJMWGY5T3ZALA34YD64F3ARRF2GA5VIR");

  const auto abc = platform::sha1Of("abc");
  for (const char* good :
       {"urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5", "URN:SHA1:vgmt4nsha2awvor6evyxqugcnsonbwe5"}) {
    const auto parsed = library::parseSha1Urn(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_EQ(*parsed, abc);
  }
  for (const char* bad :
       {"", "urn:sha1:", "urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE",
        "urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5A", "urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE1",
        "urn:md5:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5X", "urn:sha1 VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5"}) {
    EXPECT_FALSE(library::parseSha1Urn(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv
