// Descriptors per second through Servent::dispatchDescriptor, in-process.
// Links are socket pairs; their far ends are drained with the timer paused
// (every kDrainEvery descriptors, well before a socket buffer fills), so the
// figures hold the dispatcher's own work and its send() calls, not the reads.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench_servent.h"
#include "gnutella/descriptor.h"
#include "gnutella/route_table.h"
#include "net/connection_table.h"
#include "net/framing.h"

namespace qv::bench {
namespace {

constexpr std::uint8_t kPing = 0x00;
constexpr std::uint8_t kPong = 0x01;
constexpr std::uint8_t kQuery = 0x80;
constexpr int kDrainEvery = 64;
// A 60-byte query: the header and a short search text.
constexpr std::uint32_t kQueryPayload = 37;

struct Rig {
  platform::EventLoop loop;
  BenchServent servent{loop};
  std::vector<PairLink> links;

  bool addLinks(int n) {
    for (int i = 0; i < n; ++i) {
      PairLink link;
      if (!addPairLink(loop, *servent, &link)) return false;
      links.push_back(link);
    }
    return true;
  }
  void drainAll() {
    for (const PairLink& link : links) drain(loop, link.theirs);
  }
  // Every kDrainEvery calls, empties the far ends outside the timed region.
  void drainPeriodically(benchmark::State& state) {
    if (++sinceDrain < kDrainEvery) return;
    state.PauseTiming();
    drainAll();
    sinceDrain = 0;
    state.ResumeTiming();
  }
  int sinceDrain = 0;
  void dispatch(const std::vector<std::uint8_t>& d, const PairLink& from) {
    servent->dispatcher().dispatchDescriptor(d.data(), from.ours, d.size());
  }
  std::size_t queuedBytes() {
    std::size_t total = 0;
    for (const PairLink& link : links) {
      const net::SocketSlot* slot = servent->links().connections().slotFor(link.ours);
      if (slot) total += slot->output.waiting();
    }
    return total;
  }
  void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = servent->counters().droppedMessages;
    state.counters["queued_bytes"] = static_cast<double>(queuedBytes());
  }
};

// Fills the route table with `count` entries of ids no test descriptor uses.
void fillRoutes(Rig& rig, int count, const PairLink& from) {
  std::vector<std::uint8_t> d(gnutella::kHeaderSize);
  for (int i = 0; i < count; ++i) {
    // Beyond the hop limit: recorded, but neither forwarded nor counted as dropped.
    writeHeader(d.data(), 0xF000000000ull + static_cast<std::uint64_t>(i), kQuery, 5, 8, 0);
    rig.dispatch(d, from);
  }
}

// A new query every time: a duplicate scan that misses all 1000 entries, a
// route recorded, and a forwarded copy sent to every other link.
void BM_DistinctQueryForwarded(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Rig rig;
  if (!rig.addLinks(targets + 1)) {
    state.SkipWithError("no socket pair");
    return;
  }
  fillRoutes(rig, gnutella::kRouteEntries, rig.links[0]);
  std::vector<std::uint8_t> query(gnutella::kHeaderSize + kQueryPayload, 'q');
  std::uint64_t n = 1;
  for (auto _ : state) {
    writeHeader(query.data(), n++, kQuery, 5, 0, kQueryPayload);
    rig.dispatch(query, rig.links[0]);
    rig.drainPeriodically(state);
  }
  rig.report(state);
}
BENCHMARK(BM_DistinctQueryForwarded)->Arg(1)->Arg(10);

// A repeat of a known request: header read, counters, and a duplicate scan
// that finds the id in the last entry it looks at.
void BM_DuplicateDropped(benchmark::State& state) {
  Rig rig;
  if (!rig.addLinks(2)) {
    state.SkipWithError("no socket pair");
    return;
  }
  fillRoutes(rig, gnutella::kRouteEntries - 1, rig.links[0]);
  std::vector<std::uint8_t> query(gnutella::kHeaderSize + kQueryPayload, 'q');
  writeHeader(query.data(), 42, kQuery, 5, 0, kQueryPayload);
  rig.dispatch(query, rig.links[0]);  // entry 999
  rig.drainAll();
  for (auto _ : state) rig.dispatch(query, rig.links[1]);
  rig.report(state);
}
BENCHMARK(BM_DuplicateDropped);

// A pong for someone else's ping, routed back along the ping's path: the
// route scan finds its entry last, and one copy is sent.
void BM_PongRoutedBack(benchmark::State& state) {
  Rig rig;
  if (!rig.addLinks(2)) {
    state.SkipWithError("no socket pair");
    return;
  }
  const PairLink& requester = rig.links[0];
  const PairLink& responder = rig.links[1];
  fillRoutes(rig, gnutella::kRouteEntries - 2, responder);
  std::vector<std::uint8_t> ping(gnutella::kHeaderSize);
  writeHeader(ping.data(), 7, kPing, 5, 0, 0);
  rig.dispatch(ping, requester);  // entries 998 and 999
  rig.drainAll();
  std::vector<std::uint8_t> pong(gnutella::kPongSize, 0);
  writeHeader(pong.data(), 7, kPong, 5, 0, gnutella::kPongPayloadSize);
  for (auto _ : state) {
    rig.dispatch(pong, responder);
    rig.drainPeriodically(state);
  }
  rig.report(state);
}
BENCHMARK(BM_PongRoutedBack);

// The framing of one read holding state.range(0) whole 60-byte queries, with
// a sink that does nothing: the cost of cutting the stream alone.
void BM_FramingOneRead(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::size_t size = gnutella::kHeaderSize + kQueryPayload;
  std::vector<std::uint8_t> read(count * size, 'q');
  for (std::size_t i = 0; i < count; ++i) {
    writeHeader(read.data() + i * size, i + 1, kQuery, 5, 0, kQueryPayload);
  }
  std::size_t seen = 0;
  const net::DescriptorSink sink = [&seen](const std::uint8_t*, std::size_t) { ++seen; };
  for (auto _ : state) {
    net::HeldInput held;
    net::readLink(held, net::kReceiveBufferSize, true, read.data(), read.size(), sink);
    benchmark::DoNotOptimize(held.bytes.data());
  }
  if (seen != count * state.iterations()) state.SkipWithError("descriptors went missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(count) * state.iterations());
}
BENCHMARK(BM_FramingOneRead)->Arg(1)->Arg(16)->Arg(100)->Arg(1092);

}  // namespace
}  // namespace qv::bench
