// Dynamic querying, as an ultrapeer: a search of ours, or of one of our
// leaves, goes to our other neighbours (ultrapeers and 0.4 peers, never
// leaves: they are reached by their route tables) a few at a time, and stops
// once enough results have come back, instead of flooding every link at
// once at a high TTL.
//
//  - At once, a probe of kProbeLinks neighbours; then every kStepMs, while
//    fewer than kWantedResults results are known, the next neighbours,
//    twice as many as the step before.
//  - Those whose route table may match go first, at TTL 1: something
//    behind them may answer, and their last hop to their leaves is all
//    that needs. Then those without a table (they may hold anything), then
//    those whose table does not match, at a deeper TTL, so that their own
//    neighbours whose tables match are reached at the last hop: TTL 2 when
//    we have kWideDegree neighbours or more (their neighbours are then
//    many), TTL 3 with fewer, never above the query's own TTL less one or
//    the configured maximum.
//  - Each neighbour gets the query once: a second copy would be a
//    duplicate there.
//  - Results known: the results of the hits routed back through us for the
//    query, or the count a leaf reports for its search (query status), when
//    greater. A leaf that answers query status is asked kAskAheadMs before
//    every step, so that its answer is in when the step decides.
//  - A query ends with enough results, every neighbour asked, its leaf's
//    link gone, its leaf saying it wants no more, or after kLifeMs.
//
// Cost: a running query holds its descriptor and the list of links it went
// to; at most kMaxQueries run (a new one beyond ends the oldest). A tick
// with nothing due is one pass over the running queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/leaf_tables.h"
#include "gnutella/link_sender.h"
#include "gnutella/query.h"
#include "node/settings.h"

namespace qv::gnutella {

inline constexpr std::size_t kProbeLinks = 3;
inline constexpr std::uint32_t kStepMs = 500;
inline constexpr std::uint32_t kAskAheadMs = 200;
inline constexpr std::uint32_t kWantedResults = 150;
inline constexpr std::size_t kWideDegree = 6;
inline constexpr std::uint32_t kLifeMs = 60'000;
inline constexpr std::size_t kMaxQueries = 256;

class DynamicQueries {
 public:
  // `tables`: the route tables our ultrapeer neighbours sent us; `clock`
  // gives milliseconds.
  DynamicQueries(LinkSender& links, const LeafTables& tables, const node::Settings& settings,
                 std::function<std::uint32_t()> clock)
      : links_(links), tables_(tables), settings_(settings), clock_(std::move(clock)) {}

  // Starts a query that came from our leaf on `origin`, or one of ours
  // (`origin` kInvalidSocket), as its header and payload arrived (ours: hops
  // 0 and the TTL we would give it). The probe goes out at once. A query
  // already running, or one whose TTL leaves no hop to give, starts nothing.
  // `classicField`, when given, replaces the query's first two bytes on a
  // link that is not 0.6: ours are flagged, which a 0.4 peer would read as
  // a minimum speed.
  void start(platform::Socket origin, const DescriptorHeader& header, const std::uint8_t* payload,
             std::optional<QueryField> classicField = std::nullopt);
  // A hit for `id` with `results` results passes through us.
  void resultsRouted(const platform::Guid& id, unsigned results);
  // The leaf on `leaf` reports `results` kept for its search `id`
  // (kQueryStatusEnough: it wants no more).
  void leafStatus(platform::Socket leaf, const platform::Guid& id, std::uint16_t results);
  // The leaf on `leaf` said it answers query status requests.
  void answersStatus(platform::Socket leaf) { statusLeaves_.insert(leaf); }
  // Sends every step that is due and ends the queries that are done.
  void tick();

  bool running() const { return !queries_.empty(); }
  std::size_t count() const { return queries_.size(); }
  // The links a running query went to, in order (for tests); empty when
  // it is not running.
  std::vector<platform::Socket> sentTo(const platform::Guid& id) const;

 private:
  struct Query {
    platform::Socket origin;
    std::vector<std::uint8_t> descriptor;  // as the neighbours get it, but for the TTL
    std::uint8_t deepTtl = 2;
    std::optional<QueryField> classicField;
    QueryWords words;
    std::vector<platform::Socket> sent;
    std::uint32_t started = 0;
    std::uint32_t nextStep = 0;
    std::size_t stepSize = kProbeLinks;
    std::uint32_t routed = 0;
    std::uint32_t reported = 0;
    bool enough = false;
    bool asked = false;  // the leaf, for the coming step
  };

  // Sends the query to up to `n` neighbours it has not gone to, in the
  // order and at the TTLs above; false when none was left.
  bool step(Query& query, std::size_t n);
  bool send(Query& query, platform::Socket socket, std::uint8_t ttl);
  bool done(const Query& query, std::uint32_t now) const;
  bool neighbour(platform::Socket socket, platform::Socket origin) const;

  LinkSender& links_;
  const LeafTables& tables_;
  const node::Settings& settings_;
  std::function<std::uint32_t()> clock_;
  std::map<platform::Guid, Query> queries_;
  std::set<platform::Socket> statusLeaves_;
};

}  // namespace qv::gnutella
