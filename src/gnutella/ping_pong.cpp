// Pings out, pongs back, and the hosts learned from the pongs that answer
// the servent's own ping.
#include <string>

#include "core/servent.h"
#include "platform/guid.h"
#include "ui/model/ids.h"

namespace qv::core {

namespace {
// Counts at or above these are implausible and left out of the totals.
constexpr std::uint32_t kMaxPongFiles = 100000;
constexpr std::uint32_t kMaxPongKilobytes = 104857600;
}  // namespace

std::uint32_t Servent::advertisedAddress() const {
  return settings_.forceip ? settings_.forceip_addr : localAddress_;
}

void Servent::sendPing(Socket socket) {
  const auto ping = gnutella::makePing(ourPingId_, static_cast<std::uint8_t>(settings_.myttl2));
  const bool sent = sendOnLink(socket, ping.data(), ping.size(), SendClass::Request);
  // Recorded so that a copy coming back over another path is a duplicate.
  recordRoute(ourPingId_, socket);
  if (sent) connections_.countSent(socket);
}

void Servent::pingAll() {
  ourPingId_ = platform::makeGuid();
  for (int i = 1; i <= connections_.highestUsed(); ++i) {
    const net::SocketSlot& slot = connections_.slot(i);
    if (slot.socket != platform::kInvalidSocket && slot.handshaken) sendPing(slot.socket);
  }
}

void Servent::sendPong(Socket socket, const gnutella::DescriptorHeader& ping) {
  gnutella::PongInfo info;
  info.port = static_cast<std::uint16_t>(settings_.port & 0xFFFF);
  info.address = advertisedAddress();
  info.files = fileCount();
  info.kilobytes = kilobytesShared();
  const auto pong = gnutella::makePong(ping.id, static_cast<std::uint8_t>(settings_.myttl2), info);
  if (sendOnLink(socket, pong.data(), pong.size(), SendClass::Reply)) {
    connections_.countSent(socket);
  }
  recordRoute(ping.id, socket);
}

void Servent::handlePong(const gnutella::DescriptorHeader& header, const std::uint8_t* payload,
                         std::size_t length) {
  if (header.id != ourPingId_) return;
  gnutella::PongInfo info;
  if (!gnutella::readPong(payload, length, &info)) return;  // too short to hold a host
  const std::string host = platform::formatAddress(info.address) + ":" + std::to_string(info.port);
  // Private networks are never reachable from here.
  if (host.starts_with("10.") || host.starts_with("192.168.")) return;

  ui::Control& hosts = dialogs_.gnutellaNet.at(ui::ids::net::kHostCatcher);
  bool known = false;
  for (const std::string& item : hosts.items()) {
    if (item == host) {
      known = true;
      break;
    }
  }
  if (!known) hosts.addItem(host);

  ++totals_.hosts;
  if (info.files < kMaxPongFiles) totals_.files += info.files;
  if (info.kilobytes < kMaxPongKilobytes) totals_.kilobytes += info.kilobytes;
  pongSamples_.push(totals_);
}

void Servent::resetNetworkTotals() {
  totals_ = NetworkTotals{};
  pongSamples_.pending = 0;
}

}  // namespace qv::core
