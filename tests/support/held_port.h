// Ports held for a test's duration, never picked and released.
#pragma once

#include <cstdint>
#include <string>

namespace qv::test {

// A port held by a socket that is bound (to 127.0.0.1, or for kServentListens
// to every address) and never listens, for
// as long as the object lives: a connection to it is refused, and nobody else
// gets it meanwhile (the system hands it neither to a bind on port 0 nor to
// an outgoing connection, and binding its number fails). A port that is
// picked, released and bound again later could be taken in between.
//
// kServentListens: the socket is bound with SO_REUSEADDR to every address,
// as the servent binds its listener (it never listens, so nothing reaches it
// from anywhere), so that a servent (or the program) told this port can
// listen on it while it is held, and nobody who was not told its number.
// kRefused: no one can listen on it.
class HeldPort {
 public:
  enum Use { kRefused, kServentListens };
  explicit HeldPort(Use use = kRefused);
  ~HeldPort();
  HeldPort(HeldPort&& other) noexcept;
  HeldPort& operator=(HeldPort&&) = delete;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }
  std::string entry() const { return "127.0.0.1:" + text(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::test
