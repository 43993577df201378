// The query routing decoder on arbitrary route table update payloads: it
// never crashes or grows past its bounds, a refused update drops the table,
// and a completed one has a table whose size is a power of two within the
// bound. Runs often start from a real RESET, or from a real update of a few
// words with bytes changed, so the patch paths are reached.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/qrp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<Bytes> realUpdate(FuzzedDataProvider& input) {
  qv::gnutella::QrpTable table(input.ConsumeIntegralInRange<int>(1, 16));
  for (int i = input.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) {
    table.addFileName(input.ConsumeRandomLengthString(40));
  }
  std::vector<Bytes> payloads;
  for (const Bytes& m : qv::gnutella::encodeQrpUpdate(table, [] { return qv::platform::Guid{}; })) {
    payloads.emplace_back(m.begin() + qv::gnutella::kHeaderSize, m.end());
  }
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<Bytes> payloads;
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      payloads.push_back({0x00, 0x40, 0x00, 0x00, 0x00, 0x07});  // 64 slots, infinity 7
      break;
    case 1: {
      payloads = realUpdate(input);
      // Change a few bytes of it.
      for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0 && !payloads.empty(); --i) {
        Bytes& p = payloads[input.ConsumeIntegralInRange<std::size_t>(0, payloads.size() - 1)];
        if (p.empty()) continue;
        p[input.ConsumeIntegralInRange<std::size_t>(0, p.size() - 1)] ^=
            input.ConsumeIntegral<std::uint8_t>();
      }
      break;
    }
    default:
      break;
  }
  while (input.remaining_bytes() > 0) {
    payloads.push_back(
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 300)));
  }

  qv::gnutella::QrpDecoder decoder;
  for (const Bytes& p : payloads) {
    const auto result = decoder.take(p.data(), p.size());
    if (result == qv::gnutella::QrpDecoder::Result::Bad) check(!decoder.hasTable());
    if (result == qv::gnutella::QrpDecoder::Result::Complete) {
      check(decoder.hasTable());
      const std::size_t slots = decoder.table().size();
      check(slots >= 2 && slots <= qv::gnutella::kQrpMaxTableSize && (slots & (slots - 1)) == 0);
    }
  }
  return 0;
}
