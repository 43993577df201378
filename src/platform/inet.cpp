#include "platform/inet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace qv::platform {

std::uint32_t parseAddress(std::string_view text) {
  // Texts are zero-terminated: whatever follows an embedded zero byte is not
  // part of the address.
  const std::string copy(text.substr(0, text.find('\0')));
  const in_addr_t network = ::inet_addr(copy.c_str());
  if (network == INADDR_NONE) return kAddressNone;
  // inet_addr gives the address in network byte order as it lies in memory;
  // read those bytes in order so the result does not depend on the host.
  std::uint8_t octets[4];
  std::memcpy(octets, &network, sizeof octets);
  return addressFromOctets(octets[0], octets[1], octets[2], octets[3]);
}

std::string formatAddress(std::uint32_t address) {
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string((address >> (8 * i)) & 0xFFu);
  }
  return text;
}

std::string formatEndpoint(const Endpoint& endpoint) {
  return formatAddress(endpoint.address) + ':' + std::to_string(endpoint.port);
}

}  // namespace qv::platform
