// The link inflater on arbitrary streams cut into arbitrary reads, with caps
// small enough to hit: no read gives more than the cap, a failed read leaves
// the output as it was and every later read fails too. Half the runs deflate
// the input first (in batches, flushed) so the inflater sees valid streams
// with corruption spliced in, and must give back exactly what was sent when
// nothing was spliced.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/deflate_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t cap = input.ConsumeIntegralInRange<std::size_t>(1, 1 << 16);
  const bool valid = input.ConsumeBool();
  const std::size_t splice = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::uint8_t spliced = input.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> cuts;
  while (cuts.size() < 32 && input.ConsumeBool()) {
    cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
  }
  const Bytes plain = input.ConsumeRemainingBytes<std::uint8_t>();

  Bytes wire = plain;
  if (valid) {
    qv::net::Deflater deflater;
    wire.clear();
    for (std::size_t at = 0, i = 0; at < plain.size(); ++i) {
      const std::size_t n =
          std::min(plain.size() - at, i < cuts.size() ? cuts[i] + 1 : plain.size());
      check(deflater.write(plain.data() + at, n, wire));
      check(deflater.flush(wire));
      at += n;
    }
    if (splice > 0 && splice < wire.size()) wire[splice] ^= spliced | 1;
  }

  qv::net::Inflater inflater(cap);
  Bytes out;
  bool failed = false;
  for (std::size_t at = 0, i = 0; at < wire.size(); ++i) {
    const std::size_t n = std::min(wire.size() - at, i < cuts.size() ? cuts[i] : wire.size());
    const std::size_t before = out.size();
    const bool ok = inflater.inflate(wire.data() + at, n, out);
    if (failed) check(!ok);
    if (ok) {
      check(out.size() - before <= cap);
    } else {
      check(out.size() == before && inflater.failed());
      failed = true;
    }
    at += n;
  }
  // Unchanged valid streams come back whole, unless a read was over the cap.
  if (valid && !failed && (splice == 0 || splice >= wire.size())) check(out == plain);
  return 0;
}
