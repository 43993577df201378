// The "GIV" line: what a servent that answers a push sends first on the
// connection it opened to the requester, before the requester's GET comes
// back on the same socket.
//   GIV <index>:<servent id, 32 hex digits>/<file name>\n\n
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/guid.h"

namespace qv::http {

// A GIV whose blank line has not come within this many bytes is not one.
inline constexpr std::size_t kGivLimit = 1024;

struct Giv {
  std::uint32_t fileIndex = 0;
  platform::Guid servent{};
  std::string name;
};

// The GIV offering file `index` of `servent`: the id in upper-case hex, the
// name as shared, with bytes below 0x20 as "_" (no name can end the line).
std::string givLine(std::uint32_t index, const platform::Guid& servent, std::string_view name);

// Whether `text` holds a whole GIV: its line and the blank line after it
// ("\n\n", either "\n" may be "\r\n").
bool givComplete(std::string_view text);

// The GIV at the start of `text`: "GIV ", a decimal index of at most ten
// digits that fits in 32 bits, ":", exactly 32 hex digits (either case),
// "/", then the name up to the end of the line (a "\r" before the "\n"
// dropped). Nothing for anything else, for a line without its "\n", or for
// one longer than kGivLimit.
std::optional<Giv> parseGiv(std::string_view text);

}  // namespace qv::http
