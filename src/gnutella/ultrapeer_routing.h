// Query routing between ultrapeers: each of our ultrapeer neighbours gets
// one route table, the union of our leaves' tables and our own files'
// keywords, so that a query at its last hop reaches us only when something
// behind us may match it. Sent when a neighbour's link comes up, and again
// when the union changed, at most every kMergedTableMs: leaves come and go
// and resend their tables, and each resend costs every neighbour a table.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "gnutella/leaf_routing.h"
#include "gnutella/leaf_tables.h"
#include "gnutella/link_sender.h"

namespace qv::gnutella {

inline constexpr std::uint32_t kMergedTableMs = 5000;

class UltrapeerRouting {
 public:
  UltrapeerRouting(LinkSender& links, const LeafTables& leaves, const LeafRouting& own)
      : links_(links), leaves_(leaves), own_(own) {}

  // As an ultrapeer, on the slow refresh: a neighbour that has no table from
  // us yet gets the current one; all get a new one when it changed and the
  // last went out kMergedTableMs ago or more.
  void refresh(std::uint32_t now);

  // The table last sent (for tests).
  const QrpTable& table() const { return table_; }

 private:
  bool neighbour(platform::Socket socket) const;

  LinkSender& links_;
  const LeafTables& leaves_;
  const LeafRouting& own_;
  QrpTable table_;
  std::vector<std::vector<std::uint8_t>> update_;
  bool built_ = false;
  std::uint64_t leavesGeneration_ = 0;
  std::uint64_t ownGeneration_ = 0;
  std::uint32_t builtAt_ = 0;
  std::set<platform::Socket> sent_;  // neighbours holding update_
};

}  // namespace qv::gnutella
