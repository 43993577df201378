#include "net/listener.h"

#include <cerrno>

namespace qv::net {

namespace {
constexpr int kAcceptsPerTurn = 64;
}  // namespace

Listener::~Listener() { close(); }

bool Listener::reopen(std::uint16_t port) {
  error_ = 0;
  // A second socket cannot listen on the port this one holds.
  if (socket_ != platform::kInvalidSocket && port != 0 && port == this->port()) return true;
  const platform::Socket s = loop_.tcpSocket();
  if (s == platform::kInvalidSocket) {
    error_ = errno;
    return false;
  }
  if (!loop_.bind(s, platform::Endpoint{0, port}) || !loop_.listen(s, kListenBacklog)) {
    error_ = errno;
    loop_.close(s);
    return false;
  }
  close();
  loop_.select(s, kListenerMask, this);
  socket_ = s;
  return true;
}

void Listener::close() {
  if (socket_ == platform::kInvalidSocket) return;
  loop_.close(socket_);
  socket_ = platform::kInvalidSocket;
}

std::uint16_t Listener::port() const {
  platform::Endpoint local;
  return loop_.localEndpoint(socket_, &local) ? local.port : 0;
}

void Listener::onSocketEvent(platform::Socket socket, int event, int) {
  if (event != platform::kEventAccept || socket != socket_) return;
  // A burst of connections is taken in one turn rather than one per turn,
  // bounded so that the other sockets still get theirs.
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    platform::Endpoint peer;
    const platform::Socket s = loop_.accept(socket_, &peer);
    if (s == platform::kInvalidSocket) return;
    if (onAccepted_) onAccepted_(peer);
    links_.adoptIncoming(s, peer);
    if (socket_ == platform::kInvalidSocket) return;  // closed meanwhile
  }
}

}  // namespace qv::net
