// The link reader on arbitrary reads, as large as the hold limit and beyond:
// every descriptor handed on is whole, nothing held exceeds the limit, the
// framed stream matches a plain model of held bytes and partial reads, and
// the handshake text gathered over reads is classified as the model says.
// Links switch between handshaken and not (starting afresh) as the input says.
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
  // Another version's connect line, once its first line is whole.
  const std::size_t eol = text.find('\n');
  if (text.starts_with(qv::net::kConnectPrefix) && eol != std::string_view::npos) {
    std::string_view first = text.substr(0, eol);
    if (first.ends_with('\r')) first.remove_suffix(1);
    if (first != "GNUTELLA CONNECT/0.4") return LinkInput::Connect06;
  }
  if (text.find(qv::net::kOkLine) != std::string_view::npos) return LinkInput::Ok;
  if (text.starts_with("GET") || text.starts_with("HEAD")) return LinkInput::Get;
  if (text.starts_with("GIV")) return LinkInput::Giv;
  // A whole first line "METHOD TARGET HTTP/...", the method in capitals.
  if (eol != std::string_view::npos) {
    const std::string_view line = text.substr(0, eol);
    const std::size_t method = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (method != 0 && method != std::string_view::npos && line[method] == ' ') {
      const std::size_t blank = line.find(' ', method + 1);
      if (blank != std::string_view::npos && blank > method + 1 &&
          line.substr(blank + 1).starts_with("HTTP/")) {
        return LinkInput::Get;
      }
    }
  }
  return LinkInput::Nothing;
}

std::string_view textOf(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The real limit, or a small one that reads overflow easily.
  const std::size_t capacity =
      input.ConsumeBool() ? 65535 : input.ConsumeIntegralInRange<std::size_t>(0, 160);
  qv::net::HeldInput held;
  bool handshaken = input.ConsumeBool();
  Model model;
  Bytes text;  // the handshake text the model has gathered

  while (input.remaining_bytes() > 0) {
    if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
      handshaken = !handshaken;
      held = {};
      model = {};
      text.clear();
    }
    const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 4 * capacity + 8);
    Bytes read = input.ConsumeBytes<std::uint8_t>(n);
    // Plant the texts the reader looks for, which blind mutation rarely builds.
    const std::string_view planted[] = {qv::net::kConnectLine, qv::net::kOkLine,
                                        "GNUTELLA CONNECT/0.6\r\n", "GET", "GIV"};
    const int plant = input.ConsumeIntegralInRange<int>(0, 9);
    if (plant < 5) {
      const std::size_t at =
          plant < 2 ? input.ConsumeIntegralInRange<std::size_t>(0, read.size()) : 0;
      read.insert(read.begin() + static_cast<std::ptrdiff_t>(at), planted[plant].begin(),
                  planted[plant].end());
    }

    std::vector<Bytes> dispatched;
    const auto sink = [&](const std::uint8_t* d, std::size_t length) {
      check(length >= qv::gnutella::kHeaderSize && length <= capacity);
      check(length == qv::gnutella::kHeaderSize + qv::gnutella::framedPayloadLength(d));
      dispatched.emplace_back(d, d + length);
    };

    const qv::net::LinkReadResult result =
        qv::net::readLink(held, capacity, handshaken, read.data(), read.size(), sink);
    check(result.dispatched == static_cast<int>(dispatched.size()));

    if (!handshaken) {
      check(dispatched.empty() && result.routingErrors == 0);
      text.insert(text.end(), read.begin(), read.end());
      qv::net::LinkInput expected = expectedHandshake(textOf(text));
      if (expected == qv::net::LinkInput::Nothing && text.size() > qv::net::kHandshakeLimit) {
        expected = qv::net::LinkInput::Overlong;
      }
      check(result.input == expected);
      if (expected == qv::net::LinkInput::Nothing) {
        check(held.bytes == text);
        continue;
      }
      if (expected == qv::net::LinkInput::Connect06) {
        check(held.bytes == text);  // kept for the 0.6 handshake reader
      } else if (expected == qv::net::LinkInput::Get || expected == qv::net::LinkInput::Giv) {
        check(held.bytes.size() == text.size() + 1 && held.bytes.back() == 0 &&
              std::equal(text.begin(), text.end(), held.bytes.begin()));
      } else {
        check(held.bytes.empty());
      }
      // The link layer is done with the handshake either way: start afresh.
      held = {};
      text.clear();
      continue;
    }

    std::vector<Bytes> expected;
    int errors = 0;
    const int whole = model.read(read, capacity, expected, errors);
    check(result.input == qv::net::LinkInput::Descriptors);
    check(result.dispatched == whole && result.routingErrors == errors);
    check(dispatched == expected);
    check(held.bytes == model.held && held.partialReads == model.partialReads);
  }
  return 0;
}
