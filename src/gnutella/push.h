// Push descriptors (0x40): a request, routed towards a servent that cannot
// take connections, to connect out to the requester and offer it a file.
// The payload, 26 bytes: the target's servent id (16, the id that ends its
// hits), the file index (32 bits), the requester's IPv4 address (4 bytes,
// a.b.c.d in order) and port (16 bits). Pushes travel back along the path
// of the hits that named their target: the push routes remember, for each
// servent id a hit passing through brought, the link it came in on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "gnutella/descriptor.h"
#include "gnutella/link_sender.h"
#include "node/identity.h"
#include "node/settings.h"
#include "platform/event_loop.h"
#include "platform/guid.h"

namespace qv::gnutella {

inline constexpr std::size_t kPushPayloadSize = 26;
inline constexpr std::size_t kPushSize = kHeaderSize + kPushPayloadSize;

struct PushRequest {
  platform::Guid servent{};  // whose file is wanted
  std::uint32_t fileIndex = 0;
  std::uint32_t address = 0;  // where to connect (platform/inet.h convention)
  std::uint16_t port = 0;
  bool operator==(const PushRequest&) const = default;
};

// A whole push descriptor: header {id, 0x40, ttl, hops 0, 26}, then the payload.
std::array<std::uint8_t, kPushSize> makePush(const platform::Guid& id, std::uint8_t ttl,
                                             const PushRequest& request);
// The request a push payload carries; nothing when the payload is shorter
// than 26 bytes (anything after them is ignored).
std::optional<PushRequest> readPush(const std::uint8_t* payload, std::size_t length);

// The servent id at the end of a hit's payload: its last 16 bytes; nothing
// when the payload cannot hold a hit's head and an id.
std::optional<platform::Guid> hitServentId(const std::uint8_t* payload, std::size_t length);

inline constexpr int kPushRouteEntries = 1000;

// Which link leads to a servent: a ring of the servent ids the most recent
// hits brought, each with the link the latest of them came in on. A known id
// moves to its new link; the 1001st new id takes the oldest entry's place.
class PushRoutes {
 public:
  void learn(const platform::Guid& servent, platform::Socket socket);
  // The link the latest hit of `servent` came in on; kInvalidSocket when
  // no entry holds the id.
  platform::Socket linkTo(const platform::Guid& servent) const;

 private:
  struct Entry {
    platform::Guid servent{};
    platform::Socket socket = platform::kInvalidSocket;
  };
  int find(const platform::Guid& servent) const;

  std::array<Entry, kPushRouteEntries> entries_{};
  int write_ = 0;
};

// Who answers a push whose target is this servent.
class PushHandler {
 public:
  // The id our hits end with, which pushes for us carry.
  virtual const platform::Guid& ourServentId() const = 0;
  // A push for us (descriptor id `pushId`) came in on `link`, whose peer is
  // at `linkPeer`.
  virtual void pushForUs(const platform::Guid& pushId, const PushRequest& request,
                         platform::Socket link, std::uint32_t linkPeer) = 0;

 protected:
  ~PushHandler() = default;
};

// Our own pushes: asking the servent of a result to connect to us.
class PushSender {
 public:
  PushSender(LinkSender& links, const node::Settings& settings, const node::Identity& identity)
      : links_(links), settings_(settings), identity_(identity) {}

  // A push with a fresh id and our TTL (myttl2) for file `index` of
  // `servent`, naming our advertised address and port, on `link` (the link
  // the hit came in on) and counted as sent there. False when `link` is no
  // link (any more) or did not take it.
  bool send(platform::Socket link, const platform::Guid& servent, std::uint32_t index);

 private:
  LinkSender& links_;
  const node::Settings& settings_;
  const node::Identity& identity_;
};

}  // namespace qv::gnutella
