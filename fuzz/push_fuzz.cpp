// The two halves of a push on arbitrary input: the bytes as a push payload
// (read only when 26 bytes are there, and then written back to the same 26
// bytes) and as the GIV line that answers one (whatever is read back from
// our own line for it is what was given).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gnutella/push.h"
#include "http/giv.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  // Exactly the input on the heap: the readers must stay inside it.
  const std::vector<std::uint8_t> bytes(data, data + size);

  const std::optional<gnutella::PushRequest> push = gnutella::readPush(bytes.data(), bytes.size());
  check(push.has_value() == (size >= gnutella::kPushPayloadSize));
  if (push) {
    const auto written = gnutella::makePush(platform::Guid{}, 7, *push);
    check(std::equal(written.begin() + gnutella::kHeaderSize, written.end(), bytes.begin()));
  }

  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  http::givComplete(text);
  const std::optional<http::Giv> giv = http::parseGiv(text);
  if (giv) {
    check(text.starts_with("GIV "));
    const std::string line = http::givLine(giv->fileIndex, giv->servent, giv->name);
    check(http::givComplete(line));
    const std::optional<http::Giv> again = http::parseGiv(line);
    // Our line carries the name with control bytes replaced; index and id
    // come back as they were, and the line is read whenever it fits.
    check(again.has_value() == (line.find('\n') <= http::kGivLimit));
    if (again) check(again->fileIndex == giv->fileIndex && again->servent == giv->servent);
  }
  return 0;
}
