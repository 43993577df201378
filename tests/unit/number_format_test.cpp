// Digit grouping of the status panels.
#include "platform/number_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv::platform {
namespace {

TEST(NumberFormat, GroupsDigitsByThreeFromTheRight) {
  const struct {
    std::uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1 000"},
      {10000, "10 000"},
      {100000, "100 000"},
      {1000001, "1 000 001"},
      {1234567, "1 234 567"},
      {4294967295u, "4 294 967 295"},
      {18446744073709551615u, "18 446 744 073 709 551 615"},
  };
  // The cases run from 0 up to the 32-bit and 64-bit maxima: groups of three are cut from the
  // right and joined by a space, so the leading group holds one to three digits.
  for (const auto& c : cases) EXPECT_EQ(groupDigits(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace qv::platform
