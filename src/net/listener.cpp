#include "net/listener.h"

namespace qv::net {

Listener::~Listener() { close(); }

void Listener::reopen(std::uint16_t port) {
  close();
  const platform::Socket s = loop_.tcpSocket();
  if (s == platform::kInvalidSocket) return;
  if (!loop_.bind(s, platform::Endpoint{0, port}) || !loop_.listen(s, kListenBacklog)) {
    loop_.close(s);
    return;
  }
  loop_.select(s, kListenerMask, this);
  socket_ = s;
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
  platform::Endpoint peer;
  const platform::Socket s = loop_.accept(socket_, &peer);
  if (s != platform::kInvalidSocket) links_.adoptIncoming(s, peer);
}

}  // namespace qv::net
