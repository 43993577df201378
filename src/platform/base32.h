// Base32 with the RFC 4648 alphabet (A-Z, 2-7), upper case, without padding:
// the text form of content URNs' digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

std::string base32Encode(const std::uint8_t* bytes, std::size_t size);

// The bytes `text` encodes; lower-case letters are read as upper-case. Nothing
// for a character outside the alphabet (padding included), a length no byte
// count encodes to, or set bits left over after the last whole byte.
std::optional<std::vector<std::uint8_t>> base32Decode(std::string_view text);

}  // namespace qv::platform
