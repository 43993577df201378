// Download load against an HTTP file server on 127.0.0.1, for weighing the
// server's CPU time per byte served. One thread, non-blocking sockets, one
// epoll set and one shared receive buffer, so that the client itself stays
// cheap. Each connection asks for a file with an HTTP/1.0 GET, counts the
// body bytes and, when the server closes, asks again on a new connection
// (the next URL in turn). After a warm-up the client reads the server
// processes' CPU time (utime + stime from /proc/PID/stat), counts the body
// bytes received for the measured seconds, and reads the CPU time again.
//
//   qv_upload_load --port P --urls FILE [--connections N] [--seconds S]
//                  [--warmup S] [--pids PID[,PID...]] [--pending K] [--label NAME]
//   qv_upload_load --port P --list      the /get/ links of a servent's status page
//   qv_upload_load --free-port          a loopback port that was free a moment ago
//
// --pending caps the connections that wait for a response head, so that a
// server with a short listen backlog is never sent more connection attempts
// than it can queue (a dropped SYN would stall that connection for a second).
// The last line of a load run is machine-readable:
//   result LABEL BYTES SECONDS SERVER_CPU_S CLIENT_CPU_S FILES SHORT ERRORS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loopback.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBuffer = 1 << 20;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::string_view kUserAgent = "Mozilla/5.0";

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// utime + stime of the processes, in seconds; negative when one is gone.
double processCpuSeconds(const std::vector<int>& pids) {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  double total = 0;
  for (int pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    const char* p = line.c_str() + close + 1;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
        2) {
      return -1;
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return total;
}

double ownCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// --- the load ----------------------------------------------------------------

// Connections that share one source address (127.1.x.y).
constexpr std::size_t kSlotsPerSource = 4;

struct Conn {
  enum class State { Idle, Connecting, Head, Body };
  int fd = -1;
  State state = State::Idle;
  std::string request;
  std::string head;
  bool ok = false;          // status 200 or 206
  long long expected = -1;  // Content-length, -1 when none was given
  long long body = 0;
};

struct Totals {
  long long bytes = 0;  // body bytes
  long long files = 0;  // bodies received whole
  long long shortBodies = 0;
  long long errors = 0;  // refused, reset, or not a 200 answer
};

class Load {
 public:
  Load(std::uint16_t port, std::vector<std::string> urls, int connections, int pending)
      : address_(loopback(port)),
        urls_(std::move(urls)),
        conns_(static_cast<std::size_t>(connections)),
        pendingLimit_(pending),
        buffer_(new char[kReceiveBuffer]) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Load() {
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  // Runs until `seconds` from now have passed.
  void runFor(double seconds) {
    if (!started_) {
      started_ = true;
      for (std::size_t i = 0; i < conns_.size(); ++i) idle_.push_back(i);
    }
    const Clock::time_point start = Clock::now();
    std::vector<epoll_event> events(conns_.size() + 1);
    for (;;) {
      startIdle();
      const double left = seconds - secondsSince(start);
      if (left <= 0) return;
      const int timeout = static_cast<int>(left * 1000) + 1;
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int k = 0; k < n; ++k) {
        onEvent(events[static_cast<std::size_t>(k)].data.u64,
                events[static_cast<std::size_t>(k)].events);
      }
    }
  }

  const Totals& totals() const { return totals_; }

 private:
  void startIdle() {
    // Bounded: a connection that fails at once goes back to the end of the queue.
    for (std::size_t tries = idle_.size(); tries > 0 && pending_ < pendingLimit_; --tries) {
      const std::size_t i = idle_.front();
      idle_.pop_front();
      start(i);
    }
  }

  void start(std::size_t i) {
    Conn& c = conns_[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      ++totals_.errors;
      idle_.push_back(i);
      return;
    }
    const std::string& url = urls_[next_++ % urls_.size()];
    c.request = "GET " + url + " HTTP/1.0\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n\r\n";
    c.head.clear();
    c.ok = false;
    c.expected = -1;
    c.body = 0;
    c.state = Conn::State::Connecting;
    ++pending_;
    // Each connection comes from a loopback address of its slot's own, four
    // slots to an address: the servent serves one address only a few
    // requests at once, and a load of hundreds from one address would
    // measure its 503s. Every server under test sees the same spread.
    sockaddr_in source = loopback(0);
    const std::size_t group = i / kSlotsPerSource;
    source.sin_addr.s_addr = htonl(0x7F010000u | static_cast<std::uint32_t>(group / 250) << 8 |
                                   static_cast<std::uint32_t>(group % 250 + 1));
    if (::bind(c.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      end(i, true);
      return;
    }
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    if (rc != 0 && errno != EINPROGRESS) {
      end(i, true);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void end(std::size_t i, bool error) {
    Conn& c = conns_[i];
    if (c.state == Conn::State::Connecting || c.state == Conn::State::Head) --pending_;
    if (error || !c.ok) {
      ++totals_.errors;
    } else if (c.expected >= 0 && c.body < c.expected) {
      ++totals_.shortBodies;
    } else {
      ++totals_.files;
    }
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    c.state = Conn::State::Idle;
    idle_.push_back(i);
  }

  void onEvent(std::uint64_t i, std::uint32_t events) {
    Conn& c = conns_[i];
    if (c.state == Conn::State::Connecting) {
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0 || (events & EPOLLERR)) {
        end(i, true);
        return;
      }
      // A request this short always fits an empty socket buffer.
      if (::send(c.fd, c.request.data(), c.request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(c.request.size())) {
        end(i, true);
        return;
      }
      c.state = Conn::State::Head;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      return;
    }
    // One read per event: the set is level-triggered, so what is left
    // reports again, and a short read costs no extra call to find EAGAIN.
    const ssize_t n = ::recv(c.fd, buffer_.get(), kReceiveBuffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      end(i, true);
      return;
    }
    if (n == 0) {
      end(i, c.state != Conn::State::Body);
      return;
    }
    if (c.state == Conn::State::Body) {
      c.body += n;
      totals_.bytes += n;
      return;
    }
    takeHead(i, std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
  }

  void takeHead(std::size_t i, std::string_view data) {
    Conn& c = conns_[i];
    const std::size_t before = c.head.size();
    c.head.append(data.substr(0, kHeadLimit - std::min(kHeadLimit, before)));
    const std::size_t blank = c.head.find("\r\n\r\n");
    if (blank == std::string::npos) {
      if (c.head.size() >= kHeadLimit) end(i, true);
      return;
    }
    const std::string_view head(c.head.data(), blank + 2);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    c.ok = status.find(" 200 ") != std::string_view::npos ||
           status.find(" 206 ") != std::string_view::npos;
    for (std::size_t p = lineEnd + 2; p < head.size();) {
      const std::size_t e = head.find("\r\n", p);
      const std::string_view line = head.substr(p, e - p);
      if (startsWithNoCase(line, "content-length:")) {
        c.expected = std::atoll(std::string(line.substr(15)).c_str());
      }
      p = e + 2;
    }
    c.state = Conn::State::Body;
    --pending_;
    const std::size_t bodyStart = blank + 4 - before;  // offset of the body in `data`
    const auto rest = static_cast<long long>(data.size() - bodyStart);
    c.body += rest;
    totals_.bytes += rest;
  }

  sockaddr_in address_;
  std::vector<std::string> urls_;
  std::vector<Conn> conns_;
  std::deque<std::size_t> idle_;
  int pendingLimit_;
  int pending_ = 0;
  std::size_t next_ = 0;
  bool started_ = false;
  int epoll_ = -1;
  std::unique_ptr<char[]> buffer_;
  Totals totals_;
};

// --- helpers for the script ------------------------------------------------------

// GET / from a servent and print its /get/ links; 1 when it does not answer.
int listLinks(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 1;
  }
  constexpr std::string_view kRequest = "GET / HTTP/1.0\r\n\r\n";
  ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  std::string page;
  char chunk[65536];
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    page.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  constexpr std::string_view kHref = "href=\"";
  for (std::size_t p = page.find(kHref); p != std::string::npos; p = page.find(kHref, p)) {
    p += kHref.size();
    const std::size_t e = page.find('"', p);
    if (e == std::string::npos) break;
    const std::string_view link(page.data() + p, e - p);
    if (link.starts_with("/get/"))
      std::printf("%.*s\n", static_cast<int>(link.size()), link.data());
    p = e;
  }
  return 0;
}

int printFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return 1;
  }
  std::printf("%u\n", ntohs(sa.sin_port));
  ::close(fd);
  return 0;
}

std::vector<int> parsePids(const std::string& text) {
  std::vector<int> pids;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t e = text.find(',', p);
    if (e == std::string::npos) e = text.size();
    const int pid = std::atoi(text.substr(p, e - p).c_str());
    if (pid > 0) pids.push_back(pid);
    p = e + 1;
  }
  return pids;
}

int runLoad(std::uint16_t port, const std::string& urlFile, int connections, double seconds,
            double warmup, const std::vector<int>& pids, int pending, const std::string& label) {
  std::vector<std::string> urls;
  std::ifstream in(urlFile);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("/")) urls.push_back(line);
  }
  if (urls.empty()) {
    std::fprintf(stderr, "no URLs in %s\n", urlFile.c_str());
    return 1;
  }
  Load load(port, std::move(urls), connections, pending);
  load.runFor(warmup);
  const Totals before = load.totals();
  const double serverBefore = processCpuSeconds(pids);
  const double clientBefore = ownCpuSeconds();
  const Clock::time_point start = Clock::now();
  load.runFor(seconds);
  const double elapsed = secondsSince(start);
  const double serverAfter = processCpuSeconds(pids);
  const double clientCpu = ownCpuSeconds() - clientBefore;
  const Totals& after = load.totals();
  if (!pids.empty() && (serverBefore < 0 || serverAfter < 0)) {
    std::fprintf(stderr, "%s: a server process is gone\n", label.c_str());
    return 1;
  }
  const double serverCpu = pids.empty() ? 0.0 : serverAfter - serverBefore;
  const long long bytes = after.bytes - before.bytes;
  std::printf("result %s %lld %.3f %.3f %.3f %lld %lld %lld\n", label.c_str(), bytes, elapsed,
              serverCpu, clientCpu, after.files - before.files,
              after.shortBodies - before.shortBodies, after.errors - before.errors);
  return bytes > 0 ? 0 : 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  int port = 0;
  std::string urls;
  int connections = 300;
  double seconds = 10.0;
  double warmup = 3.0;
  int pending = 8;
  std::string pids;
  std::string label = "server";
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--free-port") return qv::bench::printFreePort();
    if (flag == "--list") {
      list = true;
    } else if (flag == "--port" && hasValue) {
      port = std::atoi(argv[++i]);
    } else if (flag == "--urls" && hasValue) {
      urls = argv[++i];
    } else if (flag == "--connections" && hasValue) {
      connections = std::atoi(argv[++i]);
    } else if (flag == "--seconds" && hasValue) {
      seconds = std::atof(argv[++i]);
    } else if (flag == "--warmup" && hasValue) {
      warmup = std::atof(argv[++i]);
    } else if (flag == "--pending" && hasValue) {
      pending = std::atoi(argv[++i]);
    } else if (flag == "--pids" && hasValue) {
      pids = argv[++i];
    } else if (flag == "--label" && hasValue) {
      label = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s --port P --urls FILE [--connections N] [--seconds S] [--warmup S]\n"
                   "          [--pids PID,...] [--pending K] [--label NAME]\n"
                   "       %s --port P --list\n"
                   "       %s --free-port\n",
                   argv[0], argv[0], argv[0]);
      return 2;
    }
  }
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "--port 1..65535 is needed\n");
    return 2;
  }
  if (list) return qv::bench::listLinks(static_cast<std::uint16_t>(port));
  // Bounded: at most 60 s of load, at most 5000 connections.
  if (urls.empty() || connections < 1 || connections > 5000 || !(seconds > 0 && seconds <= 60) ||
      !(warmup >= 0 && warmup <= 60) || pending < 1) {
    std::fprintf(stderr,
                 "--urls FILE, --connections 1..5000, --seconds above 0 and up to 60, "
                 "--warmup 0..60, --pending 1 or more\n");
    return 2;
  }
  return qv::bench::runLoad(static_cast<std::uint16_t>(port), urls, connections, seconds, warmup,
                            qv::bench::parsePids(pids), pending, label);
}
