/*
 * Two PortMapper implementations that ask the home router to forward a TCP port. The NAT-PMP
 * mapper opens a fresh libnatpmp session for every add or remove and keeps no state between calls;
 * add first asks for the router's outside address, then for the mapping, and both waits share one
 * deadline. The UPnP mapper runs discovery once and keeps the gateway's control URLs, service data
 * and our LAN address in the object until a command fails, which makes the next call discover
 * again. Both turn the router's answers into a PortMapResult with a short error text, and the two
 * factories at the end hand them out.
 */
#include "platform/port_mapper.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/inet.h"

namespace qv::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever"; a passed deadline must
// mean "do not wait".
int msLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::uint32_t fromInAddr(in_addr address) {
  unsigned char b[4];
  std::memcpy(b, &address.s_addr, 4);
  return addressFromOctets(b[0], b[1], b[2], b[3]);
}

// --- NAT-PMP ---------------------------------------------------------------

class NatPmpMapper final : public PortMapper {
 public:
  const char* method() const override { return "NAT-PMP"; }

  PortMapResult add(std::uint16_t port, std::uint16_t outsidePort, std::uint32_t lifetime,
                    int timeoutMs) override {
    PortMapResult result;
    // One deadline for both requests, so a slow answer to the address request leaves less time for
    // the mapping request.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    Session session;
    if (!session.open(result.error)) return result;
    natpmpresp_t response{};
    // The router's outside address first: the mapping answer does not carry it.
    if (sendpublicaddressrequest(&session.natpmp) < 0 ||
        !session.await(deadline, NATPMP_RESPTYPE_PUBLICADDRESS, response, result.error)) {
      return result;
    }
    result.outsideAddress = fromInAddr(response.pnu.publicaddress.addr);
    if (sendnewportmappingrequest(&session.natpmp, NATPMP_PROTOCOL_TCP, port, outsidePort,
                                  lifetime) < 0 ||
        !session.await(deadline, NATPMP_RESPTYPE_TCPPORTMAPPING, response, result.error)) {
      return result;
    }
    // The router may grant a different outside port than the one asked for; the result reports the
    // one it granted.
    result.outsidePort = response.pnu.newportmapping.mappedpublicport;
    result.lifetime = response.pnu.newportmapping.lifetime;
    // A zero address or port in an answer that claimed success still counts as a failure.
    result.ok = result.outsideAddress != 0 && result.outsidePort != 0;
    if (!result.ok) result.error = "no outside address";
    return result;
  }

  bool remove(std::uint16_t port, std::uint16_t outsidePort, int timeoutMs) override {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    // Only the outcome matters here; the error text is filled in but never returned.
    Session session;
    std::string error;
    natpmpresp_t response{};
    // A lifetime of 0 deletes the mapping.
    return session.open(error) &&
           sendnewportmappingrequest(&session.natpmp, NATPMP_PROTOCOL_TCP, port, outsidePort, 0) >=
               0 &&
           session.await(deadline, NATPMP_RESPTYPE_TCPPORTMAPPING, response, error);
  }

 private:
  // One socket to the default gateway's NAT-PMP port.
  struct Session {
    natpmp_t natpmp{};
    // Set only after initnatpmp succeeds, so the destructor closes only a session that was really
    // opened.
    bool opened = false;

    ~Session() {
      if (opened) closenatpmp(&natpmp);
    }

    bool open(std::string& error) {
      const int r = initnatpmp(&natpmp, 0, 0);
      if (r < 0) {
        error = r == NATPMP_ERR_CANNOTGETGATEWAY ? "no gateway" : "no socket";
        return false;
      }
      opened = true;
      return true;
    }

    // Waits for the answer to the request just sent (the library sends it
    // again on its own schedule) until `deadline`.
    bool await(SteadyClock::time_point deadline, int type, natpmpresp_t& response,
               std::string& error) {
      for (;;) {
        timeval retry{};
        // Waits for whichever comes first, the overall deadline or the library's next resend: with
        // 800 ms left and a retry due in 250 ms, poll waits 250 ms.
        int wait = msLeft(deadline);
        if (getnatpmprequesttimeout(&natpmp, &retry) == 0) {
          const long retryMs = retry.tv_sec * 1000L + retry.tv_usec / 1000L;
          if (retryMs >= 0 && retryMs < wait) wait = static_cast<int>(retryMs);
        }
        pollfd fd{natpmp.s, POLLIN, 0};
        ::poll(&fd, 1, wait);
        const int r = readnatpmpresponseorretry(&natpmp, &response);
        if (r >= 0) {
          if (response.type == type) return true;
          continue;  // an answer to something else; keep waiting
        }
        // Any error other than "try again" ends the wait at once and maps to a short text.
        if (r != NATPMP_TRYAGAIN) {
          error = r == NATPMP_ERR_NOTAUTHORIZED      ? "refused"
                  : r == NATPMP_ERR_NETWORKFAILURE   ? "router has no outside address"
                  : r == NATPMP_ERR_OUTOFRESOURCES   ? "router out of ports"
                  : r == NATPMP_ERR_NOGATEWAYSUPPORT ? "no answer"
                                                     : "no answer";
          return false;
        }
        // "Try again" loops until the deadline; once the deadline has passed, one more read is
        // made before giving up.
        if (msLeft(deadline) == 0) {
          error = "no answer";
          return false;
        }
      }
    }
  };
};

// --- UPnP IGD --------------------------------------------------------------

class UpnpMapper final : public PortMapper {
 public:
  // Frees the cached gateway URLs, if there are any.
  ~UpnpMapper() override { forget(); }

  const char* method() const override { return "UPnP"; }

  PortMapResult add(std::uint16_t port, std::uint16_t outsidePort, std::uint32_t lifetime,
                    int timeoutMs) override {
    PortMapResult result;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    // A gateway found before is asked first; when it no longer answers, it
    // is looked for again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // At most two passes. The first uses the cached gateway, or discovers one when none is
      // cached. After a failed command the cache is dropped, so the second pass discovers afresh.
      if (!found_ && !discover(deadline, result.error)) return result;
      if (tryAdd(port, outsidePort, lifetime, result)) return result;
      forget();
      if (msLeft(deadline) == 0) break;
    }
    return result;
  }

  // The deadline only limits discovery when no gateway is cached. The mapping is deleted by
  // outside port and protocol alone, so the inside port is not needed.
  bool remove(std::uint16_t /*port*/, std::uint16_t outsidePort, int timeoutMs) override {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::string error;
    if (!found_ && !discover(deadline, error)) return false;
    const std::string outside = std::to_string(outsidePort);
    return UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, outside.c_str(), "TCP",
                                  nullptr) == UPNPCOMMAND_SUCCESS;
  }

 private:
  bool discover(SteadyClock::time_point deadline, std::string& error) {
    // Discovery asks for up to four kinds of device in turn and waits this
    // long for each; what is left of the time is for the description and
    // the commands.
    const int quarter = msLeft(deadline) / 4;
    // A quarter of the time left, kept between 100 and 1000 ms: 3000 ms left gives 750, 10000
    // gives 1000, 200 gives 100.
    const int delay = quarter > 1000 ? 1000 : quarter < 100 ? 100 : quarter;
    int status = 0;
    UPNPDev* devices = upnpDiscover(delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &status);
    if (devices == nullptr) {
      error = "no UPnP gateway";
      return false;
    }
    char lan[64] = {};
    const int igd = UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan);
    // The device list is no longer needed: urls_ and data_ now hold everything later commands use.
    freeUPNPDevlist(devices);
    if (igd == 0) {
      error = "no UPnP gateway";
      return false;
    }
    if (igd != 1) {  // a device, but not a connected Internet gateway
      FreeUPNPUrls(&urls_);
      error = igd == 2 ? "gateway not connected" : "no UPnP gateway";
      return false;
    }
    // This LAN address is the inside client that the mappings forward to.
    lanAddress_ = lan;
    found_ = true;
    return true;
  }

  bool tryAdd(std::uint16_t port, std::uint16_t outsidePort, std::uint32_t lifetime,
              PortMapResult& result) {
    char external[40] = {};
    if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external) !=
        UPNPCOMMAND_SUCCESS) {
      result.error = "no outside address";
      return false;
    }
    in_addr outside{};
    if (inet_pton(AF_INET, external, &outside) != 1 || outside.s_addr == 0) {
      result.error = "no outside address";
      return false;
    }
    const std::string inside = std::to_string(port);
    const std::string wanted = std::to_string(outsidePort);
    const std::string lease = std::to_string(lifetime);
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, wanted.c_str(),
                                inside.c_str(), lanAddress_.c_str(), "Quorvane", "TCP", nullptr,
                                lease.c_str());
    if (r == 725) {  // OnlyPermanentLeasesSupported: renewals keep checking it
      r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, wanted.c_str(),
                              inside.c_str(), lanAddress_.c_str(), "Quorvane", "TCP", nullptr, "0");
    }
    if (r != UPNPCOMMAND_SUCCESS) {
      result.error = r == 718 ? "port taken on router" : r == 606 ? "refused" : "router refused";
      return false;
    }
    result.ok = true;
    result.outsideAddress = fromInAddr(outside);
    result.outsidePort = outsidePort;
    result.lifetime = lease == "0" ? 0 : lifetime;
    result.error.clear();
    return true;
  }

  // Clearing found_ makes the next add or remove discover again. Freeing only while found_ is set
  // keeps urls_ from being freed twice.
  void forget() {
    if (found_) FreeUPNPUrls(&urls_);
    found_ = false;
  }

  // urls_, data_ and lanAddress_ describe the gateway only while found_ is true.
  bool found_ = false;
  UPNPUrls urls_{};
  IGDdatas data_{};
  std::string lanAddress_;
};

}  // namespace

// Each call returns a new mapper; a UPnP mapper's cached gateway belongs to that object alone.
std::unique_ptr<PortMapper> makeNatPmpMapper() { return std::make_unique<NatPmpMapper>(); }
std::unique_ptr<PortMapper> makeUpnpMapper() { return std::make_unique<UpnpMapper>(); }

}  // namespace qv::platform
