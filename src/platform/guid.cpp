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

}  // namespace qv::platform
