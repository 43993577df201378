// Content URNs: a file named by the SHA-1 of its bytes, written
// "urn:sha1:" and the digest's 32 base32 characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sha1.h"

namespace qv::library {

inline constexpr std::string_view kSha1UrnPrefix = "urn:sha1:";
// "urn:sha1:" and 32 base32 characters.
inline constexpr std::size_t kSha1UrnLength = 41;

std::string sha1Urn(const platform::Sha1Digest& digest);

// The digest `text` names: "urn:sha1:" in any case, then exactly 32 base32
// characters (either case) and nothing else.
std::optional<platform::Sha1Digest> parseSha1Urn(std::string_view text);

}  // namespace qv::library
