#include "node/identity.h"

#include "platform/event_loop.h"

namespace qv::node {

namespace {

// The first octet is the address's lowest byte (platform/inet.h).
constexpr std::uint32_t octet(std::uint32_t address, int i) { return address >> (8 * i) & 0xFF; }

bool isLoopback(std::uint32_t a) { return octet(a, 0) == 127; }

// The private block an address lies in: 10, 172 or 192 (for 10/8,
// 172.16/12, 192.168/16); 0 for none.
int privateBlock(std::uint32_t a) {
  if (octet(a, 0) == 10) return 10;
  if (octet(a, 0) == 172 && (octet(a, 1) & 0xF0) == 16) return 172;
  if (octet(a, 0) == 192 && octet(a, 1) == 168) return 192;
  return 0;
}

}  // namespace

void Identity::renew() {
  clientId_ = platform::makeGuid();
  platform::detectLocalAddress(&localAddress_);
  mappedAddress_ = 0;
  mappedPort_ = 0;
  reachedFromOutside_ = false;
}

bool isPrivate(std::uint32_t address) { return privateBlock(address) != 0; }

bool isOutside(std::uint32_t peer, std::uint32_t local) {
  if (peer == 0) return false;
  if (isLoopback(peer)) return isLoopback(local);
  if (peer == local) return false;
  if (octet(peer, 0) == 169 && octet(peer, 1) == 254) return false;
  const int block = privateBlock(peer);
  return block == 0 || block != privateBlock(local);
}

}  // namespace qv::node
