// Vendor message payloads on arbitrary input: what is read stays inside the
// payload, a "Messages Supported" lists no more kinds than its bytes hold,
// and what we write reads back as written.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/vendor.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::gnutella;
  const std::optional<VendorPayload> message = readVendorPayload(data, size);
  check(message.has_value() == (size >= 8));
  if (!message) return 0;
  check(message->data == data + 8 && message->size == size - 8);
  const std::vector<VendorKind> kinds = readMessagesSupported(*message);
  check(kinds.size() * 8 + (kinds.empty() ? 0 : 2) <= message->size);
  const std::optional<std::uint16_t> status = readQueryStatus(*message);
  check(status.has_value() == (message->size >= 2));

  // Written and read back: the kind and the count survive.
  if (status) {
    const qv::platform::Guid id{};
    const std::vector<std::uint8_t> bytes = makeQueryStatusResponse(id, *status);
    const std::optional<VendorPayload> back =
        readVendorPayload(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize);
    check(back && back->kind == kQueryStatusResponse && readQueryStatus(*back) == status);
  }
  return 0;
}
