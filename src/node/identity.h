// Who this servent says it is: the client id of this run, the address it
// advertises in pongs, hits and the status page, and the port it gives.
#pragma once

#include <cstdint>

#include "node/settings.h"
#include "platform/guid.h"

namespace qv::node {

class Identity {
 public:
  explicit Identity(const Settings& settings) : settings_(settings) {}

  // A new client id (every start makes one) and the local address found again.
  void renew();

  const platform::Guid& clientId() const { return clientId_; }
  // This computer's address as found at start (0 when it could not be found).
  std::uint32_t localAddress() const { return localAddress_; }
  // The forced address when the settings force one, else the local address.
  std::uint32_t advertisedAddress() const {
    return settings_.forceip ? settings_.forceip_addr : localAddress_;
  }
  // The configured port as it travels: its low 16 bits.
  std::uint16_t port() const { return static_cast<std::uint16_t>(settings_.port & 0xFFFF); }

 private:
  const Settings& settings_;
  platform::Guid clientId_{};
  std::uint32_t localAddress_ = 0;
};

}  // namespace qv::node
