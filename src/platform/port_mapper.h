// Asking the home router to forward a TCP port to this computer: NAT-PMP
// (libnatpmp) and UPnP IGD (miniupnpc) behind one narrow interface.
//
// Every call blocks (it waits for the router) and so runs on a worker thread,
// never on the loop thread; each gives up after about the time it is given.
// One mapper object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv::platform {

struct PortMapResult {
  bool ok = false;
  std::uint32_t outsideAddress = 0;  // platform/inet.h convention
  std::uint16_t outsidePort = 0;     // what the router forwards to our port
  std::uint32_t lifetime = 0;        // seconds granted; 0: until removed
  std::string error;                 // why not, short, when !ok
};

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // "NAT-PMP" or "UPnP": what the user is told mapped the port.
  virtual const char* method() const = 0;
  // Asks for TCP `outsidePort` on the router's outside address to lead to
  // `port` here for `lifetime` seconds (asking again renews it). Gives up
  // after about `timeoutMs`.
  virtual PortMapResult add(std::uint16_t port, std::uint16_t outsidePort, std::uint32_t lifetime,
                            int timeoutMs) = 0;
  // Removes what add() made. Gives up after about `timeoutMs`. True when the
  // router confirmed it.
  virtual bool remove(std::uint16_t port, std::uint16_t outsidePort, int timeoutMs) = 0;
};

// The gateway is the default route's (NAT-PMP) or the first Internet gateway
// device that answers discovery (UPnP).
std::unique_ptr<PortMapper> makeNatPmpMapper();
std::unique_ptr<PortMapper> makeUpnpMapper();

}  // namespace qv::platform
