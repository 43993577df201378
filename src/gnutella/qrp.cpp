#include "gnutella/qrp.h"

#include <zlib.h>

#include <algorithm>

#include "gnutella/descriptor.h"

namespace qv::gnutella {
namespace {

constexpr std::size_t kResetPayloadSize = 6;
constexpr std::size_t kPatchHeaderSize = 5;
std::uint32_t readLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::vector<std::uint8_t> descriptor(const platform::Guid& id, const std::uint8_t* payload,
                                     std::size_t n) {
  std::vector<std::uint8_t> out(kHeaderSize + n);
  writeHeader({id, kRouteTableUpdate, 1, 0, static_cast<std::uint32_t>(n)}, out.data());
  std::copy_n(payload, n, out.data() + kHeaderSize);
  return out;
}

}  // namespace

std::uint32_t qrpHash(std::string_view word, int bits) {
  return library::keywordHash(word, bits);
}

std::vector<std::string> qrpKeywords(std::string_view fileName) {
  return library::fileNameKeywords(fileName);
}

QrpTable::QrpTable(int bits)
    : bits_(std::clamp(bits, 1, 20)), present_(std::size_t{1} << bits_, 0) {}

QrpTable::QrpTable(const library::KeywordSlots& slots) : QrpTable(library::kKeywordTableBits) {
  for (std::size_t slot = 0; slot < present_.size(); ++slot) present_[slot] = slots.has(slot);
}

std::size_t QrpTable::presentCount() const {
  return static_cast<std::size_t>(std::count(present_.begin(), present_.end(), 1));
}

void QrpTable::addFileName(std::string_view fileName) {
  library::forEachKeywordHash(fileName, [this](std::uint32_t product) {
    setPresent(bits_ >= 32 ? product : product >> (32 - bits_), true);
  });
}

std::vector<std::uint8_t> compressQrpPatch(const QrpTable& table) {
  // Four bits a slot, the first of each pair in the high nibble: a present
  // slot goes from infinity to 1, the others stay.
  constexpr std::uint8_t kMark = (1 - kQrpInfinity) & 0x0F;
  std::vector<std::uint8_t> patch((table.size() + 1) / 2, 0);
  for (std::size_t slot = 0; slot < table.size(); ++slot) {
    if (table.present(slot)) patch[slot / 2] |= slot % 2 == 0 ? kMark << 4 : kMark;
  }
  uLongf compressedSize = compressBound(static_cast<uLong>(patch.size()));
  std::vector<std::uint8_t> compressed(compressedSize);
  if (compress2(compressed.data(), &compressedSize, patch.data(), static_cast<uLong>(patch.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  compressed.resize(compressedSize);
  return compressed;
}

std::vector<std::vector<std::uint8_t>> frameQrpUpdate(
    std::size_t tableSize, const std::vector<std::uint8_t>& compressed,
    const std::function<platform::Guid()>& newId) {
  constexpr std::size_t kFragment = kQrpMaxPatchPayload - kPatchHeaderSize;
  const std::size_t fragments = (compressed.size() + kFragment - 1) / kFragment;
  if (compressed.empty() || fragments > 255) return {};

  std::vector<std::vector<std::uint8_t>> messages;
  const auto size = static_cast<std::uint32_t>(tableSize);
  const std::uint8_t reset[kResetPayloadSize] = {kQrpReset,
                                                 static_cast<std::uint8_t>(size),
                                                 static_cast<std::uint8_t>(size >> 8),
                                                 static_cast<std::uint8_t>(size >> 16),
                                                 static_cast<std::uint8_t>(size >> 24),
                                                 kQrpInfinity};
  messages.push_back(descriptor(newId(), reset, sizeof reset));
  for (std::size_t fragment = 0; fragment < fragments; ++fragment) {
    const std::size_t from = fragment * kFragment;
    const std::size_t n = std::min(kFragment, compressed.size() - from);
    std::vector<std::uint8_t> payload = {kQrpPatch, static_cast<std::uint8_t>(fragment + 1),
                                         static_cast<std::uint8_t>(fragments), 1, 4};
    payload.insert(payload.end(), compressed.begin() + static_cast<std::ptrdiff_t>(from),
                   compressed.begin() + static_cast<std::ptrdiff_t>(from + n));
    messages.push_back(descriptor(newId(), payload.data(), payload.size()));
  }
  return messages;
}

std::vector<std::vector<std::uint8_t>> encodeQrpUpdate(
    const QrpTable& table, const std::function<platform::Guid()>& newId) {
  return frameQrpUpdate(table.size(), compressQrpPatch(table), newId);
}

struct QrpDecoder::Inflate {
  z_stream z{};
  bool ready = false;
  bool ended = false;
  Inflate() { ready = inflateInit(&z) == Z_OK; }
  ~Inflate() {
    if (ready) inflateEnd(&z);
  }
};

QrpDecoder::QrpDecoder() = default;
QrpDecoder::~QrpDecoder() = default;

QrpDecoder::Result QrpDecoder::take(const std::uint8_t* payload, std::size_t n) {
  if (n == 0) return fail();
  if (payload[0] == kQrpReset) return reset(payload, n);
  if (payload[0] == kQrpPatch) return patch(payload, n);
  return fail();
}

QrpDecoder::Result QrpDecoder::fail() {
  state_ = State::NoTable;
  values_ = {};
  table_ = QrpTable(1);
  patch_ = {};
  inflate_.reset();
  return Result::Bad;
}

QrpDecoder::Result QrpDecoder::reset(const std::uint8_t* payload, std::size_t n) {
  if (n != kResetPayloadSize) return fail();
  const std::uint32_t size = readLe32(payload + 1);
  const std::uint8_t infinity = payload[5];
  // A power of two from 2 to the bound, so that a hash of some bits indexes it.
  if (size < 2 || size > kQrpMaxTableSize || (size & (size - 1)) != 0) return fail();
  if (infinity == 0 || infinity > 127) return fail();
  int bits = 0;
  while ((std::uint32_t{1} << bits) < size) ++bits;
  state_ = State::Ready;
  infinity_ = infinity;
  values_.assign(size, static_cast<std::int8_t>(infinity));
  table_ = QrpTable(bits);
  patch_ = {};
  inflate_.reset();
  return Result::Taken;
}

QrpDecoder::Result QrpDecoder::patch(const std::uint8_t* payload, std::size_t n) {
  if (state_ == State::NoTable || n < kPatchHeaderSize) return fail();
  const std::uint8_t seq = payload[1];
  const std::uint8_t seqSize = payload[2];
  const std::uint8_t compressor = payload[3];
  const std::uint8_t entryBits = payload[4];
  if (seq == 1 && state_ == State::Ready) {
    // A new sequence.
    if (seqSize == 0 || compressor > 1 || (entryBits != 4 && entryBits != 8)) return fail();
    seqSize_ = seqSize;
    compressor_ = compressor;
    entryBits_ = entryBits;
    nextSeq_ = 1;
    patch_.clear();
    patch_.reserve(values_.size() * entryBits / 8);
    if (compressor == 1) {
      inflate_ = std::make_unique<Inflate>();
      if (!inflate_->ready) return fail();
    }
    state_ = State::Patching;
  } else if (state_ != State::Patching || seq != nextSeq_ || seqSize != seqSize_ ||
             compressor != compressor_ || entryBits != entryBits_) {
    return fail();
  }

  const std::uint8_t* data = payload + kPatchHeaderSize;
  const std::size_t length = n - kPatchHeaderSize;
  const std::size_t expected = values_.size() * entryBits_ / 8;
  if (compressor_ == 1) {
    if (!inflateFragment(data, length)) return fail();
  } else {
    if (length > expected - patch_.size()) return fail();
    patch_.insert(patch_.end(), data, data + length);
  }
  if (seq < seqSize_) {
    ++nextSeq_;
    return Result::Taken;
  }
  // The last fragment: the patch must be whole, exactly one entry per slot.
  if (patch_.size() != expected || (compressor_ == 1 && !inflate_->ended)) return fail();
  apply();
  inflate_.reset();
  patch_ = {};
  state_ = State::Ready;
  return Result::Complete;
}

// Inflates one fragment into patch_, which never grows past the patch's size:
// a stream that would give more, or bytes after its end, is refused.
bool QrpDecoder::inflateFragment(const std::uint8_t* data, std::size_t n) {
  Inflate& in = *inflate_;
  if (n == 0) return true;
  if (in.ended) return false;
  const std::size_t expected = values_.size() * entryBits_ / 8;
  const std::size_t filled = patch_.size();
  patch_.resize(expected);
  in.z.next_in = const_cast<Bytef*>(data);
  in.z.avail_in = static_cast<uInt>(n);
  in.z.next_out = patch_.data() + filled;
  in.z.avail_out = static_cast<uInt>(expected - filled);
  bool ok = true;
  while (true) {
    const int result = ::inflate(&in.z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      in.ended = true;
      ok = in.z.avail_in == 0;
      break;
    }
    if (result != Z_OK) {
      // Z_BUF_ERROR with input left: it has more to give than the table holds.
      ok = result == Z_BUF_ERROR && in.z.avail_in == 0;
      break;
    }
    if (in.z.avail_in == 0) break;
  }
  patch_.resize(expected - in.z.avail_out);
  return ok;
}

void QrpDecoder::apply() {
  for (std::size_t slot = 0; slot < values_.size(); ++slot) {
    int delta;
    if (entryBits_ == 8) {
      delta = static_cast<std::int8_t>(patch_[slot]);
    } else {
      const std::uint8_t byte = patch_[slot / 2];
      const int nibble = slot % 2 == 0 ? byte >> 4 : byte & 0x0F;
      delta = nibble >= 8 ? nibble - 16 : nibble;
    }
    const int value = std::clamp(values_[slot] + delta, -128, 127);
    values_[slot] = static_cast<std::int8_t>(value);
    table_.setPresent(slot, value < infinity_);
  }
}

}  // namespace qv::gnutella
