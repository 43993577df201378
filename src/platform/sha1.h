// SHA-1 digests, computed piecewise so that a file of any size is hashed
// without holding it in memory. Content URNs name files by this digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr std::size_t kSha1Size = 20;
using Sha1Digest = std::array<std::uint8_t, kSha1Size>;

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const void* bytes, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything given since construction or the last final();
  // the hasher starts over afterwards.
  Sha1Digest final();

 private:
  struct State;
  State* state_;
};

Sha1Digest sha1Of(std::string_view bytes);

// The digest of the regular file at `path`, read in pieces from start to end;
// nothing when it cannot be opened or read, or when `stop` (polled between
// pieces) asks to give up. `size`, when given, receives the bytes hashed.
std::optional<Sha1Digest> sha1OfFile(const std::string& path,
                                     const std::function<bool()>& stop = {},
                                     std::uint64_t* size = nullptr);

}  // namespace qv::platform
