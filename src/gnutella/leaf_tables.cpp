#include "gnutella/leaf_tables.h"

#include <algorithm>
#include <bit>

namespace qv::gnutella {

namespace {

constexpr std::size_t kResetPayloadSize = 6;

// The slot of a 32-bit keyword hash in a table of 2^bits slots.
std::uint32_t slotOf(std::uint32_t product, int bits) { return product >> (32 - bits); }

// Sets in `target` every slot that the present slot `slot` of a table of
// 2^sourceBits slots stands for.
void markSlot(QrpTable& target, std::size_t slot, int sourceBits) {
  const int targetBits = target.bits();
  if (sourceBits >= targetBits) {
    target.setPresent(slot >> (sourceBits - targetBits), true);
    return;
  }
  const std::size_t run = std::size_t{1} << (targetBits - sourceBits);
  for (std::size_t t = slot * run; t < (slot + 1) * run; ++t) target.setPresent(t, true);
}

}  // namespace

std::vector<std::string> queryKeywords(std::string_view text) {
  std::vector<std::string> words;
  library::forEachWord(text, [&](std::string word) {
    if (std::find(words.begin(), words.end(), word) == words.end())
      words.push_back(std::move(word));
  });
  return words;
}

QueryWords::QueryWords(std::string_view text) {
  for (const std::string& word : queryKeywords(text)) {
    const std::uint32_t product = qrpHash(word, 32);
    if (std::find(products.begin(), products.end(), product) == products.end()) {
      products.push_back(product);
    }
  }
}

// A leaf's decoder, and its last whole table as one bit a slot: the decoder
// has no table while a patch is open, and the leaf keeps routing by the one
// before until the patch is complete.
struct LeafTables::Leaf {
  std::unique_ptr<QrpDecoder> decoder = std::make_unique<QrpDecoder>();
  bool hasTable = false;
  int bits = 0;
  std::vector<std::uint64_t> present;  // 2^bits bits
  std::size_t slots = 0;               // counted against maxSlots

  bool has(std::uint32_t slot) const { return (present[slot / 64] >> (slot % 64)) & 1; }

  // Takes the decoder's table; true when it differs from the one kept.
  bool takeTable() {
    const QrpTable& table = decoder->table();
    std::vector<std::uint64_t> bitsNow((table.size() + 63) / 64, 0);
    for (std::size_t slot = 0; slot < table.size(); ++slot) {
      if (table.present(slot)) bitsNow[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
    const bool changed = !hasTable || bits != table.bits() || present != bitsNow;
    hasTable = true;
    bits = table.bits();
    present = std::move(bitsNow);
    return changed;
  }
};

LeafTables::LeafTables(std::size_t maxLeaves, std::size_t maxSlots)
    : maxLeaves_(maxLeaves), maxSlots_(maxSlots) {}

LeafTables::~LeafTables() = default;

bool LeafTables::dropTable(Leaf& leaf) {
  const bool had = leaf.hasTable;
  leaf.hasTable = false;
  leaf.bits = 0;
  leaf.present = {};
  return had;
}

bool LeafTables::take(platform::Socket socket, const std::uint8_t* payload, std::size_t n) {
  auto it = leaves_.find(socket);
  if (it == leaves_.end()) {
    if (leaves_.size() >= maxLeaves_) return false;
    it = leaves_.emplace(socket, std::make_unique<Leaf>()).first;
  }
  Leaf& leaf = *it->second;

  const bool isReset = n == kResetPayloadSize && payload[0] == kQrpReset;
  if (isReset) {
    // Check the size against what the other leaves hold before the decoder
    // allocates it (sizes it refuses anyway are left to it).
    const std::uint32_t size = std::uint32_t{payload[1]} | std::uint32_t{payload[2]} << 8 |
                               std::uint32_t{payload[3]} << 16 | std::uint32_t{payload[4]} << 24;
    if (size <= kQrpMaxTableSize && slotsHeld_ - leaf.slots + size > maxSlots_) {
      slotsHeld_ -= leaf.slots;
      leaf.slots = 0;
      // A fresh decoder waits for a RESET, as one that refused a payload.
      leaf.decoder = std::make_unique<QrpDecoder>();
      const bool changed = dropTable(leaf);
      if (changed) ++generation_;
      return changed;
    }
  }

  bool changed = false;
  switch (leaf.decoder->take(payload, n)) {
    case QrpDecoder::Result::Bad:
      slotsHeld_ -= leaf.slots;
      leaf.slots = 0;
      changed = dropTable(leaf);
      break;
    case QrpDecoder::Result::Complete:
      changed = leaf.takeTable();
      break;
    case QrpDecoder::Result::Taken:
      if (isReset) {
        slotsHeld_ = slotsHeld_ - leaf.slots + leaf.decoder->table().size();
        leaf.slots = leaf.decoder->table().size();
        changed = leaf.takeTable();
      }
      break;
  }
  if (changed) ++generation_;
  return changed;
}

void LeafTables::forget(platform::Socket socket) {
  const auto it = leaves_.find(socket);
  if (it == leaves_.end()) return;
  slotsHeld_ -= it->second->slots;
  if (it->second->hasTable) ++generation_;
  leaves_.erase(it);
}

void LeafTables::keepOnly(const std::function<bool(platform::Socket)>& isLeaf) {
  std::vector<platform::Socket> gone;
  for (const auto& [socket, leaf] : leaves_) {
    if (!isLeaf(socket)) gone.push_back(socket);
  }
  for (const platform::Socket socket : gone) forget(socket);
}

bool LeafTables::hasTable(platform::Socket socket) const {
  const auto it = leaves_.find(socket);
  return it != leaves_.end() && it->second->hasTable;
}

bool LeafTables::mayMatch(platform::Socket socket, const QueryWords& query) const {
  if (query.empty()) return false;
  const auto it = leaves_.find(socket);
  if (it == leaves_.end() || !it->second->hasTable) return false;
  const Leaf& leaf = *it->second;
  return std::all_of(query.products.begin(), query.products.end(),
                     [&](std::uint32_t product) { return leaf.has(slotOf(product, leaf.bits)); });
}

QrpTable LeafTables::merged(int bits, const QrpTable* own) const {
  QrpTable table(bits);
  for (const auto& [socket, leaf] : leaves_) {
    if (!leaf->hasTable) continue;
    for (std::size_t w = 0; w < leaf->present.size(); ++w) {
      for (std::uint64_t word = leaf->present[w]; word != 0; word &= word - 1) {
        markSlot(table, w * 64 + static_cast<std::size_t>(std::countr_zero(word)), leaf->bits);
      }
    }
  }
  if (own != nullptr) {
    for (std::size_t slot = 0; slot < own->size(); ++slot) {
      if (own->present(slot)) markSlot(table, slot, own->bits());
    }
  }
  return table;
}

}  // namespace qv::gnutella
