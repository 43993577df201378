#include "support/scripted_peer.h"

#include <algorithm>

#include "platform/inet.h"
#include "support/servent_harness.h"

namespace qv::test {

namespace {

constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);
constexpr std::size_t kHeader = 23;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The address as four bytes a, b, c, d: with the first octet lowest this is
// the little-endian layout of the value.
void putAddress(std::string& out, std::uint32_t address) { put32(out, address); }

void putGuid(std::string& out, const platform::Guid& id) {
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
}

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint32_t get32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | byteAt(s, at + static_cast<std::size_t>(i));
  return v;
}

}  // namespace

std::string Descriptor::bytes() const {
  std::string out;
  putGuid(out, id);
  out.push_back(static_cast<char>(function));
  out.push_back(static_cast<char>(ttl));
  out.push_back(static_cast<char>(hops));
  put32(out, lengthField);
  out += payload;
  return out;
}

Descriptor makeDescriptor(std::uint8_t function, const platform::Guid& id, std::uint8_t ttl,
                          std::uint8_t hops, std::string payload) {
  Descriptor d;
  d.id = id;
  d.function = function;
  d.ttl = ttl;
  d.hops = hops;
  d.lengthField = static_cast<std::uint32_t>(payload.size());
  d.payload = std::move(payload);
  return d;
}

Descriptor makePing(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops) {
  return makeDescriptor(0x00, id, ttl, hops);
}

Descriptor makePong(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                    std::uint32_t address, std::uint16_t port, std::uint32_t files,
                    std::uint32_t kilobytes) {
  std::string p;
  put16(p, port);
  putAddress(p, address);
  put32(p, files);
  put32(p, kilobytes);
  return makeDescriptor(0x01, id, ttl, hops, std::move(p));
}

Descriptor makeQuery(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                     std::string_view text, std::uint16_t minSpeed, std::string_view extension) {
  std::string p;
  put16(p, minSpeed);
  p += text;
  p.push_back('\0');
  p += extension;
  return makeDescriptor(0x80, id, ttl, hops, std::move(p));
}

Descriptor makeQueryHit(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                        std::uint32_t address, std::uint16_t port, std::uint32_t speed,
                        const std::vector<HitResult>& results, const platform::Guid& serventId,
                        std::string_view trailer) {
  std::string p;
  p.push_back(static_cast<char>(results.size()));
  put16(p, port);
  putAddress(p, address);
  put32(p, speed);
  for (const HitResult& r : results) {
    put32(p, r.index);
    put32(p, r.size);
    p += r.name;
    p.push_back('\0');
    p += r.extension;
    p.push_back('\0');
  }
  p += trailer;
  putGuid(p, serventId);
  return makeDescriptor(0x81, id, ttl, hops, std::move(p));
}

Descriptor makePush(const platform::Guid& id, std::uint8_t ttl, std::uint8_t hops,
                    const platform::Guid& serventId, std::uint32_t fileIndex, std::uint32_t address,
                    std::uint16_t port) {
  std::string p;
  putGuid(p, serventId);
  put32(p, fileIndex);
  putAddress(p, address);
  put16(p, port);
  return makeDescriptor(0x40, id, ttl, hops, std::move(p));
}

platform::Guid testId(std::uint32_t n, std::uint8_t tag) {
  platform::Guid id;
  id.fill(tag);
  for (int i = 0; i < 4; ++i)
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

std::string pongHost(const Descriptor& pong) {
  if (pong.payload.size() < 14) return {};
  const std::uint16_t port =
      static_cast<std::uint16_t>(byteAt(pong.payload, 0) | byteAt(pong.payload, 1) << 8);
  return platform::formatEndpoint({get32(pong.payload, 2), port});
}

ScriptedPeer::ScriptedPeer(platform::EventLoop& loop) : loop_(loop) {}

ScriptedPeer::~ScriptedPeer() {
  close();
  if (listener_ != platform::kInvalidSocket) loop_.close(listener_);
  loop_.detach(this);
}

int ScriptedPeer::linkMask() const {
  int mask = platform::kEventWrite | platform::kEventConnect | platform::kEventClose;
  if (reading_) mask |= platform::kEventRead;
  return mask;
}

void ScriptedPeer::connectTo(std::uint16_t port) {
  socket_ = loop_.tcpSocket();
  loop_.select(socket_, linkMask(), this);
  loop_.connect(socket_, {kLoopback, port});
}

void ScriptedPeer::listen() { listener_ = listenOnLoopback(loop_, 4, this, &listenPort_); }

std::string ScriptedPeer::entry() const { return "127.0.0.1:" + std::to_string(listenPort_); }

void ScriptedPeer::send(std::string_view bytes) {
  out_.append(bytes);
  if (connected_) flush();
}

void ScriptedPeer::close() {
  if (socket_ == platform::kInvalidSocket) return;
  loop_.close(socket_);
  socket_ = platform::kInvalidSocket;
  connected_ = false;
}

void ScriptedPeer::pauseReading() {
  reading_ = false;
  if (socket_ != platform::kInvalidSocket) loop_.select(socket_, linkMask(), this);
}

void ScriptedPeer::resumeReading() {
  reading_ = true;
  if (socket_ != platform::kInvalidSocket) loop_.select(socket_, linkMask(), this);
}

void ScriptedPeer::flush() {
  while (outHead_ < out_.size()) {
    const int n = loop_.send(socket_, out_.data() + outHead_, out_.size() - outHead_);
    if (n <= 0) return;  // a write event follows once the socket drains
    outHead_ += static_cast<std::size_t>(n);
  }
  out_.clear();
  outHead_ = 0;
}

void ScriptedPeer::readAll() {
  char chunk[65536];
  for (;;) {
    const int n = loop_.recv(socket_, chunk, sizeof chunk);
    if (n <= 0) break;  // nothing more now, or the end (reported as a close event)
    in_.append(chunk, static_cast<std::size_t>(n));
  }
  frame();
}

std::string_view ScriptedPeer::handshakeLine() const {
  const std::string_view got = in_;
  for (std::string_view line : {kOkLine, kConnectLine}) {
    if (got.substr(0, line.size()) == line) return line;
  }
  // A 0.6 greeting, which a 0.4 peer answers with its OK line, or a 0.6
  // servent's acceptance of ours, after which its descriptors come: the
  // block up to its empty line.
  if (got.starts_with("GNUTELLA CONNECT/0.6\r\n") || got.starts_with("GNUTELLA/0.6 200")) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string_view::npos) return got.substr(0, end + 4);
  }
  return {};
}

void ScriptedPeer::frame() {
  if (frameAt_ == 0) frameAt_ = handshakeLine().size();
  if (frameAt_ == 0) return;
  const std::string_view got = in_;
  while (got.size() - frameAt_ >= kHeader) {
    // The framing unit is the low 16 bits of the length field.
    const std::size_t length =
        byteAt(got, frameAt_ + 19) | static_cast<std::size_t>(byteAt(got, frameAt_ + 20)) << 8;
    if (got.size() - frameAt_ < kHeader + length) return;
    Descriptor d;
    std::copy_n(got.begin() + static_cast<std::ptrdiff_t>(frameAt_), 16, d.id.begin());
    d.function = byteAt(got, frameAt_ + 16);
    d.ttl = byteAt(got, frameAt_ + 17);
    d.hops = byteAt(got, frameAt_ + 18);
    d.lengthField = get32(got, frameAt_ + 19);
    d.payload = std::string(got.substr(frameAt_ + kHeader, length));
    frames_.push_back(std::move(d));
    frameAt_ += kHeader + length;
  }
}

std::size_t ScriptedPeer::unframedBytes() const {
  return frameAt_ == 0 ? in_.size() : in_.size() - frameAt_;
}

std::vector<Descriptor> ScriptedPeer::descriptorsOf(std::uint8_t function) const {
  std::vector<Descriptor> out;
  for (const Descriptor& d : frames_) {
    if (d.function == function) out.push_back(d);
  }
  return out;
}

void ScriptedPeer::onSocketEvent(platform::Socket socket, int event, int error) {
  if (socket == listener_) {
    if (event != platform::kEventAccept) return;
    const platform::Socket s = loop_.accept(listener_, nullptr);
    if (s == platform::kInvalidSocket) return;
    if (socket_ != platform::kInvalidSocket) {
      loop_.close(s);  // one link per peer
      return;
    }
    socket_ = s;
    connected_ = true;
    loop_.select(socket_, linkMask(), this);
    flush();
    return;
  }
  if (socket != socket_) return;
  switch (event) {
    case platform::kEventConnect:
      connectError_ = error;
      if (error != 0) {
        closed_ = true;
        return;
      }
      connected_ = true;
      flush();
      return;
    case platform::kEventWrite:
      flush();
      return;
    case platform::kEventRead:
      if (reading_) readAll();
      return;
    case platform::kEventClose:
      closed_ = true;
      connected_ = false;
      return;
    default:
      return;
  }
}

}  // namespace qv::test
