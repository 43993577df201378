// The leaves' route tables on arbitrary sequences of update payloads from a
// few leaves, forgotten now and then: besides not crashing, each leaf's
// table is the last whole one its payloads made (checked against a decoder
// of our own fed the same payloads), a query reaches only a leaf with a
// table holding all its keywords, the generation moves exactly when take()
// says a table changed, and the merged table holds exactly the slots some
// leaf's table or our own covers. Payloads often start as a real update of a
// few words, some bytes changed, so that the patch paths are reached.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/leaf_tables.h"
#include "gnutella/qrp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::gnutella::QrpDecoder;
using qv::gnutella::QrpTable;

constexpr int kLeaves = 4;  // 4 tables of the most slots fit the default bound

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<Bytes> realUpdate(FuzzedDataProvider& input) {
  QrpTable table(input.ConsumeIntegralInRange<int>(1, 16));
  for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
    table.addFileName(input.ConsumeRandomLengthString(40));
  }
  std::vector<Bytes> payloads;
  for (const Bytes& m : qv::gnutella::encodeQrpUpdate(table, [] { return qv::platform::Guid{}; })) {
    payloads.emplace_back(m.begin() + qv::gnutella::kHeaderSize, m.end());
  }
  for (int i = input.ConsumeIntegralInRange<int>(0, 2); i > 0 && !payloads.empty(); --i) {
    Bytes& p = payloads[input.ConsumeIntegralInRange<std::size_t>(0, payloads.size() - 1)];
    if (p.empty()) continue;
    p[input.ConsumeIntegralInRange<std::size_t>(0, p.size() - 1)] ^=
        input.ConsumeIntegral<std::uint8_t>();
  }
  return payloads;
}

// What a leaf's table should be: a decoder of our own and its last whole table.
struct Shadow {
  std::unique_ptr<QrpDecoder> decoder = std::make_unique<QrpDecoder>();
  std::optional<QrpTable> table;

  void take(const Bytes& p) {
    if (decoder->take(p.data(), p.size()) == QrpDecoder::Result::Bad) {
      table.reset();
    } else if (decoder->hasTable()) {
      table = decoder->table();
    }  // else a patch is open: the last table stands
  }
};

bool present(const QrpTable& table, std::uint32_t product) {
  return table.present(product >> (32 - table.bits()));
}

// True when `source` holds a slot covering slot `t` of a table of 2^bits slots.
bool covers(const QrpTable& source, std::size_t t, int bits) {
  if (source.bits() <= bits) return source.present(t >> (bits - source.bits()));
  const std::size_t run = std::size_t{1} << (source.bits() - bits);
  for (std::size_t s = t * run; s < (t + 1) * run; ++s) {
    if (source.present(s)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const qv::gnutella::QueryWords query(input.ConsumeRandomLengthString(60));
  const QrpTable own = [&] {
    QrpTable table(input.ConsumeIntegralInRange<int>(1, 16));
    table.addFileName(input.ConsumeRandomLengthString(40));
    return table;
  }();
  const int mergedBits = input.ConsumeIntegralInRange<int>(1, 16);

  qv::gnutella::LeafTables tables;
  std::array<Shadow, kLeaves> shadows;
  const auto step = [&](int leaf, const Bytes& p) {
    const std::uint64_t before = tables.generation();
    const bool changed = tables.take(leaf, p.data(), p.size());
    shadows[leaf].take(p);
    check(tables.generation() == before + (changed ? 1 : 0));
  };

  while (input.remaining_bytes() > 0) {
    const int leaf = input.ConsumeIntegralInRange<int>(0, kLeaves - 1);
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const std::uint64_t before = tables.generation();
        const bool had = tables.hasTable(leaf);
        tables.forget(leaf);
        shadows[leaf] = Shadow{};
        check(tables.generation() == before + (had ? 1 : 0));
        break;
      }
      case 1:
        for (const Bytes& p : realUpdate(input)) step(leaf, p);
        break;
      default:
        step(leaf, input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<int>(0, 300)));
        break;
    }
    for (int s = 0; s < kLeaves; ++s) {
      const std::optional<QrpTable>& table = shadows[s].table;
      check(tables.hasTable(s) == table.has_value());
      bool all = !query.empty() && table.has_value();
      for (const std::uint32_t product : query.products) all = all && present(*table, product);
      check(tables.mayMatch(s, query) == all);
    }
  }

  const QrpTable merged = tables.merged(mergedBits, &own);
  check(merged.bits() == mergedBits);
  for (std::size_t t = 0; t < merged.size(); ++t) {
    bool covered = covers(own, t, mergedBits);
    for (const Shadow& s : shadows)
      covered = covered || (s.table && covers(*s.table, t, mergedBits));
    check(merged.present(t) == covered);
  }
  return 0;
}
