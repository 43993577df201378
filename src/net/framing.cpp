#include "net/framing.h"

#include <algorithm>
#include <cstring>

namespace qv::net {
namespace {

bool beginsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The handshake lines are matched on the held text only up to its first zero
// byte, as a line-oriented peer would read it.
LinkInput classifyHandshake(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.find(kConnectLine) != std::string_view::npos) return LinkInput::Connect;
  if (text.find(kOkLine) != std::string_view::npos) return LinkInput::Ok;
  if (beginsWith(text, "GET")) return LinkInput::Get;
  if (beginsWith(text, "GIV")) return LinkInput::Giv;
  return LinkInput::Nothing;
}

LinkReadResult readHandshake(std::uint8_t* buffer, std::size_t capacity, std::uint32_t fill,
                             const std::uint8_t* bytes, std::size_t n) {
  // Nothing read here is kept, but an HTTP request is handed on from the
  // buffer, so the read is placed behind the held bytes. A read that does
  // not fit is cut at the buffer's end rather than written past it.
  const std::size_t held = std::min<std::size_t>(fill, capacity);
  const std::size_t copied = std::min(n, capacity - held);
  if (copied > 0) std::memcpy(buffer + held, bytes, copied);
  const std::size_t length = held + copied;
  buffer[length] = 0;  // the buffer has room for capacity + 1 bytes
  const std::string_view text(reinterpret_cast<const char*>(buffer), length);
  return {classifyHandshake(text), 0, 0};
}

void discard(std::uint32_t& fill, std::uint32_t& partialReads, LinkReadResult& result) {
  fill = 0;
  partialReads = 0;
  result.routingErrors = 1;
}

// Hands on every whole descriptor held, in stream order, then moves what is
// left to the buffer start once. Returns the bytes left.
std::size_t frameHeld(std::uint8_t* buffer, std::size_t held, const DescriptorSink& sink,
                      LinkReadResult& result) {
  std::size_t at = 0;
  while (held - at >= kDescriptorHeaderSize) {
    const std::size_t whole = kDescriptorHeaderSize + framedPayloadLength(buffer + at);
    if (held - at < whole) break;
    if (sink) sink(buffer + at, whole);
    ++result.dispatched;
    at += whole;
  }
  const std::size_t left = held - at;
  if (at > 0 && left > 0) std::memmove(buffer, buffer + at, left);
  return left;
}

}  // namespace

LinkReadResult readLink(std::uint8_t* buffer, std::size_t capacity, std::uint32_t& fill,
                        std::uint32_t& partialReads, bool handshaken, const std::uint8_t* bytes,
                        std::size_t n, const DescriptorSink& sink) {
  // Once handshaken, every byte belongs to the descriptor stream: a payload
  // that happens to contain a handshake line must not be answered.
  if (!handshaken) return readHandshake(buffer, capacity, fill, bytes, n);

  LinkReadResult result{LinkInput::Descriptors, 0, 0};
  if (partialReads > kPartialReadLimit || fill > capacity) {
    discard(fill, partialReads, result);
    return result;
  }

  // A read may bring more than the space behind the held bytes: it is taken
  // in pieces that fit, each framed before the next is copied in, so a burst
  // loses nothing. Only when the buffer is full without a whole descriptor at
  // its start (one longer than the buffer) can the bytes never make sense:
  // then the held bytes and the rest of the read are dropped.
  std::size_t held = fill;
  std::size_t taken = 0;
  while (taken < n) {
    if (held == capacity) {
      discard(fill, partialReads, result);
      return result;
    }
    const std::size_t piece = std::min(n - taken, capacity - held);
    std::memcpy(buffer + held, bytes + taken, piece);
    taken += piece;
    held = frameHeld(buffer, held + piece, sink, result);
  }

  fill = static_cast<std::uint32_t>(held);
  // The count measures reads in a row that completed nothing. (Resetting it
  // only on a read that ends exactly between descriptors would let a busy,
  // healthy link reach the limit over its life and be cut mid-stream.)
  partialReads = result.dispatched == 0 ? partialReads + 1 : 0;
  return result;
}

}  // namespace qv::net
