// Loopback load generator: one servent on its own loop thread, N sink peers
// and one flooding peer, all real TCP links to 127.0.0.1 that went through
// the real handshake. The flooder sends distinct-id queries as fast as the
// servent takes them for a bounded time; the sinks count the copies they
// receive. For scale, the same run first measures the raw one-way rate of
// small send() calls over one loopback TCP connection.
//
//   qv_load_generator [--links N] [--seconds S] [--raw-seconds S] [--size BYTES] [--rate R]
//
// --size sets the size of each query (23 to 1000 bytes, default 60); --rate
// caps the flood at R queries per second (default 0: as fast as the servent
// takes them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_servent.h"
#include "gnutella/descriptor.h"
#include "loopback.h"
#include "net/connection_table.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultSize = 60;  // a query with a short search text
constexpr std::size_t kBatch = 64;        // descriptors per flooder send()
constexpr std::string_view kConnect = "GNUTELLA CONNECT/0.4\n\n";
constexpr std::string_view kOk = "GNUTELLA OK\n";

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int loopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A peer that stalls must not hold the run past its time.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool sendAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects to the servent and completes the handshake; -1 on failure.
int connectPeer(std::uint16_t port) {
  const int fd = loopbackSocket();
  const sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      !sendAll(fd, kConnect.data(), kConnect.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char c;
  while (answer.size() < kOk.size() && ::recv(fd, &c, 1, 0) == 1) answer += c;
  if (answer != kOk) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- the raw loopback rate ----------------------------------------------------

struct RawRate {
  double sendsPerSecond = 0;
  double megabytesPerSecond = 0;
};

RawRate measureRawRate(double seconds, std::size_t messageSize) {
  const int listener = loopbackSocket();
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(listener);
    return {};
  }
  const int sender = loopbackSocket();
  if (::connect(sender, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(sender);
    ::close(listener);
    return {};
  }
  const int receiver = ::accept(listener, nullptr, nullptr);
  ::close(listener);

  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<char> buf(1 << 18);
    while (::recv(receiver, buf.data(), buf.size(), 0) > 0) {
    }
  });
  const std::vector<char> message(messageSize, 'r');
  std::uint64_t sends = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  while (!done) {
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = ::send(sender, message.data(), message.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(message.size())) done = true;
      ++sends;
    }
    elapsed = secondsSince(start);
    if (elapsed >= seconds) done = true;
  }
  ::shutdown(sender, SHUT_WR);
  reader.join();
  ::close(sender);
  ::close(receiver);
  return {sends / elapsed, static_cast<double>(sends * messageSize) / elapsed / 1e6};
}

// --- the servent under load -------------------------------------------------------

struct ServentFigures {
  std::int64_t messagesReceived = 0;
  std::int64_t droppedMessages = 0;
  std::int64_t routingErrors = 0;
  std::int64_t linkDrops = 0;    // the links' dropped counts, summed
  std::int64_t queuedBytes = 0;  // still in output queues at the end
  int handshaken = 0;
};

// Runs a servent on its own thread until `stop` is set.
class ServentThread {
 public:
  ServentThread() {
    std::promise<std::uint16_t> port;
    portFuture_ = port.get_future();
    thread_ = std::thread([this, p = std::move(port)]() mutable { run(p); });
  }
  ~ServentThread() { finish(); }

  std::uint16_t port() { return portFuture_.get(); }
  // Stops the loop and returns what the servent counted.
  ServentFigures finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return figures_;
  }

 private:
  void run(std::promise<std::uint16_t>& port) {
    platform::EventLoop loop;
    {
      BenchServent servent(loop);
      port.set_value(servent->listener().port());
      // The loop belongs to this thread: it checks the flag itself.
      platform::Timer watch(loop, [&] {
        if (stop_) loop.stop();
      });
      watch.start(20);
      loop.run();

      figures_.messagesReceived = servent->counters().messagesReceived;
      figures_.droppedMessages = servent->counters().droppedMessages;
      figures_.routingErrors = servent->counters().routingErrors;
      const net::ConnectionTable& links = servent->links().connections();
      for (int i = 1; i <= links.highestUsed(); ++i) {
        const net::SocketSlot& slot = links.slot(i);
        if (slot.socket == platform::kInvalidSocket) continue;
        figures_.linkDrops += slot.droppedCount;
        figures_.queuedBytes += static_cast<std::int64_t>(slot.output.waiting());
        if (slot.handshaken) ++figures_.handshaken;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::future<std::uint16_t> portFuture_;
  std::thread thread_;
  ServentFigures figures_;
};

// Reads every sink, framing the stream, and counts the queries that arrive.
class Sinks {
 public:
  explicit Sinks(std::vector<int> fds) : fds_(std::move(fds)), carry_(fds_.size()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Sinks() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t queries() const { return queries_.load(); }

 private:
  void run() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<std::uint8_t> buf(1 << 18);
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds_[i], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) count(carry_[i], buf.data(), static_cast<std::size_t>(n));
      }
    }
  }

  void count(std::vector<std::uint8_t>& carry, const std::uint8_t* bytes, std::size_t n) {
    carry.insert(carry.end(), bytes, bytes + n);
    std::size_t at = 0;
    std::uint64_t found = 0;
    while (carry.size() - at >= gnutella::kHeaderSize) {
      const std::size_t size =
          gnutella::kHeaderSize + gnutella::framedPayloadLength(carry.data() + at);
      if (carry.size() - at < size) break;
      if (carry[at + gnutella::kFunctionOffset] == gnutella::kQuery) ++found;
      at += size;
    }
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
    queries_ += found;
  }

  std::vector<int> fds_;
  std::vector<std::vector<std::uint8_t>> carry_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> queries_{0};
  std::thread thread_;
};

// Sends batches of distinct-id queries until the time is up, at most `rate`
// a second when it is not 0; the count sent.
std::uint64_t flood(int fd, double seconds, std::size_t size, double rate) {
  std::vector<std::uint8_t> batch(kBatch * size, 'f');
  std::uint64_t next = 1;
  const Clock::time_point start = Clock::now();
  while (secondsSince(start) < seconds) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      writeHeader(batch.data() + i * size, next + i, gnutella::kQuery, 5, 0,
                  static_cast<std::uint32_t>(size - gnutella::kHeaderSize));
    }
    if (!sendAll(fd, batch.data(), batch.size())) break;
    next += kBatch;
    if (rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>((next - 1) / rate));
      std::this_thread::sleep_until(due);
    }
  }
  return next - 1;
}

int run(int links, double seconds, double rawSeconds, std::size_t size, double rate) {
  std::printf("load generator: %d sink links, %.1f s flood, %zu-byte queries, ", links, seconds,
              size);
  if (rate > 0) {
    std::printf("at most %.0f/s, 127.0.0.1 only\n", rate);
  } else {
    std::printf("unpaced, 127.0.0.1 only\n");
  }
  const RawRate raw = measureRawRate(rawSeconds, size);
  std::printf("raw loopback TCP, one connection, %zu-byte send() calls: %.0f sends/s (%.1f MB/s)\n",
              size, raw.sendsPerSecond, raw.megabytesPerSecond);

  ServentThread servent;
  const std::uint16_t port = servent.port();
  if (port == 0) {
    std::fprintf(stderr, "the servent has no listener\n");
    return 1;
  }
  std::vector<int> sinkFds;
  for (int i = 0; i < links; ++i) {
    const int fd = connectPeer(port);
    if (fd < 0) {
      std::fprintf(stderr, "sink %d: handshake failed\n", i);
      return 1;
    }
    sinkFds.push_back(fd);
  }
  const int flooder = connectPeer(port);
  if (flooder < 0) {
    std::fprintf(stderr, "flooder: handshake failed\n");
    return 1;
  }
  Sinks sinks(sinkFds);

  const Clock::time_point start = Clock::now();
  const std::uint64_t sent = flood(flooder, seconds, size, rate);
  const double floodSeconds = secondsSince(start);
  const std::uint64_t duringFlood = sinks.queries();

  // Let what is still in flight arrive: until every copy is in, or the count
  // has stood still for 1 s, at most 5 s.
  const std::uint64_t expected = sent * static_cast<std::uint64_t>(links);
  std::uint64_t last = sinks.queries();
  Clock::time_point still = Clock::now();
  const Clock::time_point drainStart = Clock::now();
  while (last < expected && secondsSince(still) < 1.0 && secondsSince(drainStart) < 5.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t now = sinks.queries();
    if (now != last) {
      last = now;
      still = Clock::now();
    }
  }
  sinks.stop();
  const ServentFigures figures = servent.finish();
  ::close(flooder);
  for (int fd : sinkFds) ::close(fd);

  const double perLink = duringFlood / static_cast<double>(links) / floodSeconds;
  const double total = duringFlood / floodSeconds;
  std::printf("flooder: %llu queries offered in %.2f s (%.0f/s)\n",
              static_cast<unsigned long long>(sent), floodSeconds, sent / floodSeconds);
  std::printf("servent: %lld descriptors dispatched, %d handshaken links at the end\n",
              static_cast<long long>(figures.messagesReceived), figures.handshaken);
  std::printf("forwarded during the flood: %.0f/s per sink link, %.0f/s in total\n", perLink,
              total);
  std::printf("received by the sinks in all: %llu of %llu expected (queries offered x %d)\n",
              static_cast<unsigned long long>(last), static_cast<unsigned long long>(expected),
              links);
  std::printf(
      "dropped: %lld (droppedMessages), %lld on the links, routing errors %lld, "
      "%lld bytes left queued\n",
      static_cast<long long>(figures.droppedMessages), static_cast<long long>(figures.linkDrops),
      static_cast<long long>(figures.routingErrors), static_cast<long long>(figures.queuedBytes));
  if (raw.sendsPerSecond > 0) {
    std::printf("ratio to the raw send rate: %.3f per sink link, %.3f in total\n",
                perLink / raw.sendsPerSecond, total / raw.sendsPerSecond);
  }
  return 0;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  int links = 10;
  double seconds = 3.0;
  double rawSeconds = 1.0;
  long size = static_cast<long>(qv::bench::kDefaultSize);
  double rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--links") {
      links = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (flag == "--raw-seconds") {
      rawSeconds = std::atof(argv[i + 1]);
    } else if (flag == "--size") {
      size = std::atol(argv[i + 1]);
    } else if (flag == "--rate") {
      rate = std::atof(argv[i + 1]);
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--links N] [--seconds S] [--raw-seconds S] [--size BYTES] [--rate R]\n",
          argv[0]);
      return 2;
    }
  }
  // Bounded: at most 60 s of flood, and no more sinks than the servent has
  // slots for beside the flooder's (entry 0 of the table is never used).
  constexpr int kMaxLinks = qv::net::kSlotCount - 2;
  if (links < 1 || links > kMaxLinks || !(seconds > 0 && seconds <= 60) ||
      !(rawSeconds > 0 && rawSeconds <= 60) || size < 23 || size > 1000 || !(rate >= 0)) {
    std::fprintf(stderr,
                 "--links 1..%d, --seconds and --raw-seconds above 0 and up to 60, "
                 "--size 23..1000, --rate 0 or above\n",
                 kMaxLinks);
    return 2;
  }
  return qv::bench::run(links, seconds, rawSeconds, static_cast<std::size_t>(size), rate);
}
