// Numbers in text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// As the status panels show them: decimal digits grouped by three from the
// right with a blank between groups, no decimals, no leading zeros (1234567
// gives "1 234 567", 999 gives "999", 0 gives "0").
std::string groupDigits(std::uint64_t value);

// 1 to 10 decimal digits and nothing else, within 32 bits; anything else
// reads as nothing.
std::optional<std::uint32_t> parseDecimal32(std::string_view text);

}  // namespace qv::platform
