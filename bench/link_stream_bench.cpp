// What a deflated 0.6 link costs per batch of descriptors, beside copying the
// same bytes into an output buffer as a plain link does: a batch of 20 query
// descriptors (words of file names, as real queries carry) deflated and
// sync-flushed, then inflated on the other side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/deflate_stream.h"

namespace {

std::vector<std::uint8_t> queryBatch() {
  static const char* const kWords[] = {"live", "mix",  "2003",  "remaster", "demo",
                                       "tune", "song", "album", "mp3",      "avi"};
  std::vector<std::uint8_t> batch;
  for (int i = 0; i < 20; ++i) {
    std::string text = std::string(kWords[i % 10]) + " " + kWords[(i * 7 + 3) % 10];
    std::vector<std::uint8_t> d(23 + 2 + text.size() + 1, 0);
    for (int b = 0; b < 16; ++b) d[b] = static_cast<std::uint8_t>(i * 31 + b * 17);
    d[16] = 0x80;
    d[17] = 5;
    d[19] = static_cast<std::uint8_t>(d.size() - 23);
    std::memcpy(d.data() + 25, text.data(), text.size());
    batch.insert(batch.end(), d.begin(), d.end());
  }
  return batch;
}

// Fresh message ids for every batch, as on a real link: they are random
// and do not compress, while the query texts repeat.
void renewIds(std::vector<std::uint8_t>& batch, std::uint64_t& seed) {
  std::size_t at = 0;
  while (at + 23 <= batch.size()) {
    for (int b = 0; b < 16; ++b) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      batch[at + b] = static_cast<std::uint8_t>(seed);
    }
    at += 23 + batch[at + 19];
  }
}

void PlainCopy(benchmark::State& state) {
  std::vector<std::uint8_t> batch = queryBatch();
  std::uint64_t seed = 88172645463325252ull;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    renewIds(batch, seed);
    out.clear();
    out.insert(out.end(), batch.begin(), batch.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(PlainCopy);

void DeflateBatch(benchmark::State& state) {
  std::vector<std::uint8_t> batch = queryBatch();
  std::uint64_t seed = 88172645463325252ull;
  qv::net::Deflater deflater;
  std::vector<std::uint8_t> out;
  std::size_t wire = 0;
  for (auto _ : state) {
    renewIds(batch, seed);
    out.clear();
    deflater.write(batch.data(), batch.size(), out);
    deflater.flush(out);
    wire += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
  state.counters["wire_bytes_per_batch"] =
      static_cast<double>(wire) / static_cast<double>(state.iterations());
  state.counters["plain_bytes_per_batch"] = static_cast<double>(batch.size());
}
BENCHMARK(DeflateBatch);

void DeflateAndInflateBatch(benchmark::State& state) {
  std::vector<std::uint8_t> batch = queryBatch();
  std::uint64_t seed = 88172645463325252ull;
  qv::net::Deflater deflater;
  qv::net::Inflater inflater;
  std::vector<std::uint8_t> wire, back;
  for (auto _ : state) {
    renewIds(batch, seed);
    wire.clear();
    back.clear();
    deflater.write(batch.data(), batch.size(), wire);
    deflater.flush(wire);
    if (!inflater.inflate(wire.data(), wire.size(), back)) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(DeflateAndInflateBatch);

}  // namespace
