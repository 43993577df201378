/*
 * Runs dynamic queries. start stores each query's descriptor once, picks its deep TTL and sends a
 * probe. tick then widens each due query with steps that double in size until done ends it, and
 * resultsRouted and leafStatus feed the counts that done checks. Each send patches the stored
 * descriptor in place (the TTL byte, and for a non-0.6 link the first two payload bytes, which are
 * restored afterwards). step re-ranks the unsent neighbours at every step, so a link that comes up
 * later can still be reached.
 */
#include "gnutella/dynamic_query.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "gnutella/query.h"
#include "gnutella/vendor.h"

namespace qv::gnutella {

using platform::Socket;

void DynamicQueries::start(Socket origin, const DescriptorHeader& header,
                           const std::uint8_t* payload, std::optional<QueryField> classicField) {
  // A query id that is already running starts nothing, so a second copy cannot restart its steps.
  if (queries_.count(header.id) != 0) return;
  const std::uint32_t now = clock_();
  // Our own query has its whole TTL to give; a leaf's has one hop spent on us.
  const int room = origin == platform::kInvalidSocket ? header.ttl : header.ttl - 1;
  std::size_t neighbours = 0;
  links_.forEachLink([&](Socket s) { neighbours += neighbour(s, origin); });
  // With 4 neighbours and a leaf's query at TTL 7, room is 6 and ttl is min(3, 6, maxttl2).
  int ttl = neighbours >= kWideDegree ? 2 : 3;
  ttl = std::min({ttl, room, static_cast<int>(settings_.maxttl2)});
  // A leaf's query that arrived at TTL 1 has room 0 and is not started.
  if (ttl < 1 || neighbours == 0) return;

  // At the cap, the query with the smallest start time is removed to make room for the new one.
  if (queries_.size() >= kMaxQueries) {
    queries_.erase(std::min_element(
        queries_.begin(), queries_.end(),
        [](const auto& a, const auto& b) { return a.second.started < b.second.started; }));
  }
  // Sockets are never reused, so a leaf that went is only ever a stale
  // entry: they are swept out once there are many.
  if (statusLeaves_.size() > 2 * static_cast<std::size_t>(net::kSlotCount)) {
    std::erase_if(statusLeaves_, [this](Socket s) { return !links_.isLink(s); });
  }

  Query& query = queries_[header.id];
  query.origin = origin;
  query.words = QueryWords(readQueryTerms(payload, header.payloadLength).text);
  // The stored copy is header plus payload, and the payload bytes are copied in below.
  query.descriptor.resize(kHeaderSize + header.payloadLength);
  query.deepTtl = static_cast<std::uint8_t>(ttl);
  query.classicField = classicField;
  DescriptorHeader out = header;
  out.ttl = query.deepTtl;
  // A leaf's query has passed through us, so it goes out one hop further on; our own query leaves
  // at hop 0.
  out.hops = static_cast<std::uint8_t>(origin == platform::kInvalidSocket ? 0 : header.hops + 1);
  writeHeader(out, query.descriptor.data());
  if (header.payloadLength) {
    std::memcpy(query.descriptor.data() + kHeaderSize, payload, header.payloadLength);
  }
  query.started = now;
  step(query, kProbeLinks);
  query.stepSize = 2 * kProbeLinks;
  // After the probe of 3, the first timed step asks 6 more neighbours, 500 ms from now.
  query.nextStep = now + kStepMs;
}

bool DynamicQueries::neighbour(Socket socket, Socket origin) const {
  // Never a leaf (reached by its table) nor an ultrapeer of ours (a leaf
  // carries nothing between its ultrapeers).
  return socket != origin && !links_.isLeaf(socket) && !links_.isUltrapeer(socket);
}

bool DynamicQueries::send(Query& query, Socket socket, std::uint8_t ttl) {
  std::vector<std::uint8_t>& out = query.descriptor;
  out[kTtlOffset] = ttl;
  // The field is swapped only on a non-0.6 link and only when the payload has at least two bytes
  // to replace.
  const bool classic = query.classicField && !links_.is06(socket) && out.size() >= kHeaderSize + 2;
  QueryField flagged{};
  if (classic) {
    std::copy_n(out.begin() + kHeaderSize, 2, flagged.begin());
    std::copy_n(query.classicField->begin(), 2, out.begin() + kHeaderSize);
  }
  const bool sent = links_.sendCounted(socket, out.data(), out.size(), net::SendClass::Request);
  // The flagged bytes go back at once, so the next 0.6 link gets the descriptor unchanged.
  if (classic) std::copy_n(flagged.begin(), 2, out.begin() + kHeaderSize);
  if (!sent) return false;
  // Only a successful send is recorded, so a link that refused can be tried again at a later step.
  query.sent.push_back(socket);
  return true;
}

bool DynamicQueries::step(Query& query, std::size_t n) {
  std::vector<Socket> ranked[3];  // matching, without a table, not matching
  links_.forEachLink([&](Socket s) {
    if (!neighbour(s, query.origin)) return;
    if (std::find(query.sent.begin(), query.sent.end(), s) != query.sent.end()) return;
    // The index is 1 with no table, 0 when the table may match, and 2 otherwise.
    ranked[!tables_.hasTable(s) ? 1 : tables_.mayMatch(s, query.words) ? 0 : 2].push_back(s);
  });
  bool any = false;
  for (int rank = 0; rank < 3; ++rank) {
    for (const Socket s : ranked[rank]) {
      if (n == 0) return any;
      // Matching neighbours get TTL 1; a failed send does not use up one of the `n` places.
      if (!send(query, s, rank == 0 ? 1 : query.deepTtl)) continue;
      any = true;
      --n;
    }
  }
  return any;
}

bool DynamicQueries::done(const Query& query, std::uint32_t now) const {
  // The larger of the routed and reported counts is used, never their sum, so the same results are
  // not counted twice.
  if (query.enough || std::max(query.routed, query.reported) >= kWantedResults) return true;
  // Unsigned subtraction keeps the age right even when the millisecond clock wraps.
  if (now - query.started >= kLifeMs) return true;
  return query.origin != platform::kInvalidSocket && !links_.isLink(query.origin);
}

void DynamicQueries::tick() {
  if (queries_.empty()) return;
  const std::uint32_t now = clock_();
  for (auto it = queries_.begin(); it != queries_.end();) {
    Query& query = it->second;
    if (done(query, now)) {
      it = queries_.erase(it);
      continue;
    }
    // A signed difference, so a step already overdue gives a negative value instead of a huge
    // unsigned one.
    const auto until = static_cast<std::int32_t>(query.nextStep - now);
    // The status request goes out once per step and only to a leaf that said it answers; `asked`
    // is cleared when the step runs.
    if (!query.asked && until <= static_cast<std::int32_t>(kAskAheadMs) &&
        query.origin != platform::kInvalidSocket && statusLeaves_.count(query.origin) != 0) {
      const std::vector<std::uint8_t> ask = makeVendorMessage(it->first, kQueryStatusRequest);
      links_.sendCounted(query.origin, ask.data(), ask.size(), net::SendClass::Control);
      query.asked = true;
    }
    if (until > 0) {
      ++it;
      continue;
    }
    query.asked = false;
    // No neighbour was left to send to, so the query can gain nothing more and is removed.
    if (!step(query, query.stepSize)) {
      it = queries_.erase(it);  // every neighbour has it
      continue;
    }
    // Step sizes run 3 (the probe), then 6, 12, 24 and so on.
    query.stepSize *= 2;
    query.nextStep = now + kStepMs;
    ++it;
  }
}

void DynamicQueries::resultsRouted(const platform::Guid& id, unsigned results) {
  const auto it = queries_.find(id);
  if (it != queries_.end()) it->second.routed += results;
}

void DynamicQueries::leafStatus(Socket leaf, const platform::Guid& id, std::uint16_t results) {
  const auto it = queries_.find(id);
  if (it == queries_.end() || it->second.origin != leaf) return;
  if (results == kQueryStatusEnough) {
    it->second.enough = true;
  } else {
    // Only a higher report counts: a leaf reporting 40 after 50 leaves `reported` at 50.
    it->second.reported = std::max<std::uint32_t>(it->second.reported, results);
  }
}

std::vector<Socket> DynamicQueries::sentTo(const platform::Guid& id) const {
  const auto it = queries_.find(id);
  return it == queries_.end() ? std::vector<Socket>{} : it->second.sent;
}

}  // namespace qv::gnutella
