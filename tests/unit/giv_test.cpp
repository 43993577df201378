// The GIV line: what we send when we answer a push, and what we accept
// from a servent answering ours.
#include "http/giv.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::http {
namespace {

// Byte i is first + 17 * i, wrapping at 256. From 0xA0, byte 6 is 160 + 102 = 262, which wraps to
// 6: hence the "06" in the expected line.
platform::Guid idFrom(std::uint8_t first) {
  platform::Guid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + 17 * i);
  return id;
}

TEST(GivTest, OurLineIsReadBackAsSent) {
  const platform::Guid id = idFrom(0xA0);
  const std::string line = givLine(42, id, "a\nb song.mp3");
  // The servent id goes out as 32 upper-case hex digits and a blank line ends the GIV. The newline
  // inside the name is sent as '_', so parseGiv gives back the changed name, not the one passed
  // in.
  EXPECT_EQ(line, "GIV 42:A0B1C2D3E4F5061728394A5B6C7D8E9F/a_b song.mp3\n\n");
  EXPECT_TRUE(givComplete(line));
  const std::optional<Giv> giv = parseGiv(line);
  ASSERT_TRUE(giv);
  EXPECT_EQ(giv->fileIndex, 42u);
  EXPECT_EQ(giv->servent, id);
  EXPECT_EQ(giv->name, "a_b song.mp3");
}

TEST(GivTest, OnlyAWellFormedLineIsAGiv) {
  // Lower-case hex is read as well. These digits are the bytes of idFrom(0xA0), which every
  // accepted case is checked against.
  const std::string hex = "a0b1c2d3e4f5061728394a5b6c7d8e9f";
  const struct {
    std::string text;
    bool ok;
    std::uint32_t index;
    std::string name;
  } cases[] = {
      {"GIV 7:" + hex + "/x.mp3\r\n\r\n", true, 7, "x.mp3"},
      {"GIV 4294967295:" + hex + "/\n\n", true, 4294967295u, ""},
      {"GIV 0:" + hex + "/dir/x\n", true, 0, "dir/x"},
      {"GIV 4294967296:" + hex + "/x\n\n", false, 0, ""},   // past 32 bits
      {"GIV 00000000001:" + hex + "/x\n\n", false, 0, ""},  // eleven digits
      {"GIV :" + hex + "/x\n\n", false, 0, ""},
      {"GIV 7:" + hex.substr(1) + "/x\n\n", false, 0, ""},  // 31 digits
      {"GIV 7:" + hex + "0/x\n\n", false, 0, ""},           // 33 digits
      {"GIV 7:" + hex.substr(0, 31) + "g/x\n\n", false, 0, ""},
      {"GIV 7:" + hex + "x\n\n", false, 0, ""},
      {"GIV 7 " + hex + "/x\n\n", false, 0, ""},
      {"GIV 7:" + hex + "/x", false, 0, ""},  // the line has not ended
      {"GIVE 7:" + hex + "/x\n\n", false, 0, ""},
      {"GIV 7:" + hex + "/" + std::string(kGivLimit, 'n') + "\n\n", false, 0, ""},
  };
  // The accepted cases set the bounds. The index runs from 0 to 4294967295 in at most ten digits.
  // The name may be empty or hold '/'. A single line end, LF or CRLF, is enough for parseGiv. A
  // name of kGivLimit bytes is too long.
  for (const auto& c : cases) {
    const std::optional<Giv> giv = parseGiv(c.text);
    // ASSERT ends the test before the fields of an empty optional could be read.
    ASSERT_EQ(giv.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(giv->fileIndex, c.index) << c.text;
    EXPECT_EQ(giv->servent, idFrom(0xA0)) << c.text;
    EXPECT_EQ(giv->name, c.name) << c.text;
  }
}

// givComplete looks only for the blank line, not at the content: "00" is no valid id, yet the line
// counts as whole. "\r\n\r" is still one byte short.
TEST(GivTest, AGivIsWholeAtItsBlankLine) {
  EXPECT_FALSE(givComplete("GIV 1:00/x"));
  EXPECT_FALSE(givComplete("GIV 1:00/x\n"));
  EXPECT_FALSE(givComplete("GIV 1:00/x\r\n\r"));
  EXPECT_TRUE(givComplete("GIV 1:00/x\n\n"));
  EXPECT_TRUE(givComplete("GIV 1:00/x\r\n\r\n"));
}

}  // namespace
}  // namespace qv::http
