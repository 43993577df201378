#include "library/urn.h"

#include <algorithm>

#include "platform/base32.h"

namespace qv::library {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string sha1Urn(const platform::Sha1Digest& digest) {
  return std::string(kSha1UrnPrefix) + platform::base32Encode(digest.data(), digest.size());
}

std::optional<platform::Sha1Digest> parseSha1Urn(std::string_view text) {
  if (text.size() != kSha1UrnLength) return std::nullopt;
  for (std::size_t i = 0; i < kSha1UrnPrefix.size(); ++i) {
    if (lowerAscii(text[i]) != kSha1UrnPrefix[i]) return std::nullopt;
  }
  const auto bytes = platform::base32Decode(text.substr(kSha1UrnPrefix.size()));
  if (!bytes || bytes->size() != platform::kSha1Size) return std::nullopt;
  platform::Sha1Digest digest;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace qv::library
