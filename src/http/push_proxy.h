// Asking a firewalled servent's push proxies to pass our push on: for each
// proxy in turn a connection and "GET /gnutella/push-proxy?ServerId=..."
// naming the servent (its id in base32) and the file, with our address in
// X-Node. A 202 (or 200) answer means the proxy forwarded the push to its
// leaf, which then connects to us with a GIV; any other answer, a refused
// connection, a close or kPushProxyTryMs of silence moves on to the next
// proxy. Each request is a non-blocking socket on the event loop; several
// downloads may ask at once, each under its own key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/guid.h"
#include "platform/inet.h"

namespace qv::http {

// A proxy that has not answered this long after we started dialling it is
// given up.
inline constexpr std::uint32_t kPushProxyTryMs = 5000;
// An answer's head longer than this is no answer.
inline constexpr std::size_t kPushProxyHeadLimit = 4096;

// The request that asks a push proxy to push file `fileIndex` of `servent`
// to `self`.
std::string pushProxyRequest(const platform::Guid& servent, std::uint32_t fileIndex,
                             const platform::Endpoint& self);

class PushProxyClient final : public platform::SocketReceiver {
 public:
  // Told once per ask: whether a proxy forwarded the push.
  using Done = std::function<void(bool forwarded)>;

  // `clock` gives the millisecond tick count the time limit is measured with.
  PushProxyClient(platform::EventLoop& loop, std::function<std::uint32_t()> clock);
  ~PushProxyClient();  // running asks end without their callbacks
  PushProxyClient(const PushProxyClient&) = delete;
  PushProxyClient& operator=(const PushProxyClient&) = delete;

  // Asks `proxies` in order, under `key` (an ask already under it is
  // cancelled first). False, and nothing started, when no proxy could even
  // be dialled; else `done` follows once, on the loop, never from inside
  // ask().
  bool ask(std::int64_t key, const std::vector<platform::Endpoint>& proxies,
           const platform::Guid& servent, std::uint32_t fileIndex, const platform::Endpoint& self,
           Done done);
  // Ends the ask under `key` without its callback.
  void cancel(std::int64_t key);
  bool asking(std::int64_t key) const { return asks_.contains(key); }
  bool asking() const { return !asks_.empty(); }
  // Gives up proxies silent for kPushProxyTryMs; called regularly.
  void tick();

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  struct Ask {
    std::vector<platform::Endpoint> proxies;
    std::size_t next = 0;  // the proxy to dial after the current one
    std::string request;
    Done done;
    platform::Socket socket = platform::kInvalidSocket;
    std::uint32_t since = 0;  // the current proxy was dialled
    std::size_t sent = 0;
    std::string answer;
  };

  // Dials the next proxy of `a`; false when none is left that can be dialled.
  bool dialNext(Ask& a);
  // The current proxy of ask `key` failed: the next one, or the end.
  void failed(std::int64_t key);
  void finish(std::int64_t key, bool forwarded);
  void flush(Ask& a);
  void receive(std::int64_t key);
  std::int64_t keyOf(platform::Socket socket) const;

  platform::EventLoop& loop_;
  std::function<std::uint32_t()> clock_;
  std::map<std::int64_t, Ask> asks_;
};

}  // namespace qv::http
