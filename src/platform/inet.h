// IPv4 addresses and endpoints.
//
// An address is kept as the 32-bit value whose lowest byte is the first
// octet: the address as it lies in memory in network byte order, read as a
// little-endian integer (127.0.0.1 is 0x0100007F). This is also its stored
// form in the settings file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;  // all ones

constexpr std::uint32_t addressFromOctets(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                          std::uint8_t d) {
  return std::uint32_t{a} | std::uint32_t{b} << 8 | std::uint32_t{c} << 16 |
         std::uint32_t{d} << 24;
}

struct Endpoint {
  std::uint32_t address = 0;  // as above
  std::uint16_t port = 0;     // host order
  bool operator==(const Endpoint&) const = default;
};

// The classic dotted-address parser (a, a.b, a.b.c and a.b.c.d forms, octal and
// hexadecimal parts). Text that is not an address gives kAddressNone.
std::uint32_t parseAddress(std::string_view text);

// "a.b.c.d".
std::string formatAddress(std::uint32_t address);

// "a.b.c.d:port".
std::string formatEndpoint(const Endpoint& endpoint);

}  // namespace qv::platform
