#include "platform/inet.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::platform {
namespace {

TEST(ParseAddress, ClassicDottedForms) {
  struct Case {
    std::string text;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"1.2.3.4", addressFromOctets(1, 2, 3, 4)},
      {"127.0.0.1", 0x0100007Fu},
      {"10.0.0.200", addressFromOctets(10, 0, 0, 200)},
      {"0.0.0.0", 0},
      {"127.1", addressFromOctets(127, 0, 0, 1)},                       // a.b: b fills 24 bits
      {"1.2.772", addressFromOctets(1, 2, 3, 4)},                       // a.b.c: c fills 16 bits
      {"16909060", addressFromOctets(1, 2, 3, 4)},                      // a: the whole value
      {"0x7f.1", addressFromOctets(127, 0, 0, 1)},                      // hexadecimal part
      {"010.0.0.1", addressFromOctets(8, 0, 0, 1)},                     // octal part
      {std::string("1.2.3.4\0.9", 10), addressFromOctets(1, 2, 3, 4)},  // ends at a zero byte
      {"255.255.255.255", kAddressNone},
      {"abc", kAddressNone},
      {"", kAddressNone},
      {"1.2.3.4.5", kAddressNone},
      {"256.1.1.1", kAddressNone},
      {"1.2.3.256", kAddressNone},
      {"08.1.1.1", kAddressNone},  // 8 is no octal digit
      {"1..2.3", kAddressNone},
      {"-1.2.3.4", kAddressNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseAddress(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(FormatAddress, FirstOctetIsTheLowestByte) {
  EXPECT_EQ(formatAddress(0x0100007Fu), "127.0.0.1");
  EXPECT_EQ(formatAddress(kAddressNone), "255.255.255.255");
  EXPECT_EQ(formatAddress(0), "0.0.0.0");
  EXPECT_EQ(formatAddress(addressFromOctets(192, 168, 0, 1)), "192.168.0.1");
  EXPECT_EQ(formatEndpoint({addressFromOctets(203, 0, 113, 5), 6346}), "203.0.113.5:6346");
  EXPECT_EQ(formatEndpoint({0x0100007Fu, 65535}), "127.0.0.1:65535");
}

TEST(FormatAddress, ParsesBackToTheSameValue) {
  for (std::uint32_t value : {0x0100007Fu, 0xC8000A0Au, 0x12345678u, 0x00FF00FFu}) {
    EXPECT_EQ(parseAddress(formatAddress(value)), value) << formatAddress(value);
  }
}

}  // namespace
}  // namespace qv::platform
