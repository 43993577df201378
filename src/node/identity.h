// Who this servent says it is: the client id of this run, the address and
// port it advertises in pongs, hits, the 0.6 headers and the status page,
// and whether peers elsewhere can connect to it.
#pragma once

#include <cstdint>

#include "node/settings.h"
#include "platform/guid.h"

namespace qv::node {

// Whether `peer` lies outside the networks of a computer whose address is
// `local`: not that computer (loopback, `local` itself) unless `local` is
// loopback (a servent run beside its peers on one computer, as in tests),
// not link-local, and not in the private block (10/8, 172.16/12, 192.168/16)
// `local` lies in.
bool isOutside(std::uint32_t peer, std::uint32_t local);
// Whether `address` lies in one of the private blocks (10/8, 172.16/12,
// 192.168/16).
bool isPrivate(std::uint32_t address);

class Identity {
 public:
  explicit Identity(const Settings& settings) : settings_(settings) {}

  // A new client id (every start makes one) and the local address found
  // again; nothing is known mapped or reachable any more.
  void renew();

  const platform::Guid& clientId() const { return clientId_; }
  // This computer's address as found at start (0 when it could not be found).
  std::uint32_t localAddress() const { return localAddress_; }
  // The forced address when the settings force one; else the router's
  // outside address when our port is mapped there; else the local address.
  std::uint32_t advertisedAddress() const {
    return settings_.forceip     ? settings_.forceip_addr
           : mappedAddress_ != 0 ? mappedAddress_
                                 : localAddress_;
  }
  // The configured port as it travels: its low 16 bits.
  std::uint16_t port() const { return static_cast<std::uint16_t>(settings_.port & 0xFFFF); }
  // The port our listener opened on. The configured port is the one in
  // effect, except 0, which asks the system to pick one: then this.
  void setListening(std::uint16_t port) { listening_ = port; }
  std::uint16_t listeningPort() const { return port() != 0 ? port() : listening_; }
  // The port peers are to dial: the router's outside port when our port is
  // mapped and the address is not forced; else listeningPort().
  std::uint16_t advertisedPort() const {
    return !settings_.forceip && mappedAddress_ != 0 ? mappedPort_ : listeningPort();
  }

  // What port mapping learned: the router's outside address and the outside
  // port that leads to our listener; (0, 0) when nothing is mapped (any more).
  void setMapped(std::uint32_t address, std::uint16_t port) {
    mappedAddress_ = port != 0 ? address : 0;
    mappedPort_ = mappedAddress_ != 0 ? port : 0;
  }
  bool mapped() const { return mappedAddress_ != 0; }

  // A connection from `peer` reached our listener. One from outside our own
  // networks (isOutside) shows that peers elsewhere can connect to us.
  void noteIncoming(std::uint32_t peer) {
    if (isOutside(peer, localAddress_)) reachedFromOutside_ = true;
  }
  // Whether peers elsewhere cannot connect to us: nothing is mapped and no
  // connection from outside our own networks has arrived since the start.
  bool firewalled() const { return mappedAddress_ == 0 && !reachedFromOutside_; }

 private:
  const Settings& settings_;
  platform::Guid clientId_{};
  std::uint32_t localAddress_ = 0;
  std::uint32_t mappedAddress_ = 0;
  std::uint16_t mappedPort_ = 0;
  std::uint16_t listening_ = 0;
  bool reachedFromOutside_ = false;
};

}  // namespace qv::node
