#include "net/framing.h"

#include <algorithm>

namespace qv::net {
namespace {

bool beginsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A whole first line "METHOD TARGET HTTP/...", the method in capitals: an
// HTTP request of a method the upload server does not serve, which it
// answers rather than leave the requester waiting for the handshake deadline.
bool isRequestLine(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  const std::string_view line = text.substr(0, end);
  std::size_t at = 0;
  while (at < line.size() && line[at] >= 'A' && line[at] <= 'Z') ++at;
  if (at == 0 || at >= line.size() || line[at] != ' ') return false;
  const std::size_t target = at + 1;
  const std::size_t blank = line.find(' ', target);
  return blank != std::string_view::npos && blank > target &&
         line.substr(blank + 1).starts_with("HTTP/");
}

// The handshake lines are matched on the held text only up to its first zero
// byte, as a line-oriented peer would read it.
LinkInput classifyHandshake(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.find(kConnectLine) != std::string_view::npos) return LinkInput::Connect;
  // A connect line of a later version, once its first line is whole.
  if (beginsWith(text, kConnectPrefix) && text.find('\n') != std::string_view::npos) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first != kConnectLine.substr(0, kConnectLine.find('\n'))) return LinkInput::Connect06;
  }
  if (text.find(kOkLine) != std::string_view::npos) return LinkInput::Ok;
  if (beginsWith(text, "GET") || beginsWith(text, "HEAD")) return LinkInput::Get;
  if (beginsWith(text, "GIV")) return LinkInput::Giv;
  if (isRequestLine(text)) return LinkInput::Get;
  return LinkInput::Nothing;
}

void release(std::vector<std::uint8_t>& bytes) { std::vector<std::uint8_t>().swap(bytes); }

LinkReadResult readHandshake(HeldInput& held, const std::uint8_t* bytes, std::size_t n) {
  std::vector<std::uint8_t>& text = held.bytes;
  text.insert(text.end(), bytes, bytes + n);
  LinkReadResult result{
      classifyHandshake({reinterpret_cast<const char*>(text.data()), text.size()}), 0, 0};
  switch (result.input) {
    case LinkInput::Get:
    case LinkInput::Giv:
      text.push_back(0);  // the request text is handed on as a C string
      break;
    case LinkInput::Connect06:
      break;  // the block so far, kept for the link layer to read on
    case LinkInput::Nothing:
      if (text.size() > kHandshakeLimit) {
        result.input = LinkInput::Overlong;
        release(text);
      }
      break;
    default:
      release(text);  // what came with a handshake line is not kept
      break;
  }
  return result;
}

void discard(HeldInput& held, LinkReadResult& result) {
  release(held.bytes);
  held.partialReads = 0;
  result.routingErrors = 1;
}

// Whole descriptors lying in bytes[at, n), handed on in place. Stops at the
// first that is not whole (or is longer than can be held); returns where.
std::size_t frameInPlace(const std::uint8_t* bytes, std::size_t at, std::size_t n,
                         std::size_t holdLimit, const DescriptorSink& sink,
                         LinkReadResult& result) {
  while (n - at >= kDescriptorHeaderSize) {
    const std::size_t whole = kDescriptorHeaderSize + framedPayloadLength(bytes + at);
    if (n - at < whole || whole > holdLimit) break;
    if (sink) sink(bytes + at, whole);
    ++result.dispatched;
    at += whole;
  }
  return at;
}

// Held descriptors are released once whole when they needed more than this,
// so a link that once carried a large one does not keep its memory.
constexpr std::size_t kKeptCapacity = 1024;

}  // namespace

LinkReadResult readLink(HeldInput& held, std::size_t holdLimit, bool handshaken,
                        const std::uint8_t* bytes, std::size_t n, const DescriptorSink& sink) {
  // Once handshaken, every byte belongs to the descriptor stream: a payload
  // that happens to contain a handshake line must not be answered.
  if (!handshaken) return readHandshake(held, bytes, n);

  LinkReadResult result{LinkInput::Descriptors, 0, 0};
  std::vector<std::uint8_t>& kept = held.bytes;
  if (held.partialReads > kPartialReadLimit || kept.size() > holdLimit) {
    discard(held, result);
    return result;
  }

  std::size_t at = 0;
  while (at < n) {
    if (kept.empty()) {
      at = frameInPlace(bytes, at, n, holdLimit, sink, result);
      if (at == n) break;
    }
    // The start of a descriptor that is not whole in this read: first its
    // header, then the payload the header announces.
    if (kept.size() >= holdLimit) {
      discard(held, result);  // a byte waits that can never be held
      return result;
    }
    const std::size_t target = kept.size() < kDescriptorHeaderSize
                                   ? kDescriptorHeaderSize
                                   : kDescriptorHeaderSize + framedPayloadLength(kept.data());
    const std::size_t take = std::min({n - at, target - kept.size(), holdLimit - kept.size()});
    if (kept.size() >= kDescriptorHeaderSize) kept.reserve(std::min(target, holdLimit));
    kept.insert(kept.end(), bytes + at, bytes + at + take);
    at += take;
    if (kept.size() >= kDescriptorHeaderSize &&
        kept.size() == kDescriptorHeaderSize + framedPayloadLength(kept.data())) {
      if (sink) sink(kept.data(), kept.size());
      ++result.dispatched;
      if (kept.capacity() > kKeptCapacity) {
        release(kept);
      } else {
        kept.clear();
      }
    }
  }

  // The count measures reads in a row that completed nothing. (Resetting it
  // only on a read that ends exactly between descriptors would let a busy,
  // healthy link reach the limit over its life and be cut mid-stream.)
  held.partialReads = result.dispatched == 0 ? held.partialReads + 1 : 0;
  return result;
}

}  // namespace qv::net
