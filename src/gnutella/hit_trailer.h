// The extended trailer of a query hit: what a servent says about itself
// between the last result and its client id. Four letters naming the
// servent's vendor, the length of the open data, and two flag bytes. For
// busy, uploaded, measured speed and GGEP the first byte says which flags
// are meaningful and the second holds their values; for push it is the other
// way round (value in the first byte, "meaningful" in the second). Today's
// servents drop hits without this trailer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/inet.h"

namespace qv::gnutella {

namespace hit_flag {
inline constexpr std::uint8_t kPush = 0x01;
inline constexpr std::uint8_t kBusy = 0x04;
inline constexpr std::uint8_t kUploaded = 0x08;
inline constexpr std::uint8_t kMeasuredSpeed = 0x10;
inline constexpr std::uint8_t kGgep = 0x20;
}  // namespace hit_flag

// Vendor code (4), open data length (1), the two flag bytes.
inline constexpr std::size_t kHitTrailerSize = 7;

// What our hits say of us. Push is set only once we know we cannot be
// reached from outside; the speed is never a measured one. A GGEP block
// follows (the GGEP flag set) only to name push proxies: at most
// kMaxPushProxies of extensions.h, put there only while we are firewalled.
struct HitStatus {
  bool push = false;
  bool busy = false;      // no free upload slot
  bool uploaded = false;  // at least one upload served
  std::vector<platform::Endpoint> pushProxies{};
};

std::array<std::uint8_t, kHitTrailerSize> writeHitTrailer(const HitStatus& status);

// What a received hit's trailer says; a flag that its sender did not mark
// meaningful is empty.
struct HitTrailer {
  std::string vendor;  // four characters, as sent
  std::optional<bool> push;
  std::optional<bool> busy;
  std::optional<bool> uploaded;
  // A GGEP block is in the private area that follows the open data.
  std::optional<bool> ggep{};
  // Where that private area starts, from the trailer's first byte (it ends
  // at the client id).
  std::size_t privateStart = 0;
};

// Reads the bytes between a hit's last result and its client id. Nothing
// for an area shorter than a vendor code and its length byte (the classic
// lone zero byte); the flags only when the open data holds both bytes.
std::optional<HitTrailer> readHitTrailer(const std::uint8_t* bytes, std::size_t size);

}  // namespace qv::gnutella
