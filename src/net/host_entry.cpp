/*
 * Splits host list entries at their last colon and reads the parts as a peer endpoint.
 */
#include "net/host_entry.h"

#include "platform/profile_file.h"

namespace qv::net {

HostEntry splitHostEntry(std::string_view entry) {
  // "a:b:6346" gives host "a:b" and port "6346".
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return HostEntry{std::string(entry), kDefaultPort};
  return HostEntry{std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

platform::Endpoint entryEndpoint(const HostEntry& entry) {
  return platform::Endpoint{
      platform::parseAddress(entry.host),
      static_cast<std::uint16_t>(platform::leadingNumber(entry.port, true) & 0xFFFFu)};
}

}  // namespace qv::net
