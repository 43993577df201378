#include "support/stub_web_server.h"

#include "support/servent_harness.h"

namespace qv::test {

namespace {
constexpr int kMask = platform::kEventRead | platform::kEventWrite | platform::kEventClose;
}

StubWebServer::StubWebServer(platform::EventLoop& loop) : loop_(loop) {
  listener_ = listenOnLoopback(loop_, 16, this, &port_);
}

StubWebServer::~StubWebServer() {
  for (const auto& [socket, connection] : connections_) loop_.close(socket);
  loop_.close(listener_);
  loop_.detach(this);
}

std::string StubWebServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string StubWebServer::ok(std::string_view body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(body);
}

void StubWebServer::onSocketEvent(platform::Socket socket, int event, int) {
  if (event == platform::kEventAccept) {
    const platform::Socket s = loop_.accept(listener_, nullptr);
    if (s == platform::kInvalidSocket) return;
    connections_[s] = {};
    loop_.select(s, kMask, this);
    return;
  }
  const auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  if (event == platform::kEventClose) {
    drop(socket);
    return;
  }
  if (event == platform::kEventWrite) {
    flush(socket, c);
    return;
  }
  char buffer[4096];
  int n;
  while ((n = loop_.recv(socket, buffer, sizeof buffer)) > 0) {
    c.in.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = c.in.find("\r\n\r\n");
  if (c.answered || end == std::string::npos) return;
  c.answered = true;
  requests_.push_back(c.in.substr(0, end + 2));
  if (response_.empty()) return;  // silent
  c.out = response_;
  c.closing = true;
  flush(socket, c);
}

void StubWebServer::flush(platform::Socket socket, Connection& c) {
  while (!c.out.empty()) {
    const int n = loop_.send(socket, c.out.data(), c.out.size());
    if (n <= 0) return;  // the write event comes back for the rest
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  if (c.closing) drop(socket);
}

void StubWebServer::drop(platform::Socket socket) {
  loop_.close(socket);
  connections_.erase(socket);
}

}  // namespace qv::test
