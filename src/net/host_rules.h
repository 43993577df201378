// Which hosts the host list takes. Every host named to this servent (pongs,
// X-Try headers, GWebCache answers, the host file) is judged here, so that
// nobody can point our connections at addresses no servent can hold, at
// ourselves, or at services on our own computer or network.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/inet.h"

namespace qv::net {

// Where this servent is: the address it advertises (forced or detected; 0
// when unknown) and the port it listens on (0: none).
struct SelfAddress {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// Addresses no servent can be at: 0/8 (this network), 224/4 (multicast),
// 240/4 (reserved, the broadcast address included) and 169.254/16
// (link-local, where cloud metadata services answer).
bool isSpecialPurpose(std::uint32_t address);
bool isLoopbackAddress(std::uint32_t address);

// Whether a host may enter the list. Taken: routable unicast IPv4 with a
// port from 1 to 65535. Never: 0/8 (this network), 224/4 (multicast),
// 240/4 (reserved, the broadcast address included), 169.254/16 (link-local,
// where cloud metadata services answer), 100.64/10 (carrier-grade NAT, shared
// by strangers), and ourselves. Depending on where we are:
//   127/8 only when our own address is loopback: such a servent runs beside
//   its peers on one computer (the tests do); any other would be made to
//   dial services on its own computer. A loopback host on our port is us.
//   10/8, 172.16/12 and 192.168/16 only when our own address lies in the same
//   block: private addresses mean something only inside their own network.
//   A servent on a public address cannot reach anyone's 192.168.1.5, and a
//   peer naming one either advertises the inside of its own NAT (useless) or
//   aims us at our own LAN (a router's admin page, a printer). A servent on
//   a LAN address may be part of a LAN-only network and needs its
//   neighbours; addresses in the other private blocks belong to other sites.
bool takesHost(const platform::Endpoint& host, const SelfAddress& self);

// The endpoint of an entry written exactly "a.b.c.d:port": four decimal
// octets (0 to 255, at most three digits each) and a decimal port of at most
// five digits, nothing around them. Anything else (names, the classic
// parser's octal, hex and short forms, blanks) gives nothing, so that one
// endpoint has one spelling in the list.
std::optional<platform::Endpoint> parseHostEntry(std::string_view entry);

}  // namespace qv::net
