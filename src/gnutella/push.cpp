/*
 * Builds and reads push descriptors, storing every multi-byte field lowest byte first. It finds a
 * hit's servent id in its last 16 bytes and keeps a fixed ring of push routes mapping servent ids
 * to links. PushSender uses makePush to send our own pushes on a link.
 */
#include "gnutella/push.h"

#include <cstring>

namespace qv::gnutella {

namespace {

// A hit's head (count, port, address, speed) before its results.
constexpr std::size_t kHitHead = 11;

}  // namespace

std::array<std::uint8_t, kPushSize> makePush(const platform::Guid& id, std::uint8_t ttl,
                                             const PushRequest& request) {
  std::array<std::uint8_t, kPushSize> out{};
  writeHeader({id, kPush, ttl, 0, kPushPayloadSize}, out.data());
  std::uint8_t* p = out.data() + kHeaderSize;
  std::memcpy(p, request.servent.data(), request.servent.size());
  // Lowest byte first: file index 0x01020304 is written as 04 03 02 01 at offsets 16 to 19.
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<std::uint8_t>(request.fileIndex >> (8 * i));
  // The address's lowest byte is its first octet, which goes first.
  for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<std::uint8_t>(request.address >> (8 * i));
  // Port 6346 (0x18CA) is written as CA then 18.
  p[24] = static_cast<std::uint8_t>(request.port);
  p[25] = static_cast<std::uint8_t>(request.port >> 8);
  return out;
}

std::optional<PushRequest> readPush(const std::uint8_t* payload, std::size_t length) {
  if (length < kPushPayloadSize) return std::nullopt;
  PushRequest request;
  std::memcpy(request.servent.data(), payload, request.servent.size());
  for (int i = 0; i < 4; ++i) {
    request.fileIndex |= std::uint32_t{payload[16 + i]} << (8 * i);
    request.address |= std::uint32_t{payload[20 + i]} << (8 * i);
  }
  request.port = static_cast<std::uint16_t>(payload[24] | payload[25] << 8);
  return request;
}

std::optional<platform::Guid> hitServentId(const std::uint8_t* payload, std::size_t length) {
  platform::Guid id{};
  // With kHitHead of 11 and a 16-byte id, a payload needs at least 27 bytes, so one of 26 is
  // refused.
  if (length < kHitHead + id.size()) return std::nullopt;
  std::memcpy(id.data(), payload + length - id.size(), id.size());
  return id;
}

// This is a linear scan over all entries. Slots whose socket is kInvalidSocket never match.
int PushRoutes::find(const platform::Guid& servent) const {
  for (int i = 0; i < kPushRouteEntries; ++i) {
    if (entries_[i].socket != platform::kInvalidSocket && entries_[i].servent == servent) return i;
  }
  return -1;
}

// A known id has its link replaced in place without moving write_. A new id overwrites the entry
// at write_, which wraps at kPushRouteEntries.
void PushRoutes::learn(const platform::Guid& servent, platform::Socket socket) {
  const int known = find(servent);
  if (known >= 0) {
    entries_[known].socket = socket;
    return;
  }
  entries_[write_] = {servent, socket};
  write_ = (write_ + 1) % kPushRouteEntries;
}

platform::Socket PushRoutes::linkTo(const platform::Guid& servent) const {
  const int known = find(servent);
  return known < 0 ? platform::kInvalidSocket : entries_[known].socket;
}

bool PushSender::send(platform::Socket link, const platform::Guid& servent, std::uint32_t index) {
  // The link is checked first, so a closed link gets no descriptor built or queued.
  if (!links_.isLink(link)) return false;
  const PushRequest request{servent, index, identity_.advertisedAddress(),
                            identity_.advertisedPort()};
  const auto push =
      makePush(platform::makeGuid(), static_cast<std::uint8_t>(settings_.myttl2), request);
  return links_.sendCounted(link, push.data(), push.size(), net::SendClass::Request);
}

}  // namespace qv::gnutella
