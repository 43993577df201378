// Query routing as an ultrapeer: the route table each of our leaves sends
// us, which queries a leaf may answer (last-hop routing), and the one table
// of our leaves' and our own keywords that our ultrapeer neighbours get.
//
// A query is routed by its keywords, read from its text under the rules our
// own file names are read under (library/keywords.h), so that a query word
// lands in the slot the same word of a leaf's file name was hashed into:
//   - words are the runs of ASCII letters and digits, lower-cased; every
//     other byte (punctuation, and each byte of an accented letter) ends a
//     word, exactly as in a file name;
//   - a word under 3 characters is left out: no table holds one, so asking
//     for it would turn every leaf away;
//   - a query word is not stemmed: a file name already adds its own stems,
//     so "song" reaches "songs.mp3", while a word cut shorter than any stem
//     ("son") is not reached, as through any route table;
//   - a leaf may have a match only when every keyword is present in its
//     table. A query without a keyword reaches no leaf.
// Urns are not routed by: our leaves' tables hold the keywords of their
// file names only (see leaf_routing.h), so a table says nothing about
// content hashes. A query naming a urn goes by the keywords of its text like
// any other; one whose text has none (the usual "\" of a hash query)
// reaches no leaf.
//
// Cost: a query's keywords are hashed once, to their 32-bit products
// (QueryWords); checking a leaf is then, for each keyword, one shift to the
// leaf's table size and one bit looked up, with no allocation. merged()
// visits each present slot of each table once.
//
// Memory: a leaf costs its decoder's two bytes a slot (the running values
// and the table), up to one more while a patch is open (8-bit entries; half
// a byte with 4-bit ones), one bit a slot for the table kept here, and about
// 40 KiB of zlib state while a compressed patch is open. The decoder takes
// tables of at most 2^20 slots, so a leaf costs at most about 3.2 MiB; the
// slots of all leaves together are bounded as well (the constructor's
// `maxSlots`), so that the whole stays under maxSlots * 3.2 bytes plus
// 40 KiB a leaf: with the defaults, 32 leaves and 2^22 slots, about 14 MiB,
// room for 32 tables of 2^16 slots or four of 2^20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gnutella/qrp.h"
#include "platform/event_loop.h"

namespace qv::gnutella {

// The keywords a query's text is routed by, each once, in first-seen order
// (the rules above).
std::vector<std::string> queryKeywords(std::string_view text);

// A query's keywords, hashed once for checking against any number of tables:
// the 32-bit hash of each (qrpHash with 32 bits), whose top `bits` bits are
// its slot in a table of 2^bits slots.
struct QueryWords {
  QueryWords() = default;
  explicit QueryWords(std::string_view text);
  bool empty() const { return products.empty(); }
  std::vector<std::uint32_t> products;
};

class LeafTables {
 public:
  static constexpr std::size_t kDefaultMaxLeaves = 32;
  static constexpr std::size_t kDefaultMaxSlots = std::size_t{1} << 22;

  explicit LeafTables(std::size_t maxLeaves = kDefaultMaxLeaves,
                      std::size_t maxSlots = kDefaultMaxSlots);
  ~LeafTables();
  LeafTables(const LeafTables&) = delete;
  LeafTables& operator=(const LeafTables&) = delete;

  // One route table update payload (the descriptor header stripped) from the
  // leaf on `socket`. Returns whether the leaf's table changed: a RESET
  // (which leaves an empty table), a completed patch, or a refused payload
  // that dropped the table, each only when the slots now present differ from
  // before. While a patch is open the leaf keeps its previous table.
  // Refused, without keeping anything: a new leaf beyond `maxLeaves`. A
  // RESET that would take the slots of all leaves beyond `maxSlots` drops the
  // leaf's table as a bad payload does, until a RESET that fits.
  bool take(platform::Socket socket, const std::uint8_t* payload, std::size_t n);
  // The leaf's link has gone: its table and decoder with it.
  void forget(platform::Socket socket);
  // Forgets every leaf whose socket `isLeaf` no longer names one.
  void keepOnly(const std::function<bool(platform::Socket)>& isLeaf);

  // True only when the leaf has a table and every keyword of the query is
  // present in it. A leaf without a table yet gets no query: until its
  // table comes it has told us of nothing it shares, so there is nothing a
  // query could be routed to it by.
  bool mayMatch(platform::Socket socket, const QueryWords& query) const;
  bool hasTable(platform::Socket socket) const;

  // The union of every leaf's table and `own` (may be null), in a table of
  // 2^bits slots (1 to 20). A table of fewer slots sets, for each present
  // slot, the whole run of target slots it covers; one of more slots sets
  // the one target slot its run falls in. This is the table our ultrapeer
  // neighbours are sent.
  QrpTable merged(int bits, const QrpTable* own) const;
  // Counts the changes to the leaves' tables (a changed table, a leaf with
  // a table forgotten): the same value as when merged() was last called
  // means the leaves' part of it is unchanged. A leaf's resent table counts
  // twice (its RESET empties it, its patch fills it), though the merged
  // table ends as it was. Our own table is the caller's to watch.
  std::uint64_t generation() const { return generation_; }

  std::size_t leafCount() const { return leaves_.size(); }
  // The slots of all leaves' tables, as counted against maxSlots.
  std::size_t slotsHeld() const { return slotsHeld_; }

 private:
  struct Leaf;
  bool dropTable(Leaf& leaf);

  std::size_t maxLeaves_;
  std::size_t maxSlots_;
  std::size_t slotsHeld_ = 0;
  std::uint64_t generation_ = 0;
  std::unordered_map<platform::Socket, std::unique_ptr<Leaf>> leaves_;
};

}  // namespace qv::gnutella
