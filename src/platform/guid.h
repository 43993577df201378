// 16-byte identifiers for the client id and descriptor ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

using Guid = std::array<std::uint8_t, 16>;

// 16 bytes from the OS random source laid out as a version-4 GUID in the
// generator's memory order (Data1..Data3 little-endian).
Guid makeGuid();

// The four little-endian 32-bit words of the GUID, each in upper-case
// hexadecimal without leading zeros, joined (4 to 32 characters).
std::string guidText(const Guid& guid);

// The 16 bytes in order as 32 upper-case hexadecimal digits, and back (32
// digits of either case; anything else reads as nothing).
std::string guidHex(const Guid& guid);
std::optional<Guid> guidFromHex(std::string_view text);

}  // namespace qv::platform
