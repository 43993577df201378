// The link reader on arbitrary reads, as large as the buffer and beyond:
// nothing is written past the buffer, every descriptor handed on lies inside
// it and is whole, and the framed stream matches a plain model
// of held bytes and partial reads. Links switch between handshaken and not as
// the input says.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "gnutella/descriptor.h"
#include "net/framing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t framedLength(const Bytes& held) {
  return qv::gnutella::framedPayloadLength(held.data());
}

// What a handshaken read should do, stated on the whole stream rather than
// piece by piece: every descriptor that fits the buffer comes out in order,
// and whatever cannot fit (more than a buffer's worth without a whole
// descriptor at its start) is dropped with one routing error.
struct Model {
  Bytes held;
  std::uint32_t partialReads = 0;

  int read(const Bytes& bytes, std::size_t capacity, std::vector<Bytes>& out, int& errors) {
    errors = 0;
    if (partialReads > qv::net::kPartialReadLimit) {
      held.clear();
      partialReads = 0;
      errors = 1;
      return 0;
    }
    held.insert(held.end(), bytes.begin(), bytes.end());
    int whole = 0;
    while (held.size() >= qv::gnutella::kHeaderSize) {
      const std::size_t length = qv::gnutella::kHeaderSize + framedLength(held);
      if (length > capacity || held.size() < length) break;
      out.emplace_back(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(length));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(length));
      ++whole;
    }
    if (held.size() > capacity) {
      held.clear();
      partialReads = 0;
      errors = 1;
    } else {
      partialReads = whole == 0 ? partialReads + 1 : 0;
    }
    return whole;
  }
};

qv::net::LinkInput expectedHandshake(std::string_view text) {
  using qv::net::LinkInput;
  text = text.substr(0, text.find('\0'));
  if (text.find(qv::net::kConnectLine) != std::string_view::npos) return LinkInput::Connect;
  if (text.find(qv::net::kOkLine) != std::string_view::npos) return LinkInput::Ok;
  if (text.starts_with("GET")) return LinkInput::Get;
  if (text.starts_with("GIV")) return LinkInput::Giv;
  return LinkInput::Nothing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The real buffer, or a small one that reads overflow easily.
  const std::size_t capacity =
      input.ConsumeBool() ? 65535 : input.ConsumeIntegralInRange<std::size_t>(0, 160);
  // Exactly capacity + 1 bytes on the heap, so any stray write is caught.
  Bytes buffer(capacity + 1);
  std::uint32_t fill = 0;
  std::uint32_t partialReads = 0;
  bool handshaken = input.ConsumeBool();
  Model model;

  while (input.remaining_bytes() > 0) {
    if (input.ConsumeIntegralInRange<int>(0, 15) == 0) handshaken = !handshaken;
    const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 4 * capacity + 8);
    Bytes read = input.ConsumeBytes<std::uint8_t>(n);
    // Plant the texts the reader looks for, which blind mutation rarely builds.
    const std::string_view planted[] = {qv::net::kConnectLine, qv::net::kOkLine, "GET", "GIV"};
    const int plant = input.ConsumeIntegralInRange<int>(0, 7);
    if (plant < 4) {
      const std::size_t at =
          plant < 2 ? input.ConsumeIntegralInRange<std::size_t>(0, read.size()) : 0;
      read.insert(read.begin() + static_cast<std::ptrdiff_t>(at), planted[plant].begin(),
                  planted[plant].end());
    }

    std::vector<Bytes> dispatched;
    const auto sink = [&](const std::uint8_t* d, std::size_t length) {
      check(d >= buffer.data() && d + length <= buffer.data() + capacity);
      check(length >= qv::gnutella::kHeaderSize && length <= capacity);
      check(length == qv::gnutella::kHeaderSize + qv::gnutella::framedPayloadLength(d));
      dispatched.emplace_back(d, d + length);
    };

    const std::uint32_t fillBefore = fill;
    const std::uint32_t partialBefore = partialReads;

    const qv::net::LinkReadResult result = qv::net::readLink(
        buffer.data(), capacity, fill, partialReads, handshaken, read.data(), read.size(), sink);
    check(fill <= capacity);
    check(result.dispatched == static_cast<int>(dispatched.size()));

    if (!handshaken) {
      check(fill == fillBefore && partialReads == partialBefore);
      check(std::equal(model.held.begin(), model.held.end(), buffer.begin()));
      check(dispatched.empty() && result.routingErrors == 0);
      const std::size_t length = std::min(fillBefore + read.size(), capacity);
      check(buffer[length] == 0);
      const std::string_view text(reinterpret_cast<const char*>(buffer.data()), length);
      check(result.input == expectedHandshake(text));
      continue;
    }

    std::vector<Bytes> expected;
    int errors = 0;
    const int whole = model.read(read, capacity, expected, errors);
    check(result.input == qv::net::LinkInput::Descriptors);
    check(result.dispatched == whole && result.routingErrors == errors);
    check(dispatched == expected);
    check(fill == model.held.size() && partialReads == model.partialReads);
    check(std::equal(model.held.begin(), model.held.end(), buffer.begin()));
  }
  return 0;
}
