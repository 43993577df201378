/*
 * Keeps pending name lookups in a fixed array of records, where task handle 0 marks a free one:
 * addLookup fills the first free record, takeLookup frees and returns the record whose handle
 * matches, and releaseLookups closes each pending socket before freeing them all.
 */
#include "net/lookup_table.h"

#include <utility>

namespace qv::net {

namespace {
constexpr std::size_t kHostLimit = 249;
constexpr std::size_t kPortLimit = 11;
}  // namespace

void LookupTable::clear() {
  for (PendingLookup& r : records_) r = PendingLookup{};
}

bool LookupTable::addLookup(PendingLookup record) {
  // Handle 0 marks a free record: stored, it would be lost at once and its
  // socket never closed.
  if (record.task == 0) return false;
  for (PendingLookup& r : records_) {
    if (r.task != 0) continue;
    // Texts are cut only once a free record is found; a 300-character host keeps its first 249.
    if (record.host.size() > kHostLimit) record.host.resize(kHostLimit);
    if (record.port.size() > kPortLimit) record.port.resize(kPortLimit);
    r = std::move(record);
    return true;
  }
  return false;
}

std::optional<PendingLookup> LookupTable::takeLookup(platform::LookupHandle task) {
  // Handle 0 would match the first free record.
  if (task == 0) return std::nullopt;
  for (PendingLookup& r : records_) {
    if (r.task != task) continue;
    PendingLookup out = std::move(r);
    // The moved-from record is reset so its slot reads as free again.
    r = PendingLookup{};
    return out;
  }
  return std::nullopt;
}

void LookupTable::releaseLookups(platform::EventLoop& loop) {
  for (PendingLookup& r : records_) {
    if (r.task == 0) continue;
    if (r.socket != platform::kInvalidSocket) loop.close(r.socket);
    r = PendingLookup{};
  }
}

int LookupTable::pending() const {
  int n = 0;
  for (const PendingLookup& r : records_) {
    if (r.task != 0) ++n;
  }
  return n;
}

}  // namespace qv::net
