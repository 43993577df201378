// Numbers as the status panels show them: decimal digits grouped by three
// from the right with a blank between groups, no decimals, no leading zeros
// (1234567 gives "1 234 567", 999 gives "999", 0 gives "0").
#pragma once

#include <cstdint>
#include <string>

namespace qv::platform {

std::string groupDigits(std::uint64_t value);

}  // namespace qv::platform
