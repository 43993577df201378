// A push proxy request on arbitrary input: the bytes as a request's
// resource and as its head. An id read back is the one its text encodes
// (written again, it reads the same), and the requester is a dialable
// endpoint or the connection's own address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/push_proxy_server.h"
#include "platform/base32.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  // Exactly the input on the heap: the readers must stay inside it.
  const std::vector<char> bytes(data, data + size);
  const std::string_view text(bytes.data(), bytes.size());

  const http::PushProxyAsk ask = http::parsePushProxyAsk(text);
  if (ask.kind == http::PushProxyAsk::Kind::Asked) {
    const std::string again = "/gnutella/push-proxy?ServerId=" +
                              platform::base32Encode(ask.servent.data(), ask.servent.size()) +
                              "&file=" + std::to_string(ask.fileIndex);
    const http::PushProxyAsk back = http::parsePushProxyAsk(again);
    check(back.kind == http::PushProxyAsk::Kind::Asked && back.servent == ask.servent &&
          back.fileIndex == ask.fileIndex);
  }
  if (ask.kind != http::PushProxyAsk::Kind::None) {
    check(text.size() >= 16 && (text[1] == 'g' || text[1] == 'G'));
  }

  constexpr std::uint32_t kPeer = platform::addressFromOctets(127, 0, 0, 1);
  const platform::Endpoint requester = http::pushRequester(text, kPeer);
  check(requester.port != 0);
  check(requester.address != 0);
  return 0;
}
