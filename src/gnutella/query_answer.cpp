#include "gnutella/query_answer.h"

#include <vector>

#include "gnutella/query.h"

namespace qv::gnutella {

void QueryAnswer::handleQuery(const DescriptorHeader& header, const std::uint8_t* payload,
                              std::size_t length, platform::Socket socket) {
  if (length < 2) return;
  const std::uint32_t minSpeed = std::uint32_t{payload[0]} | std::uint32_t{payload[1]} << 8;
  const QueryTerms terms = readQueryTerms(payload, length);
  if (minSpeed <= static_cast<std::uint32_t>(settings_.conspeed)) {
    sendQueryHit(socket, header, terms);
  }
  if (observer_) observer_->querySeen(terms.text);
}

void QueryAnswer::sendQueryHit(platform::Socket socket, const DescriptorHeader& query,
                               const QueryTerms& terms) {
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
      buildQueryHit(query.id, terms, *table, origin, resultLimit(settings_.maxlsres));
  if (hit.empty()) return;
  // Straight back on the query's link; a hit of our own is not routed.
  if (links_.send(socket, hit.data(), hit.size(), net::SendClass::Reply)) {
    links_.connections().countSent(socket);
  }
}

}  // namespace qv::gnutella
