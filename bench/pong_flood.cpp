// How long a linked peer can hold the loop by answering our ping with
// distinct hosts: N pongs carrying our ping's id, each naming a new host, fed
// through Servent::dispatchDescriptor in reads of one receive buffer each, as
// the link layer hands them over. With --window the main window draws the
// gnutellaNet page meanwhile, and Qt's events are processed after each read,
// as the windowed program's loop does (on Qt's offscreen platform unless
// QT_QPA_PLATFORM says otherwise).
//
//   qv_pong_flood [--pongs N] [--window]
//
// Prints the time all reads took together (making the pongs left out), also
// as CPU time of the loop's thread (steadier on a busy machine), the longest
// single read, and the host list's length at the end.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench_servent.h"
#include "dialog/ids.h"
#include "gnutella/descriptor.h"
#include "net/connection_table.h"
#include "platform/inet.h"

#ifdef QV_BENCH_WINDOW
#include <QApplication>

#include "gui/main_window_view.h"
#endif

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Whole pongs in one read of the link's receive buffer.
constexpr std::size_t kPongsPerRead = net::kReceiveBufferSize / gnutella::kPongSize;

struct Figures {
  double totalSeconds = 0;
  double cpuSeconds = 0;
  double longestReadSeconds = 0;
  int hostsListed = 0;
};

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Pong n names 11.x.y.z (public, never a private range the servent skips), port 6346.
std::vector<std::uint8_t> pongs(const platform::Guid& pingId, std::size_t first,
                                std::size_t count) {
  std::vector<std::uint8_t> out;
  out.reserve(count * gnutella::kPongSize);
  for (std::size_t n = first; n < first + count; ++n) {
    gnutella::PongInfo info;
    info.port = 6346;
    info.address = platform::addressFromOctets(11, static_cast<std::uint8_t>(n >> 16),
                                               static_cast<std::uint8_t>(n >> 8),
                                               static_cast<std::uint8_t>(n));
    const auto pong = gnutella::makePong(pingId, 5, info);
    out.insert(out.end(), pong.begin(), pong.end());
  }
  return out;
}

// `afterRead` runs after each read and is timed with it.
template <class AfterRead>
Figures feed(BenchServent& bench, const PairLink& link, std::size_t total, AfterRead afterRead) {
  core::Servent& servent = *bench;
  const platform::Guid pingId = servent.pingPong().ourPingId();
  Figures f;
  for (std::size_t first = 0; first < total; first += kPongsPerRead) {
    const std::size_t count = std::min(kPongsPerRead, total - first);
    const std::vector<std::uint8_t> read = pongs(pingId, first, count);
    const Clock::time_point readStart = Clock::now();
    const double cpuStart = threadCpuSeconds();
    for (std::size_t i = 0; i < count; ++i) {
      servent.dispatcher().dispatchDescriptor(read.data() + i * gnutella::kPongSize, link.ours,
                                              gnutella::kPongSize);
    }
    afterRead();
    f.cpuSeconds += threadCpuSeconds() - cpuStart;
    const double took = std::chrono::duration<double>(Clock::now() - readStart).count();
    f.totalSeconds += took;
    f.longestReadSeconds = std::max(f.longestReadSeconds, took);
  }
  f.hostsListed = bench.dialogs().gnutellaNet.at(dialog::ids::net::kHostCatcher).itemCount();
  return f;
}

int run(std::size_t total, bool window, int argc, char** argv) {
  platform::EventLoop loop;
  BenchServent servent(loop);
  PairLink link;
  if (!addPairLink(loop, *servent, &link)) {
    std::fprintf(stderr, "no socket pair\n");
    return 1;
  }
  Figures f;
  if (window) {
#ifdef QV_BENCH_WINDOW
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    dialog::Dialogs& dialogs = servent.dialogs();
    for (dialog::Dialog* d : dialogs.pages()) d->setVisible(d == &dialogs.gnutellaNet);
    gui::MainWindowView shown(dialogs, [] {});
    shown.show();
    QApplication::processEvents();
    f = feed(servent, link, total, [] { QApplication::processEvents(); });
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "built without the Qt front end: no --window\n");
    return 2;
#endif
  } else {
    (void)argc;
    (void)argv;
    f = feed(servent, link, total, [] {});
  }
  std::printf("%zu distinct pongs for our ping, %zu a read, %s\n", total, kPongsPerRead,
              window ? "window shown" : "headless");
  std::printf("all reads: %.3f s (%.3f s CPU); longest read: %.1f ms; hosts listed: %d\n",
              f.totalSeconds, f.cpuSeconds, f.longestReadSeconds * 1e3, f.hostsListed);
  return 0;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  long pongs = 160000;
  bool window = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--pongs" && i + 1 < argc) {
      pongs = std::atol(argv[++i]);
    } else if (flag == "--window") {
      window = true;
    } else {
      std::fprintf(stderr, "usage: %s [--pongs N] [--window]\n", argv[0]);
      return 2;
    }
  }
  // Distinct 11.x.y.z addresses: at most 2^24.
  if (pongs < 1 || pongs > (1L << 24)) {
    std::fprintf(stderr, "--pongs 1..16777216\n");
    return 2;
  }
  return qv::bench::run(static_cast<std::size_t>(pongs), window, argc, argv);
}
