// Query routing as a leaf uses it: the keyword hash, the table of hashed
// keywords of our shared files, and the route table update descriptors
// (function 0x30) that carry the table to an ultrapeer, plus a decoder that
// rebuilds a table from such descriptors.
//
// Payloads of a route table update, all integers little-endian:
//   RESET  0  variant 0x00
//          1  table length in entries (32 bits)
//          5  infinity (1 byte)
//   PATCH  0  variant 0x01
//          1  sequence number, 1 to sequence size
//          2  sequence size (the number of PATCH messages of this patch)
//          3  compressor: 0 none, 1 zlib
//          4  entry bits: 4 or 8
//          5  a fragment of the patch; the fragments in order, joined (and inflated
//             when compressed) are the patch: one signed entry per table slot,
//             two's complement, with 4 bits the first slot of a byte in its
//             high nibble. Each slot's value is added to the table's.
// A slot holds infinity after a RESET and its keyword is present when its
// value is below infinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/keywords.h"
#include "platform/guid.h"

namespace qv::gnutella {

inline constexpr std::uint8_t kRouteTableUpdate = 0x30;
inline constexpr std::uint8_t kQrpReset = 0x00;
inline constexpr std::uint8_t kQrpPatch = 0x01;

// What we send: a table of 2^16 slots, infinity 7, patches of 4-bit entries,
// zlib-compressed, each PATCH payload at most 4 KiB.
inline constexpr int kQrpTableBits = 16;
inline constexpr std::uint8_t kQrpInfinity = 7;
inline constexpr std::size_t kQrpMaxPatchPayload = 4096;

// What the decoder takes: tables of 2 to 2^20 slots, a power of two.
inline constexpr std::uint32_t kQrpMaxTableSize = std::uint32_t{1} << 20;

// The query routing hash of `word` into `bits` bits (1 to 32), and the
// keywords a file name is reached by: see library/keywords.h, where the
// scanner thread uses them too.
std::uint32_t qrpHash(std::string_view word, int bits);
std::vector<std::string> qrpKeywords(std::string_view fileName);

// A table of 2^bits slots (bits from 1 to 20), each present or absent.
class QrpTable {
 public:
  explicit QrpTable(int bits = kQrpTableBits);
  // The table of 2^16 slots holding exactly these.
  explicit QrpTable(const library::KeywordSlots& slots);

  int bits() const { return bits_; }
  std::size_t size() const { return present_.size(); }
  bool present(std::size_t slot) const { return present_[slot] != 0; }
  std::size_t presentCount() const;

  void setPresent(std::size_t slot, bool present) { present_[slot] = present ? 1 : 0; }
  void addWord(std::string_view word) { setPresent(qrpHash(word, bits_), true); }
  // Every keyword of the file name.
  void addFileName(std::string_view fileName);
  // True when the word's slot is present.
  bool mayHave(std::string_view word) const { return present(qrpHash(word, bits_)); }

  bool operator==(const QrpTable&) const = default;

 private:
  int bits_;
  std::vector<std::uint8_t> present_;
};

// The whole update for `table`: a RESET then its PATCH messages, each a
// complete descriptor (TTL 1, hops 0) with an id from `newId`. The patch sets
// each present slot to 1 (entry 1 - infinity) and leaves the others.
// Empty when the patch could not be compressed.
std::vector<std::vector<std::uint8_t>> encodeQrpUpdate(
    const QrpTable& table, const std::function<platform::Guid()>& newId);

// encodeQrpUpdate in two steps: the patch compressed (tens of milliseconds
// for a large library, so a leaf does it off the loop thread), then the
// descriptors around it. Together they give exactly encodeQrpUpdate's
// bytes; an empty patch gives no descriptors.
std::vector<std::uint8_t> compressQrpPatch(const QrpTable& table);
std::vector<std::vector<std::uint8_t>> frameQrpUpdate(
    std::size_t tableSize, const std::vector<std::uint8_t>& compressedPatch,
    const std::function<platform::Guid()>& newId);

// Rebuilds a table from route table update payloads (descriptor headers
// stripped), as an ultrapeer would. Every byte is untrusted: anything out of
// order or over a bound is refused, and the decoder then waits for a RESET.
class QrpDecoder {
 public:
  enum class Result {
    Taken,     // accepted; a patch sequence may still be open
    Complete,  // the last PATCH of a sequence was applied: table() is current
    Bad,       // refused; the table so far is dropped
  };

  QrpDecoder();
  ~QrpDecoder();
  QrpDecoder(const QrpDecoder&) = delete;
  QrpDecoder& operator=(const QrpDecoder&) = delete;

  Result take(const std::uint8_t* payload, std::size_t n);

  // The table as of the last RESET (every slot absent) or completed patch.
  // hasTable() is false before the first RESET, after Bad, and while a patch
  // sequence is open.
  const QrpTable& table() const { return table_; }
  bool hasTable() const { return state_ == State::Ready; }

 private:
  enum class State { NoTable, Ready, Patching };
  Result fail();
  Result reset(const std::uint8_t* payload, std::size_t n);
  Result patch(const std::uint8_t* payload, std::size_t n);
  bool inflateFragment(const std::uint8_t* data, std::size_t n);
  void apply();

  State state_ = State::NoTable;
  std::uint8_t infinity_ = 0;
  std::vector<std::int8_t> values_;  // one per slot
  QrpTable table_{1};
  // The open sequence.
  std::uint8_t nextSeq_ = 0;
  std::uint8_t seqSize_ = 0;
  std::uint8_t compressor_ = 0;
  std::uint8_t entryBits_ = 0;
  std::vector<std::uint8_t> patch_;  // the patch so far, inflated; never beyond its size
  struct Inflate;
  std::unique_ptr<Inflate> inflate_;  // while a compressed sequence is open
};

}  // namespace qv::gnutella
