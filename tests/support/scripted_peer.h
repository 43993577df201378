// A Gnutella peer driven by a test, on the same event loop as the servents
// under test and only on 127.0.0.1. It either connects to a servent's port or
// listens for one servent to connect to it; it sends whatever bytes the test
// gives it (handshake lines, whole descriptors, cut descriptors, noise) and
// keeps every byte it receives, framing what follows the handshake line into
// descriptors.
//
// Descriptors are built and read here byte by byte, independently of the
// engine's own encoder, so that a fault in the engine's header code cannot
// hide behind the same fault in the test's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/guid.h"

namespace qv::test {

inline constexpr std::string_view kConnectLine = "GNUTELLA CONNECT/0.4\n\n";
inline constexpr std::string_view kOkLine = "GNUTELLA OK\n";

// One descriptor as it goes on the wire.
struct Descriptor {
  platform::Guid id{};
  std::uint8_t function = 0;
  std::uint8_t ttl = 0;
  std::uint8_t hops = 0;
  std::uint32_t lengthField = 0;  // the header's 32-bit payload length
  std::string payload;

  // The 23-byte header (lengthField as stored) followed by the payload.
  std::string bytes() const;
};

// A descriptor whose length field is the payload's size.
Descriptor makeDescriptor(std::uint8_t function, const platform::Guid& id, std::uint8_t ttl,
                          std::uint8_t hops, std::string payload = {});
Descriptor makePing(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops = 0);
// `address` in the platform convention (first octet lowest), see platform/inet.h.
Descriptor makePong(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                    std::uint32_t address, std::uint16_t port, std::uint32_t files = 0,
                    std::uint32_t kilobytes = 0);
// `extension`, when given, follows the text's zero byte (a HUGE/GGEP block).
Descriptor makeQuery(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                     std::string_view text, std::uint16_t minSpeed = 0,
                     std::string_view extension = {});
// The `minSpeed` argument of makeQuery that puts `flags` (bit 15 added) on
// the wire most significant byte first, as a flagged query has them.
inline std::uint16_t queryFlags(std::uint16_t flags) {
  flags |= 0x8000;
  return static_cast<std::uint16_t>(flags >> 8 | (flags & 0xFF) << 8);
}
struct HitResult {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::string name;
  std::string extension{};  // between the name's zero byte and the result's last
};
// `trailer` goes between the results and the servent id: the classic lone
// zero byte unless given.
Descriptor makeQueryHit(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                        std::uint32_t address, std::uint16_t port, std::uint32_t speed,
                        const std::vector<HitResult>& results, const platform::Guid& serventId,
                        std::string_view trailer = std::string_view("", 1));
Descriptor makePush(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                    const platform::Guid& serventId, std::uint32_t fileIndex, std::uint32_t address,
                    std::uint16_t port);

// A distinct, recognisable id for test descriptors: `n` in its first four
// bytes, `tag` in all the others.
platform::Guid testId(std::uint32_t n, std::uint8_t tag = 0xA5);

// A pong's advertised host as "a.b.c.d:port"; empty when the payload is
// shorter than a pong's.
std::string pongHost(const Descriptor& pong);

class ScriptedPeer final : public platform::SocketReceiver {
 public:
  explicit ScriptedPeer(platform::EventLoop& loop);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Connects to 127.0.0.1:port.
  void connectTo(std::uint16_t port);
  // Listens on 127.0.0.1 (a port the system picks) and takes the first
  // connection that arrives; later ones are closed at once.
  void listen();
  std::uint16_t listeningPort() const { return listenPort_; }
  // "127.0.0.1:port" of the listening socket, as a host list entry.
  std::string entry() const;

  bool connected() const { return connected_; }
  // The servent closed (or reset) the connection.
  bool closed() const { return closed_; }
  int connectError() const { return connectError_; }
  platform::Socket socket() const { return socket_; }

  // Queues bytes; they go out in order as fast as the socket takes them.
  void send(std::string_view bytes);
  void send(const Descriptor& descriptor) { send(descriptor.bytes()); }
  void sendConnect() { send(kConnectLine); }
  void sendOk() { send(kOkLine); }
  // Bytes queued here that the socket has not taken yet.
  std::size_t unsent() const { return out_.size() - outHead_; }
  // Closes the connection from this side.
  void close();

  // Slow reader: stop reading, so that what the servent sends piles up in
  // the socket buffers and then in the servent; resume reads everything.
  void pauseReading();
  void resumeReading();
  bool reading() const { return reading_; }

  // Every byte received, in order.
  const std::string& received() const { return in_; }
  std::size_t receivedSize() const { return in_.size(); }
  // The handshake line that opens the received stream ("GNUTELLA OK\n",
  // "GNUTELLA CONNECT/0.4\n\n", or a 0.6 connect block or 200 answer
  // through its empty line) once it has arrived whole, else empty.
  std::string_view handshakeLine() const;
  // The descriptors framed from the bytes after the handshake line, in
  // order; only whole ones.
  const std::vector<Descriptor>& descriptors() const { return frames_; }
  // Bytes after the last whole descriptor (a descriptor still arriving).
  std::size_t unframedBytes() const;
  // The descriptors received with the given function.
  std::vector<Descriptor> descriptorsOf(std::uint8_t function) const;
  // Forgets what was received so far (the framing keeps its place).
  void clearDescriptors() { frames_.clear(); }

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  int linkMask() const;
  void flush();
  void readAll();
  void frame();

  platform::EventLoop& loop_;
  platform::Socket socket_ = platform::kInvalidSocket;
  platform::Socket listener_ = platform::kInvalidSocket;
  std::uint16_t listenPort_ = 0;
  bool connected_ = false;
  bool closed_ = false;
  int connectError_ = 0;
  bool reading_ = true;
  std::string out_;
  std::size_t outHead_ = 0;
  std::string in_;
  std::size_t frameAt_ = 0;  // where the next descriptor starts in in_; 0 = handshake not seen
  std::vector<Descriptor> frames_;
};

}  // namespace qv::test
