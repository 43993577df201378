// The Search page under a full result list: one query hit of 10 results
// taken in (unpacked, stored, shown and the list re-sorted), and a full
// re-sort of 4096 rows, beside a plain std::sort of the same 4096 records by
// the same key in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_servent.h"
#include "dialog/ids.h"
#include "gnutella/search.h"
#include "pages/search_page.h"

namespace qv::bench {
namespace {

constexpr int kColumn = 0;  // "File": folded bytes, the dearest key
constexpr std::uint32_t kHost = platform::addressFromOctets(10, 0, 0, 1);

struct NoPlayer final : pages::MediaPlayer {
  void open(const std::string&) override {}
};

std::vector<gnutella::SearchResult> randomResults(std::size_t n, std::mt19937& random) {
  static const char* const kWords[] = {"Live",     "remix", "Beatles", "the",   "Symphony", "No",
                                       "acoustic", "DEMO",  "mix",     "Radio", "edit",     "Song"};
  std::vector<gnutella::SearchResult> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name;
    for (int w = 0; w < 4; ++w) name += std::string(kWords[random() % 12]) + " ";
    name += std::to_string(random() % 1000) + ".mp3";
    out.push_back({kHost, 6346, name, static_cast<std::uint32_t>(i),
                   static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random())});
  }
  return out;
}

struct Rig {
  platform::EventLoop loop;
  BenchServent servent{loop};
  NoPlayer player;
  pages::SearchPage page{*servent, servent.dialogs(), player};
  PairLink link;
  std::mt19937 random{42};

  Rig() {
    page.create();
    addPairLink(loop, *servent, &link);
  }
  dialog::Control& list() {
    return *servent.dialogs().search.findByName(dialog::ids::search::kResultList);
  }
  // A list of `n` results sorted by the page's rule, as it stands between reads.
  void fill(std::size_t n) {
    servent->search().clearResults();
    for (gnutella::SearchResult& r : randomResults(n, random)) {
      servent->search().addSearchResult(std::move(r));
    }
    page.sortResults(kColumn, true);
  }
};

// One read carrying a hit of 10 results for our search, with 4086 rows listed.
void BM_HitOf10IntoAFullList(benchmark::State& state) {
  Rig rig;
  rig.servent->search().queryAll("x", 0);
  std::vector<std::uint8_t> hit;
  {
    // Header, then count, port, address, speed and 10 results.
    std::string payload(1, '\x0A');
    payload += std::string("\xBA\x18\x0A\x00\x00\x01\x38\x00\x00\x00", 10);
    for (const gnutella::SearchResult& r : randomResults(10, rig.random)) {
      payload += std::string(8, '\x01') + r.fileName + std::string(2, '\0');
    }
    payload += std::string(16, '\x5A');
    hit.resize(23);
    writeHeader(hit.data(), 1, 0x81, 5, 0, static_cast<std::uint32_t>(payload.size()));
    const platform::Guid& id = rig.servent->search().ourQueryId();
    std::copy(id.begin(), id.end(), hit.begin());
    hit.insert(hit.end(), payload.begin(), payload.end());
  }
  for (auto _ : state) {
    state.PauseTiming();
    rig.fill(gnutella::kResultCount - 10);
    state.ResumeTiming();
    rig.servent->links().read(rig.link.ours, hit.data(), hit.size());
  }
  if (rig.servent->search().resultCount() != gnutella::kResultCount) {
    state.SkipWithError("the hit was not taken in");
  }
}
BENCHMARK(BM_HitOf10IntoAFullList)->Unit(benchmark::kMicrosecond);

// The page's re-sort of 4096 rows from a shuffled order.
void BM_ResortOf4096Rows(benchmark::State& state) {
  Rig rig;
  rig.fill(gnutella::kResultCount);
  std::vector<dialog::ListRow> rows;
  for (auto _ : state) {
    state.PauseTiming();
    dialog::Control& list = rig.list();
    rows = list.rows();
    std::shuffle(rows.begin(), rows.end(), rig.random);
    list.clearRows();
    for (const dialog::ListRow& row : rows) list.insertRow(list.rowCount(), row.data, row.texts);
    state.ResumeTiming();
    rig.page.sortResults(kColumn, true);
  }
}
BENCHMARK(BM_ResortOf4096Rows)->Unit(benchmark::kMicrosecond);

// std::sort of the same number of records by the same key.
void BM_StdSortOf4096Records(benchmark::State& state) {
  std::mt19937 random{42};
  const std::vector<gnutella::SearchResult> records = randomResults(gnutella::kResultCount, random);
  std::vector<gnutella::SearchResult> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = records;
    std::shuffle(work.begin(), work.end(), random);
    state.ResumeTiming();
    std::sort(work.begin(), work.end(), [](const auto& a, const auto& b) {
      return pages::compareResults(a, b, kColumn) < 0;
    });
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_StdSortOf4096Records)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::bench
