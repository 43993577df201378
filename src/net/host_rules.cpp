/*
 * Judges candidate hosts by fixed address ranges and by where this servent is, and parses the one
 * accepted entry spelling. takesHost checks in turn the port, special-purpose ranges, shared
 * space, ourselves, loopback and the private blocks; the first check that decides returns.
 */
#include "net/host_rules.h"

namespace qv::net {

namespace {

// Byte i counted from the low end; byte 0 is the one compared with first-octet values such as 127,
// 10 and 172.
std::uint8_t octet(std::uint32_t address, int i) {
  return static_cast<std::uint8_t>(address >> (8 * i));
}

bool isLoopback(std::uint32_t address) { return octet(address, 0) == 127; }

// The private block an address lies in (10/8, 172.16/12, 192.168/16), as
// 1, 2 or 3; 0 when it lies in none.
int privateBlock(std::uint32_t address) {
  const std::uint8_t a = octet(address, 0), b = octet(address, 1);
  if (a == 10) return 1;
  if (a == 172 && b >= 16 && b <= 31) return 2;
  if (a == 192 && b == 168) return 3;
  return 0;
}

// Digits only, at most `maxDigits` of them.
std::optional<std::uint32_t> decimal(std::string_view text, std::size_t maxDigits) {
  // At most five digits keep the value below 100000, so it cannot overflow; callers check the 255
  // and 65535 limits.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

bool isSpecialPurpose(std::uint32_t address) {
  const std::uint8_t a = octet(address, 0), b = octet(address, 1);
  if (a == 0 || a >= 224) return true;  // this network; multicast, reserved
  return a == 169 && b == 254;          // link-local
}

bool isLoopbackAddress(std::uint32_t address) { return isLoopback(address); }

bool takesHost(const platform::Endpoint& host, const SelfAddress& self) {
  if (host.port == 0) return false;
  const std::uint32_t address = host.address;
  const std::uint8_t a = octet(address, 0), b = octet(address, 1);
  if (isSpecialPurpose(address)) return false;
  // Second octet 64 to 127: 100.100 gives 100 & 0xC0 = 64 and is refused, while 100.128 gives 128
  // and is taken.
  if (a == 100 && (b & 0xC0) == 64) return false;  // shared address space
  if (address == self.address && host.port == self.port) return false;
  if (isLoopback(address)) return isLoopback(self.address) && host.port != self.port;
  const int block = privateBlock(address);
  // A public or unknown (0) self address has block 0, which no private host's block equals, so
  // every private host is refused then.
  return block == 0 || block == privateBlock(self.address);
}

std::optional<platform::Endpoint> parseHostEntry(std::string_view entry) {
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> port = decimal(entry.substr(colon + 1), 5);
  if (!port || *port > 65535) return std::nullopt;
  std::string_view text = entry.substr(0, colon);
  std::uint8_t octets[4];
  for (int i = 0; i < 4; ++i) {
    // The fourth octet takes the rest of the text, so "1.2.3.4.5" fails on "4.5".
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> value = decimal(text.substr(0, dot), 3);
    if (!value || *value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return platform::Endpoint{platform::addressFromOctets(octets[0], octets[1], octets[2], octets[3]),
                            static_cast<std::uint16_t>(*port)};
}

}  // namespace qv::net
