// Keep-up's memory of its dials: one endpoint once per kRedialMs, one
// address (loopback aside) kDialsPerAddress times per kRedialMs. Only
// decided here, nothing is dialled.
#include <gtest/gtest.h>

#include "net/connector.h"

namespace qv::net {
namespace {

platform::Endpoint at(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                      std::uint16_t port) {
  return {platform::addressFromOctets(a, b, c, d), port};
}

TEST(RecentDials, AnEndpointOnceAndAnAddressAFewTimesPerWindow) {
  RecentDials dials;
  const std::uint32_t start = 0xFFFFFF00u;  // the clock wraps inside the window
  EXPECT_TRUE(dials.allow(at(203, 0, 113, 9, 80), start));
  EXPECT_FALSE(dials.allow(at(203, 0, 113, 9, 80), start + 1));
  EXPECT_FALSE(dials.allow(at(203, 0, 113, 9, 80), start + kRedialMs - 1));
  for (int port = 81; port < 80 + kDialsPerAddress; ++port) {
    EXPECT_TRUE(dials.allow(at(203, 0, 113, 9, static_cast<std::uint16_t>(port)), start + 2))
        << port;
  }
  EXPECT_FALSE(dials.allow(at(203, 0, 113, 9, 6346), start + 3)) << "a port scan by proxy";
  EXPECT_TRUE(dials.allow(at(203, 0, 113, 10, 80), start + 3)) << "another address";

  // Loopback peers share their address: only each endpoint is held back.
  for (std::uint16_t port = 7000; port < 7020; ++port) {
    EXPECT_TRUE(dials.allow(at(127, 0, 0, 1, port), start + 4)) << port;
  }
  EXPECT_FALSE(dials.allow(at(127, 0, 0, 1, 7000), start + 5));

  const std::uint32_t later = start + kRedialMs;
  EXPECT_TRUE(dials.allow(at(203, 0, 113, 9, 80), later));
  EXPECT_TRUE(dials.allow(at(203, 0, 113, 9, 6346), later + 3));
  EXPECT_TRUE(dials.allow(at(127, 0, 0, 1, 7000), later + 5));
}

}  // namespace
}  // namespace qv::net
