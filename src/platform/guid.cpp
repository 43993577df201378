#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <random>

namespace qv::platform {

namespace {

// Fills `out` from the kernel's random source; falls back to the C++ random
// device on the (old-kernel) chance that getrandom is unavailable.
void fillRandom(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done < size) {
    std::random_device device;
    for (; done < size; ++done) out[done] = static_cast<std::uint8_t>(device());
  }
}

std::uint32_t word(const Guid& guid, int index) {
  const std::size_t at = static_cast<std::size_t>(index) * 4;
  return std::uint32_t{guid[at]} | std::uint32_t{guid[at + 1]} << 8 |
         std::uint32_t{guid[at + 2]} << 16 | std::uint32_t{guid[at + 3]} << 24;
}

}  // namespace

Guid makeGuid() {
  Guid guid{};
  fillRandom(guid.data(), guid.size());
  // Data3 is little-endian in memory, so its version nibble is the high
  // nibble of byte 7; the variant bits "10" top byte 8.
  guid[7] = static_cast<std::uint8_t>((guid[7] & 0x0F) | 0x40);
  guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
  return guid;
}

std::string guidText(const Guid& guid) {
  char text[33];
  std::snprintf(text, sizeof text, "%X%X%X%X", static_cast<unsigned>(word(guid, 0)),
                static_cast<unsigned>(word(guid, 1)), static_cast<unsigned>(word(guid, 2)),
                static_cast<unsigned>(word(guid, 3)));
  return text;
}

std::string guidHex(const Guid& guid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t byte : guid) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::optional<Guid> guidFromHex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Guid id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

}  // namespace qv::platform
