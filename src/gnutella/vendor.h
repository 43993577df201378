// Vendor messages (function 0x31): a payload of the vendor's four letters,
// a selector and a version (both 16-bit little-endian), then the message's
// own data. Two of them are understood here:
//   - "Messages Supported" (vendor 0, selector 0, version 0): a 16-bit
//     count, then for each message its vendor, selector and version (eight
//     bytes). Each side of a 0.6 link sends it once, when the link comes up.
//   - query status ("BEAR" 11 and 12, version 1): an ultrapeer asks a leaf
//     how many results of one of its searches the leaf has kept (11, no
//     data); the leaf answers with a 16-bit count (12), 0xFFFF meaning it
//     wants no more. Both carry the search's query id as their own id.
// Every byte is untrusted: a payload shorter than its fields, or a count
// that runs past its end, reads as nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/guid.h"

namespace qv::gnutella {

inline constexpr std::uint8_t kVendorMessage = 0x31;

struct VendorKind {
  std::array<std::uint8_t, 4> vendor{};
  std::uint16_t selector = 0;
  std::uint16_t version = 0;
  bool operator==(const VendorKind&) const = default;
};

inline constexpr VendorKind kMessagesSupported{};
inline constexpr VendorKind kQueryStatusRequest{{'B', 'E', 'A', 'R'}, 11, 1};
inline constexpr VendorKind kQueryStatusResponse{{'B', 'E', 'A', 'R'}, 12, 1};
// A leaf's answer that it wants no more results for the search.
inline constexpr std::uint16_t kQueryStatusEnough = 0xFFFF;

struct VendorPayload {
  VendorKind kind;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

std::optional<VendorPayload> readVendorPayload(const std::uint8_t* payload, std::size_t n);

// A whole descriptor (TTL 1, hops 0) of `kind` with `data`.
std::vector<std::uint8_t> makeVendorMessage(const platform::Guid& id, const VendorKind& kind,
                                            const std::vector<std::uint8_t>& data = {});

// The messages we understand, as our "Messages Supported" lists them.
std::vector<std::uint8_t> makeMessagesSupported(const platform::Guid& id);
// The kinds a "Messages Supported" lists, in order; none when it is cut short.
std::vector<VendorKind> readMessagesSupported(const VendorPayload& message);

// The result count of a query status response; nothing when too short.
std::optional<std::uint16_t> readQueryStatus(const VendorPayload& message);
std::vector<std::uint8_t> makeQueryStatusResponse(const platform::Guid& queryId,
                                                  std::uint16_t results);

}  // namespace qv::gnutella
