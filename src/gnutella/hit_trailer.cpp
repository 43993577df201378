#include "gnutella/hit_trailer.h"

#include <algorithm>

#include "node/product.h"

namespace qv::gnutella {

namespace {

constexpr std::uint8_t kOpenDataSize = 2;
constexpr std::size_t kVendorSize = 4;

// The flags whose "meaningful" bit sits in the first byte and value in the second.
constexpr std::uint8_t kSecondByteFlags =
    hit_flag::kBusy | hit_flag::kUploaded | hit_flag::kMeasuredSpeed | hit_flag::kGgep;

}  // namespace

std::array<std::uint8_t, kHitTrailerSize> writeHitTrailer(const HitStatus& status) {
  std::uint8_t first = kSecondByteFlags;  // every flag we send is meaningful
  std::uint8_t second = hit_flag::kPush;  // and so is push
  if (status.push) first |= hit_flag::kPush;
  if (status.busy) second |= hit_flag::kBusy;
  if (status.uploaded) second |= hit_flag::kUploaded;
  if (!status.pushProxies.empty()) second |= hit_flag::kGgep;
  // Our vendor code, as the GWebCache client field gives it too.
  const char* vendor = node::kVendorCode;
  return {static_cast<std::uint8_t>(vendor[0]),
          static_cast<std::uint8_t>(vendor[1]),
          static_cast<std::uint8_t>(vendor[2]),
          static_cast<std::uint8_t>(vendor[3]),
          kOpenDataSize,
          first,
          second};
}

std::optional<HitTrailer> readHitTrailer(const std::uint8_t* bytes, std::size_t size) {
  if (size < kVendorSize + 1) return std::nullopt;
  HitTrailer trailer;
  trailer.vendor.assign(reinterpret_cast<const char*>(bytes), kVendorSize);
  const std::size_t openSize = bytes[kVendorSize];
  trailer.privateStart = std::min(size, kVendorSize + 1 + openSize);
  if (openSize < 2 || size - kVendorSize - 1 < 2) return trailer;
  const std::uint8_t first = bytes[kVendorSize + 1];
  const std::uint8_t second = bytes[kVendorSize + 2];
  auto flag = [&](std::uint8_t bit) -> std::optional<bool> {
    if ((first & bit) == 0) return std::nullopt;
    return (second & bit) != 0;
  };
  if ((second & hit_flag::kPush) != 0) trailer.push = (first & hit_flag::kPush) != 0;
  trailer.busy = flag(hit_flag::kBusy);
  trailer.uploaded = flag(hit_flag::kUploaded);
  trailer.ggep = flag(hit_flag::kGgep);
  return trailer;
}

}  // namespace qv::gnutella
