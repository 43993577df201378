// Answering pushes for this servent: a servent that cannot connect to us
// asks, through the network, that we connect to it and offer a file. We
// connect to the address the push names, send the GIV line, and hand the
// socket to the upload server, which serves the GET that comes back on it
// as any other upload. What is dialled is bounded: no address of ours and
// no loopback address (unless the push came from a loopback link: servents
// run beside each other on one computer), none of the special-purpose
// blocks (net::isSpecialPurpose), one connection per push id, at most
// kPushesPerAddressPerMinute connections per requesting address and
// kPushesConnecting at once, and only
// for an index that names a shared file. A push that cannot be answered, or
// whose connection fails, is dropped without a word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "gnutella/push.h"
#include "http/upload_server.h"
#include "library/library.h"
#include "node/identity.h"
#include "platform/event_loop.h"

namespace qv::http {

inline constexpr int kPushesPerAddressPerMinute = 10;
// The most connections to requesters being made at once: pushes naming ever
// new addresses cannot make us dial without end.
inline constexpr std::size_t kPushesConnecting = 32;
// A connection to a requester that has not been made this long after it
// was started is dropped.
inline constexpr std::uint32_t kPushConnectMs = 10'000;
// How many answered push ids are remembered, so that a push arriving again
// is not answered twice.
inline constexpr std::size_t kAnsweredPushIds = 256;

// Why a push is or is not answered (what pushForUs decided last).
enum class PushVerdict { Connecting, Duplicate, Address, TooMany, NotShared, NoSocket };

class PushAnswer final : public platform::SocketReceiver, public gnutella::PushHandler {
 public:
  // `clock` gives milliseconds.
  PushAnswer(platform::EventLoop& loop, const node::Identity& identity,
             const library::Library& library, UploadServer& uploads,
             std::function<std::uint32_t()> clock);
  ~PushAnswer();
  PushAnswer(const PushAnswer&) = delete;
  PushAnswer& operator=(const PushAnswer&) = delete;

  const platform::Guid& ourServentId() const override { return identity_.clientId(); }
  void pushForUs(const platform::Guid& pushId, const gnutella::PushRequest& request,
                 platform::Socket link, std::uint32_t linkPeer) override;
  // What became of the latest push handed to pushForUs.
  PushVerdict lastVerdict() const { return verdict_; }
  // Connections being made to requesters.
  std::size_t connecting() const { return connecting_.size(); }

  // Every tick: connections not made within kPushConnectMs are dropped.
  void tick();
  // Drops every connection being made (at shutdown).
  void closeAll();

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  struct Attempt {
    platform::Endpoint peer;
    std::string giv;  // the line to send once connected
    std::uint32_t since = 0;
  };
  struct Minute {
    std::uint32_t start = 0;
    int count = 0;
  };
  PushVerdict decide(const platform::Guid& pushId, const gnutella::PushRequest& request,
                     std::uint32_t linkPeer, std::string* name);

  platform::EventLoop& loop_;
  const node::Identity& identity_;
  const library::Library& library_;
  UploadServer& uploads_;
  std::function<std::uint32_t()> clock_;
  std::unordered_map<platform::Socket, Attempt> connecting_;
  std::array<platform::Guid, kAnsweredPushIds> answered_{};
  std::size_t answeredNext_ = 0;
  std::unordered_map<std::uint32_t, Minute> perAddress_;
  PushVerdict verdict_ = PushVerdict::Connecting;
};

}  // namespace qv::http
