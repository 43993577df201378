// The handshake block parser on arbitrary bytes cut into arbitrary reads: it
// never takes more than a read gave or the block limit allows, a block read
// over many reads reads the same as in one, what it accepts keeps to the
// line limit, and the helpers run on every header it hands out.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/handshake.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 40);
  // Often start like a real block, which blind mutation rarely builds.
  std::string text;
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      text = "GNUTELLA CONNECT/0.6\r\n";
      break;
    case 1:
      text = "GNUTELLA/0.6 200 OK\r\n";
      break;
    default:
      break;
  }
  std::vector<std::size_t> cuts;
  while (cuts.size() < 16 && input.ConsumeBool()) {
    cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 600));
  }
  text += input.ConsumeRemainingBytesAsString();

  // All at once.
  qv::net::HandshakeParser whole;
  const qv::net::HandshakeFeed once = whole.feed(text);
  check(once.consumed <= text.size() && once.consumed <= qv::net::kHandshakeBlockLimit);
  if (once.state == qv::net::HandshakeState::NeedMore) check(once.consumed == text.size());

  // Over reads.
  qv::net::HandshakeParser pieces;
  std::size_t at = 0;
  std::size_t taken = 0;
  qv::net::HandshakeState state = qv::net::HandshakeState::NeedMore;
  for (std::size_t i = 0; at < text.size(); ++i) {
    const std::size_t n = i < cuts.size() ? std::min(cuts[i], text.size() - at) : text.size() - at;
    const qv::net::HandshakeFeed feed = pieces.feed(std::string_view(text).substr(at, n));
    check(feed.consumed <= n);
    if (state != qv::net::HandshakeState::NeedMore) {
      check(feed.state == state && feed.consumed == 0);  // done stays done
    }
    if (feed.state != qv::net::HandshakeState::Bad) taken += feed.consumed;
    state = feed.state;
    at += n;
  }
  check(state == once.state);
  if (state != qv::net::HandshakeState::Complete) return 0;
  check(taken == once.consumed);

  const qv::net::HandshakeBlock& block = pieces.block();
  check(block.headers.size() <= qv::net::kHandshakeLineLimit);
  check(block.headers.size() == whole.block().headers.size());
  check(block.isConnect == (block.status == 0));
  for (std::size_t i = 0; i < block.headers.size(); ++i) {
    const qv::net::HandshakeHeader& header = block.headers[i];
    check(header.name == whole.block().headers[i].name);
    check(header.value == whole.block().headers[i].value);
    check(!header.name.empty());
    const auto hosts = qv::net::parseHostList(header.value, limit);
    check(hosts.size() <= limit);
    for (const auto& host : hosts) check(host.port != 0 && host.address != 0);
  }
  qv::net::decideEncoding(block.headers, whole.block().headers);

  // A block we write from what was read reads back the same.
  const std::string again = qv::net::buildHandshakeBlock(qv::net::kConnect06Line, block.headers);
  qv::net::HandshakeParser reread;
  const qv::net::HandshakeFeed back = reread.feed(again);
  if (again.size() <= qv::net::kHandshakeBlockLimit) {
    check(back.state == qv::net::HandshakeState::Complete && back.consumed == again.size());
    check(reread.block().headers.size() == block.headers.size());
    for (std::size_t i = 0; i < block.headers.size(); ++i) {
      check(reread.block().headers[i].value == block.headers[i].value);
    }
  }
  return 0;
}
