/*
 * Builds and parses vendor-message bytes. readVendorPayload splits off the eight-byte kind (four
 * vendor bytes, then selector and version), and the readers parse what follows. The makers build
 * their data, and makeVendorMessage puts a descriptor header and the kind in front of it.
 */
#include "gnutella/vendor.h"

#include <cstring>

#include "gnutella/descriptor.h"

namespace qv::gnutella {

namespace {

constexpr std::size_t kKindSize = 8;

// Low byte first: the bytes 0x34 0x12 read as 0x1234; putLe16 writes in the same order.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putKind(std::vector<std::uint8_t>& out, const VendorKind& kind) {
  out.insert(out.end(), kind.vendor.begin(), kind.vendor.end());
  putLe16(out, kind.selector);
  putLe16(out, kind.version);
}

// Reads eight bytes at `p` and checks none of them, so callers must have checked the length first.
VendorKind readKind(const std::uint8_t* p) {
  VendorKind kind;
  std::memcpy(kind.vendor.data(), p, 4);
  kind.selector = le16(p + 4);
  kind.version = le16(p + 6);
  return kind;
}

}  // namespace

// The returned data points into `payload` without copying, so it is valid only while that buffer
// lives; exactly eight bytes gives empty data.
std::optional<VendorPayload> readVendorPayload(const std::uint8_t* payload, std::size_t n) {
  if (n < kKindSize) return std::nullopt;
  return VendorPayload{readKind(payload), payload + kKindSize, n - kKindSize};
}

std::vector<std::uint8_t> makeVendorMessage(const platform::Guid& id, const VendorKind& kind,
                                            const std::vector<std::uint8_t>& data) {
  // The header's length field counts only what follows the header: the eight kind bytes plus
  // `data`.
  std::vector<std::uint8_t> out(kHeaderSize);
  writeHeader({id, kVendorMessage, 1, 0, static_cast<std::uint32_t>(kKindSize + data.size())},
              out.data());
  putKind(out, kind);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> makeMessagesSupported(const platform::Guid& id) {
  const VendorKind ours[] = {kQueryStatusRequest, kQueryStatusResponse};
  std::vector<std::uint8_t> data;
  // With two kinds listed, the data is 2 + 2 × 8 = 18 bytes.
  putLe16(data, static_cast<std::uint16_t>(std::size(ours)));
  for (const VendorKind& kind : ours) putKind(data, kind);
  return makeVendorMessage(id, kMessagesSupported, data);
}

std::vector<VendorKind> readMessagesSupported(const VendorPayload& message) {
  std::vector<VendorKind> kinds;
  if (message.size < 2) return kinds;
  const std::size_t count = le16(message.data);
  // Subtracting first keeps the check from wrapping, since size is at least 2 here; a count of 3
  // needs 24 bytes after it.
  if (message.size - 2 < count * kKindSize) return kinds;
  kinds.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    kinds.push_back(readKind(message.data + 2 + i * kKindSize));
  return kinds;
}

// Bytes after the first two are ignored.
std::optional<std::uint16_t> readQueryStatus(const VendorPayload& message) {
  if (message.size < 2) return std::nullopt;
  return le16(message.data);
}

std::vector<std::uint8_t> makeQueryStatusResponse(const platform::Guid& queryId,
                                                  std::uint16_t results) {
  std::vector<std::uint8_t> data;
  putLe16(data, results);
  return makeVendorMessage(queryId, kQueryStatusResponse, data);
}

}  // namespace qv::gnutella
