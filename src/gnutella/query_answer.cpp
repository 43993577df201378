#include "gnutella/query_answer.h"

#include <cstring>
#include <vector>

#include "gnutella/query.h"

namespace qv::gnutella {

void QueryAnswer::handleQuery(const DescriptorHeader& header, const std::uint8_t* payload,
                              std::size_t length, platform::Socket socket) {
  if (length < 2) return;
  const std::uint32_t minSpeed = std::uint32_t{payload[0]} | std::uint32_t{payload[1]} << 8;
  // The text ends at its zero byte or, without one, at the end of the payload.
  const auto* text = reinterpret_cast<const char*>(payload + 2);
  const void* zero = std::memchr(text, 0, length - 2);
  const std::size_t textLength =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : length - 2;
  const std::string_view searchText(text, textLength);
  if (minSpeed <= static_cast<std::uint32_t>(settings_.conspeed)) {
    sendQueryHit(socket, header, searchText);
  }
  if (observer_) observer_->querySeen(searchText);
}

void QueryAnswer::sendQueryHit(platform::Socket socket, const DescriptorHeader& query,
                               std::string_view text) {
  // One table for counting and collecting, even if a scan publishes another
  // meanwhile.
  const library::FileTablePtr table = library_.fileTable();
  HitOrigin origin;
  origin.ttl = static_cast<std::uint8_t>(settings_.myttl2);
  origin.port = identity_.port();
  origin.address = identity_.advertisedAddress();
  origin.speed = static_cast<std::uint32_t>(settings_.conspeed);
  origin.clientId = identity_.clientId();
  const std::vector<std::uint8_t> hit =
      buildQueryHit(query.id, text, *table, origin, resultLimit(settings_.maxlsres));
  if (hit.empty()) return;
  // Straight back on the query's link; a hit of our own is not routed.
  if (links_.send(socket, hit.data(), hit.size(), net::SendClass::Reply)) {
    links_.connections().countSent(socket);
  }
}

}  // namespace qv::gnutella
