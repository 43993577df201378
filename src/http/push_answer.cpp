#include "http/push_answer.h"

#include <algorithm>

#include "http/giv.h"
#include "net/host_rules.h"

namespace qv::http {

using platform::Socket;

namespace {

constexpr int kAttemptMask = platform::kEventConnect | platform::kEventClose;
constexpr std::uint32_t kMinuteMs = 60'000;
// The per-address counts are swept of finished minutes once there are this
// many addresses.
constexpr std::size_t kAddressSweep = 1024;

}  // namespace

PushAnswer::PushAnswer(platform::EventLoop& loop, const node::Identity& identity,
                       const library::Library& library, UploadServer& uploads,
                       std::function<std::uint32_t()> clock)
    : loop_(loop),
      identity_(identity),
      library_(library),
      uploads_(uploads),
      clock_(std::move(clock)) {}

PushAnswer::~PushAnswer() {
  closeAll();
  loop_.detach(this);
}

PushVerdict PushAnswer::decide(const platform::Guid& pushId, const gnutella::PushRequest& request,
                               std::uint32_t linkPeer, std::string* name) {
  if (std::find(answered_.begin(), answered_.end(), pushId) != answered_.end()) {
    return PushVerdict::Duplicate;
  }
  const std::uint32_t address = request.address;
  if (request.port == 0 || net::isSpecialPurpose(address)) return PushVerdict::Address;
  // Our own computer only for a push that came from it: the servents share
  // one computer then, and nobody elsewhere can aim us at our own services.
  const bool local = net::isLoopbackAddress(address) || address == identity_.localAddress() ||
                     address == identity_.advertisedAddress();
  if (local && !net::isLoopbackAddress(linkPeer)) return PushVerdict::Address;

  const library::FileTablePtr table = library_.fileTable();
  const library::SharedFile* file = table->entry(request.fileIndex);
  if (file == nullptr || file->fileName.empty()) return PushVerdict::NotShared;

  if (connecting_.size() >= kPushesConnecting) return PushVerdict::TooMany;
  const std::uint32_t now = clock_();
  if (perAddress_.size() >= kAddressSweep) {
    std::erase_if(perAddress_,
                  [now](const auto& entry) { return now - entry.second.start >= kMinuteMs; });
  }
  Minute& minute = perAddress_[address];
  if (minute.count == 0 || now - minute.start >= kMinuteMs) minute = Minute{now, 0};
  if (minute.count >= kPushesPerAddressPerMinute) return PushVerdict::TooMany;
  ++minute.count;
  *name = file->fileName;
  return PushVerdict::Connecting;
}

void PushAnswer::pushForUs(const platform::Guid& pushId, const gnutella::PushRequest& request,
                           Socket, std::uint32_t linkPeer) {
  std::string name;
  verdict_ = decide(pushId, request, linkPeer, &name);
  if (verdict_ != PushVerdict::Connecting) return;
  answered_[answeredNext_] = pushId;
  answeredNext_ = (answeredNext_ + 1) % answered_.size();
  const Socket socket = loop_.tcpSocket();
  if (socket == platform::kInvalidSocket) {
    verdict_ = PushVerdict::NoSocket;
    return;
  }
  const platform::Endpoint peer{request.address, request.port};
  connecting_[socket] =
      Attempt{peer, givLine(request.fileIndex, identity_.clientId(), name), clock_()};
  loop_.select(socket, kAttemptMask, this);
  loop_.connect(socket, peer);
}

void PushAnswer::onSocketEvent(Socket socket, int event, int error) {
  const auto it = connecting_.find(socket);
  if (it == connecting_.end()) return;
  Attempt attempt = std::move(it->second);
  connecting_.erase(it);
  // A GIV as small as this goes out whole on a fresh connection, or the
  // connection is no good.
  if (event != platform::kEventConnect || error != 0 ||
      loop_.send(socket, attempt.giv.data(), attempt.giv.size()) !=
          static_cast<int>(attempt.giv.size())) {
    loop_.close(socket);
    return;
  }
  uploads_.adoptPushedSocket(socket, attempt.peer);
}

void PushAnswer::tick() {
  const std::uint32_t now = clock_();
  for (auto it = connecting_.begin(); it != connecting_.end();) {
    if (now - it->second.since < kPushConnectMs) {
      ++it;
      continue;
    }
    loop_.close(it->first);
    it = connecting_.erase(it);
  }
}

void PushAnswer::closeAll() {
  for (const auto& [socket, attempt] : connecting_) loop_.close(socket);
  connecting_.clear();
}

}  // namespace qv::http
