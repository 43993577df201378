// The listening socket on the Gnutella port: every connection it accepts
// goes to the link layer, which tells links from HTTP requests.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "net/link_layer.h"
#include "platform/event_loop.h"

namespace qv::net {

inline constexpr int kListenerMask = platform::kEventAccept;
// Connections the system completes for us before we accept them. A short
// queue makes a burst of peers (or browsers) wait for the second SYN, a
// second or more, while the loop is idle; the system caps this at its own
// limit.
inline constexpr int kListenBacklog = 1024;

class Listener final : public platform::SocketReceiver {
 public:
  Listener(platform::EventLoop& loop, LinkLayer& links) : loop_(loop), links_(links) {}
  ~Listener();  // closes the socket
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket on `port` (0: the system picks one), then
  // closes the one it replaces; the port it already listens on is kept as
  // it is. A port that cannot be listened on changes nothing: the old
  // socket, if any, goes on listening (never one on a port the system would
  // pick at random); false, with the reason in error().
  bool reopen(std::uint16_t port);
  // The errno of the last reopen that failed (EADDRINUSE: the port is taken).
  int error() const { return error_; }
  void close();

  // Told the peer of every connection accepted, before the link layer has it.
  void setOnAccepted(std::function<void(const platform::Endpoint&)> onAccepted) {
    onAccepted_ = std::move(onAccepted);
  }

  platform::Socket socket() const { return socket_; }
  // The port the listener is bound to; 0 without a listener.
  std::uint16_t port() const;

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  platform::EventLoop& loop_;
  LinkLayer& links_;
  platform::Socket socket_ = platform::kInvalidSocket;
  int error_ = 0;
  std::function<void(const platform::Endpoint&)> onAccepted_;
};

}  // namespace qv::net
