// A web server stub on 127.0.0.1 for tests of the servent's HTTP client (a
// GWebCache stand-in): it reads each request's head, keeps it, answers
// every request with the same bytes and closes the connection. Runs on the
// test's event loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"

namespace qv::test {

class StubWebServer final : public platform::SocketReceiver {
 public:
  explicit StubWebServer(platform::EventLoop& loop);
  ~StubWebServer();
  StubWebServer(const StubWebServer&) = delete;
  StubWebServer& operator=(const StubWebServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" followed by `path`.
  std::string url(std::string_view path = "/gwc.php") const;

  // The bytes every later request gets, then the connection is closed. With
  // an empty answer the server stays silent and keeps the connection open.
  void answerWith(std::string response) { response_ = std::move(response); }
  // A "200 OK" answer carrying `body`.
  static std::string ok(std::string_view body);

  // The heads of the requests received, in order (up to the blank line).
  const std::vector<std::string>& requests() const { return requests_; }
  int requestCount() const { return static_cast<int>(requests_.size()); }

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  struct Connection {
    std::string in;
    std::string out;
    bool answered = false;  // the request's head has arrived
    bool closing = false;   // close once `out` is sent
  };
  void flush(platform::Socket socket, Connection& c);
  void drop(platform::Socket socket);

  platform::EventLoop& loop_;
  std::uint16_t port_ = 0;
  platform::Socket listener_ = platform::kInvalidSocket;
  std::string response_;
  std::vector<std::string> requests_;
  std::map<platform::Socket, Connection> connections_;
};

}  // namespace qv::test
