#include "gnutella/query_answer.h"

#include <algorithm>
#include <vector>

#include "gnutella/query.h"

namespace qv::gnutella {

void QueryAnswer::handleQuery(const DescriptorHeader& header, const std::uint8_t* payload,
                              std::size_t length, platform::Socket socket) {
  if (length < 2) return;
  const QueryHead head = readQueryHead(payload, length);
  const QueryTerms terms = readQueryTerms(payload, length);
  if (head.flagged || head.minSpeed <= static_cast<std::uint32_t>(settings_.conspeed)) {
    sendQueryHit(socket, header, terms, head.maxHits());
  }
  if (observer_) observer_->querySeen(terms.text);
}

void QueryAnswer::sendQueryHit(platform::Socket socket, const DescriptorHeader& query,
                               const QueryTerms& terms, std::uint32_t maxHits) {
  // One table for counting and collecting, even if a scan publishes another
  // meanwhile.
  const library::FileTablePtr table = library_.fileTable();
  HitOrigin origin;
  origin.ttl = static_cast<std::uint8_t>(settings_.myttl2);
  origin.port = identity_.advertisedPort();
  origin.address = identity_.advertisedAddress();
  origin.speed = static_cast<std::uint32_t>(settings_.conspeed);
  origin.clientId = identity_.clientId();
  if (status_) origin.status = status_();
  std::uint32_t limit = resultLimit(settings_.maxlsres);
  if (maxHits != 0) limit = std::min(limit, maxHits);
  const HitLayout layout =
      links_.is06(socket) || terms.wantsUrns ? HitLayout::Extended : HitLayout::Classic;
  const std::vector<std::uint8_t> hit =
      buildQueryHit(query.id, terms, *table, origin, limit, layout);
  if (hit.empty()) return;
  // Straight back on the query's link; a hit of our own is not routed.
  links_.sendCounted(socket, hit.data(), hit.size(), net::SendClass::Reply);
}

}  // namespace qv::gnutella
