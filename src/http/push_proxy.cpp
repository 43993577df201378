/*
 * Asks push proxies, one at a time, to forward a push to a firewalled servent, and reports through
 * a callback whether any proxy accepted. ask() builds the request text once and dials the first
 * proxy that yields a socket. Event-loop callbacks then drive each ask through connect, flush
 * (send) and receive, and tick() gives up proxies that stay silent. failed() moves on to the next
 * proxy with dialNext(), and finish() ends the ask. Every running ask sits in asks_ under its key
 * and is found from a socket by keyOf(). The callback runs only after the entry has been erased.
 */
#include "http/push_proxy.h"

#include <utility>

#include "http/download_request.h"
#include "platform/base32.h"

namespace qv::http {

using platform::kInvalidSocket;
using platform::Socket;

namespace {

// Every event kind onSocketEvent handles; the connect event carries the result of the non-blocking
// connect.
constexpr int kProxyMask =
    platform::kEventRead | platform::kEventWrite | platform::kEventConnect | platform::kEventClose;

}  // namespace

// Example result: "GET /gnutella/push-proxy?ServerId=<26 chars>&file=7 HTTP/1.1\r\nX-Node:
// <address>:6346\r\n\r\n".
std::string pushProxyRequest(const platform::Guid& servent, std::uint32_t fileIndex,
                             const platform::Endpoint& self) {
  // 16 bytes are 26 base32 characters, no padding.
  return "GET /gnutella/push-proxy?ServerId=" +
         platform::base32Encode(servent.data(), servent.size()) +
         "&file=" + std::to_string(fileIndex) +
         " HTTP/1.1\r\nX-Node: " + platform::formatAddress(self.address) + ":" +
         std::to_string(self.port) + "\r\n\r\n";
}

PushProxyClient::PushProxyClient(platform::EventLoop& loop, std::function<std::uint32_t()> clock)
    : loop_(loop), clock_(std::move(clock)) {}

PushProxyClient::~PushProxyClient() {
  // Sockets are closed without calling any Done, so no callback reaches a half-destroyed client.
  for (const auto& [key, a] : asks_) {
    if (a.socket != kInvalidSocket) loop_.close(a.socket);
  }
  // Detaching stops the loop from delivering events for closed sockets to this object.
  loop_.detach(this);
}

bool PushProxyClient::ask(std::int64_t key, const std::vector<platform::Endpoint>& proxies,
                          const platform::Guid& servent, std::uint32_t fileIndex,
                          const platform::Endpoint& self, Done done) {
  // Cancelling first means a repeated key never leaves two sockets reporting under one key.
  cancel(key);
  if (!done) return false;
  Ask a;
  a.proxies = proxies;
  a.request = pushProxyRequest(servent, fileIndex, self);
  a.done = std::move(done);
  // Dialling happens on the local Ask before it is stored. When it fails, no socket is open and no
  // entry is added. Events for the new socket can only arrive later, from the loop, once the entry
  // exists.
  if (!dialNext(a)) return false;
  asks_.emplace(key, std::move(a));
  return true;
}

bool PushProxyClient::dialNext(Ask& a) {
  while (a.next < a.proxies.size()) {
    // next is advanced before the dial, so a proxy that fails is never dialled again for this ask.
    const platform::Endpoint proxy = a.proxies[a.next++];
    const Socket s = loop_.tcpSocket();
    // A proxy for which no socket could be made is skipped at once rather than ending the ask.
    if (s == kInvalidSocket) continue;
    a.socket = s;
    // Resetting since, sent and answer gives each proxy its own time limit and a fresh request and
    // answer.
    a.since = clock_();
    a.sent = 0;
    a.answer.clear();
    loop_.select(s, kProxyMask, this);
    loop_.connect(s, proxy);
    return true;
  }
  a.socket = kInvalidSocket;
  return false;
}

void PushProxyClient::cancel(std::int64_t key) {
  const auto it = asks_.find(key);
  if (it == asks_.end()) return;
  if (it->second.socket != kInvalidSocket) loop_.close(it->second.socket);
  asks_.erase(it);
}

void PushProxyClient::tick() {
  const std::uint32_t t = clock_();
  std::vector<std::int64_t> silent;
  for (const auto& [key, a] : asks_) {
    // The unsigned subtraction stays correct across a wrap of the 32-bit tick count. Keys are
    // collected first because failed() may erase entries while asks_ is being walked.
    if (t - a.since >= kPushProxyTryMs) silent.push_back(key);
  }
  for (const std::int64_t key : silent) failed(key);
}

void PushProxyClient::failed(std::int64_t key) {
  const auto it = asks_.find(key);
  if (it == asks_.end()) return;
  Ask& a = it->second;
  if (a.socket != kInvalidSocket) loop_.close(a.socket);
  // dialNext() reuses the same entry. The callback is called with false only when no proxy is left
  // to dial.
  if (!dialNext(a)) finish(key, false);
}

void PushProxyClient::finish(std::int64_t key, bool forwarded) {
  const auto it = asks_.find(key);
  if (it == asks_.end()) return;
  if (it->second.socket != kInvalidSocket) loop_.close(it->second.socket);
  // The callback is moved out before the erase, because erasing destroys the Ask that holds it.
  Done done = std::move(it->second.done);
  asks_.erase(it);
  // Last: the callback may ask again.
  done(forwarded);
}

std::int64_t PushProxyClient::keyOf(Socket socket) const {
  for (const auto& [key, a] : asks_) {
    if (a.socket == socket) return key;
  }
  // 0 is read by onSocketEvent as "no ask owns this socket".
  return 0;
}

void PushProxyClient::flush(Ask& a) {
  while (a.sent < a.request.size()) {
    const int n = loop_.send(a.socket, a.request.data() + a.sent, a.request.size() - a.sent);
    // The bytes already sent stay in a.sent, so the next write event resumes from that offset.
    if (n <= 0) return;  // a write event follows when the socket drains
    a.sent += static_cast<std::size_t>(n);
  }
}

void PushProxyClient::receive(std::int64_t key) {
  Ask& a = asks_.at(key);
  char buffer[2048];
  for (;;) {
    const int n = loop_.recv(a.socket, buffer, sizeof buffer);
    if (n <= 0) return;  // nothing more now, or the end: the close event tells
    a.answer.append(buffer, static_cast<std::size_t>(n));
    const ResponseHead head = readResponseHead(a.answer);
    // A status code of 0 means no complete status line yet, so reading goes on.
    if (head.statusCode != 0) {
      // The status line is all that counts; the rest of the answer is not waited for.
      if (head.statusCode == 202 || head.statusCode == 200) {
        // finish() and failed() may erase or re-dial this entry, so the reference a must not be
        // used after them; each branch returns at once.
        finish(key, true);
      } else {
        failed(key);
      }
      return;
    }
    // With no status line within 4096 bytes, the proxy is treated as failed.
    if (a.answer.size() > kPushProxyHeadLimit) {
      failed(key);
      return;
    }
  }
}

void PushProxyClient::onSocketEvent(Socket socket, int event, int error) {
  const std::int64_t key = keyOf(socket);
  if (key == 0) return;
  Ask& a = asks_.at(key);
  switch (event) {
    case platform::kEventConnect:
      if (error != 0) {
        failed(key);
        return;
      }
      // A successful connect starts the send. Any part that does not fit waits for write events.
      flush(a);
      return;
    case platform::kEventWrite:
      flush(a);
      return;
    case platform::kEventRead:
      receive(key);
      return;
    case platform::kEventClose:
      // Data that arrived with the close is read first. It may already have ended the ask or moved
      // it to another proxy's socket.
      receive(key);
      // failed() is called only when the closed socket is still the ask's current one, so a proxy
      // dialled inside receive() is not dropped.
      if (asks_.contains(key) && asks_.at(key).socket == socket) failed(key);
      return;
    default:
      return;
  }
}

}  // namespace qv::http
