// The shared library's costs, each next to its plain counterpart in the same
// run, read as ratios:
//  - answering a query: FileTable::findMatches against the direct walk of
//    every entry through matchesQuery (the word rule), on 100,000 generated
//    names, for common, rare, multi-word, short and unmatched texts;
//  - scanning: scanAll + finish (walk, table, index) and the scanner thread
//    to its first published table, against a bare readdir + fstatat walk of
//    the same tree of 110,000 files (100,000 shared) in 2,000 folders, made
//    in a temporary folder and removed afterwards;
//  - rescanning: a rescan with every hash in the cache, to the hashed table,
//    against find listing the tree with sizes and times;
//  - the loop while a library is published (--no-stall leaves it out): a
//    leaf servent with one ultrapeer (127.0.0.1) scans the tree, hashes it
//    and rescans it, while a 0.4 handshake every 5 ms measures how long the
//    loop keeps a new connection waiting.
// Usage: qv_library_bench [--no-queries] [--no-scan] [--no-stall]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "library/file_table.h"
#include "library/scanner.h"
#include "pages/pages.h"
#include "platform/event_loop.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using library::FileTable;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the whole process (all its threads): the work done, steadier
// than the time taken on a busy machine.
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Music-library-like names: "NN - Artist - Title (Tag).ext" and variants,
// title words drawn with a Zipf-like skew so that THE, LOVE or LIVE are common
// and most words rare.
class NameGenerator {
 public:
  explicit NameGenerator(unsigned seed) : random_(seed) {
    static const char* const kCommon[] = {
        "the",   "love", "you",   "me",   "my",    "of",    "in",    "a",    "to",
        "is",    "on",   "night", "live", "remix", "heart", "baby",  "time", "world",
        "dance", "girl", "blue",  "man",  "way",   "life",  "go",    "day",  "dream",
        "fire",  "home", "road",  "rain", "song",  "feel",  "light",
    };
    for (const char* w : kCommon) words_.push_back(w);
    static const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ter", "son", "ra",  "vel", "din",
                                             "mo",  "zan", "qui", "bel", "tor", "sha", "ne",  "pol",
                                             "gra", "fen", "ul",  "ix",  "ber", "an",  "ost", "wy"};
    // Several thousand invented words: the long tail.
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      const int parts = 2 + static_cast<int>(below(3));
      for (int p = 0; p < parts; ++p) w += kSyllables[below(std::size(kSyllables))];
      words_.push_back(w);
    }
    for (int i = 0; i < 800; ++i) {
      std::string a = capital(word()) + " " + capital(pickTail());
      if (below(4) == 0) a = "The " + a;
      artists_.push_back(a);
    }
  }

  std::string name() {
    static const char* const kExt[] = {".mp3", ".mp3", ".mp3", ".mp3", ".wav",
                                       ".mpg", ".avi", ".zip", ".ogg"};
    static const char* const kTags[] = {" (Live)",       " (Remix)",    " [Live at Wembley]",
                                        " (Radio Edit)", " (Acoustic)", " - live"};
    std::string n;
    const std::string& artist = artists_[below(artists_.size())];
    std::string title = capital(word());
    for (std::size_t i = 0, extra = below(4); i < extra; ++i)
      title.append(" ").append(capital(word()));
    switch (below(4)) {
      case 0:
        n.append(below(2) ? "0" : "1").append(std::to_string(below(10)));
        n.append(" - ").append(artist).append(" - ").append(title);
        break;
      case 1:
        n = artist + " - " + title;
        break;
      case 2:
        n = title + " - " + artist;
        break;
      default:
        n = lowerAll(artist) + "_-_" + lowerAll(title);
    }
    if (below(8) == 0) n += kTags[below(std::size(kTags))];
    return n + kExt[below(std::size(kExt))];
  }

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

 private:
  // Zipf-like: word i with weight about 1 / (i + 1).
  const std::string& word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(random_);
    const double n = static_cast<double>(words_.size());
    const auto i = static_cast<std::size_t>(std::exp(u * std::log(n + 1)) - 1);
    return words_[std::min(i, words_.size() - 1)];
  }
  const std::string& pickTail() { return words_[34 + below(words_.size() - 34)]; }
  static std::string capital(std::string w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    return w;
  }
  static std::string lowerAll(std::string w) {
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
  }

  std::mt19937 random_;
  std::vector<std::string> words_;
  std::vector<std::string> artists_;
};

// The word rule applied to every entry in order, as an unindexed servent does.
std::size_t directWalk(const FileTable& table, const std::string& text, std::uint32_t limit) {
  std::size_t found = 0;
  for (std::uint32_t k = 1; k <= table.fileCount() && found < limit; ++k) {
    if (library::matchesQuery(text, table.entry(k)->fileName)) ++found;
  }
  return found;
}

template <typename F>
double perCall(F&& f, double budgetSeconds = 0.25) {
  // Repeats until the budget is spent; the best of three rounds.
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      f();
      ++calls;
      elapsed = secondsSince(start);
    } while (elapsed < budgetSeconds / 3);
    best = std::min(best, elapsed / static_cast<double>(calls));
  }
  return best;
}

void queryBench() {
  NameGenerator gen(2026);
  FileTable table;
  for (std::uint32_t k = 0; k < library::kMaxFiles; ++k) table.add("/music", gen.name(), 4000000);
  const auto start = Clock::now();
  table.finish();
  std::printf("library: %u names, index built in %.1f ms\n", table.fileCount(),
              secondsSince(start) * 1e3);

  // A rare word: an invented tail word from an existing name.
  std::string rare;
  for (std::uint32_t k = 1; k <= table.fileCount() && rare.empty(); ++k) {
    const std::string& n = table.entry(k)->fileName;
    const std::size_t dash = n.rfind(" - ");
    if (dash == std::string::npos) continue;
    std::string w = n.substr(dash + 3);
    w = w.substr(0, w.find_first_of(" .("));
    if (w.size() >= 7 && table.findMatches(w, library::kFileTableSize).size() <= 20) rare = w;
  }

  struct Query {
    const char* kind;
    std::string text;
  };
  const Query queries[] = {
      {"common", "the"},        {"common", "LIVE"},
      {"common", "love"},       {"common", "*.mp3"},
      {"rare", rare},           {"rare", "wembley"},
      {"multi", "the live"},    {"multi", "love remix mp3"},
      {"multi", "night*dream"}, {"no match", "zeppelin"},
      {"no match", "qxj"},      {"no match", "the nothingness"},
      {"short", "a"},           {"short", "qx"},
  };
  std::printf("\n%-9s %-18s %7s %12s %12s %9s\n", "kind", "text", "results", "index us",
              "direct us", "speed-up");
  for (const Query& q : queries) {
    const std::size_t results = table.findMatches(q.text).size();
    if (results != directWalk(table, q.text, library::kMaxResults)) {
      std::printf("MISMATCH for \"%s\"\n", q.text.c_str());
    }
    const double indexed = perCall([&] { return table.findMatches(q.text); });
    const double direct = perCall([&] { return directWalk(table, q.text, library::kMaxResults); });
    std::printf("%-9s %-18s %7zu %12.2f %12.1f %8.0fx\n", q.kind, q.text.c_str(), results,
                indexed * 1e6, direct * 1e6, direct / indexed);
  }
}

// --- scanning -----------------------------------------------------------------

// A tree of music-like files: 40 artists of 50 albums, each album 50 shared
// files and 5 that are not (".txt"); one shared file in seven is 3,000 bytes
// (sparse), the others empty. 100,000 shared names, so the table fills at
// 99,999.
struct Tree {
  std::string parent;  // holds the tree and the hash cache
  std::string root;
  std::size_t files = 0;

  Tree() {
    parent = (std::filesystem::temp_directory_path() /
              ("qv-library-bench-" + std::to_string(::getpid())))
                 .string();
    root = parent + "/music";
    NameGenerator gen(7);
    constexpr int kFolders = 2000;
    constexpr int kShared = 50;
    constexpr int kOthers = 5;
    const auto made = Clock::now();
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder =
          root + "/artist" + std::to_string(d / 50) + "/album" + std::to_string(d % 50);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < kShared + kOthers; ++f) {
        std::string name = std::to_string(f) + " " + gen.name();
        if (name.ends_with(".ogg")) name.replace(name.size() - 3, 3, "mp3");  // not in the list
        if (f >= kShared) name += ".txt";
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        ++files;
        if (f % 7 == 0 && ::ftruncate(fd, 3000) != 0) std::perror("ftruncate");
        ::close(fd);
      }
    }
    std::printf("\ntree: %zu files in %d folders made in %.1f s under %s\n", files, kFolders,
                secondsSince(made), root.c_str());
  }
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(parent, ignored);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  library::ScanRequest request(std::string cacheFile = {}) const {
    return library::ScanRequest{root, kExtensions, std::move(cacheFile)};
  }
  static constexpr const char* kExtensions =
      "mp3;mp2;mp1;mpg;vqf;avi;mpeg;wav;mod;voc;it;xm;s3m;stm;wma;mov;asf;zip;rar";
};

std::size_t plainWalk(int parentFd, const char* name) {
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t files = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files += plainWalk(fd, e->d_name);
    } else {
      ++files;
    }
  }
  ::closedir(dir);
  return files;
}

// find listing every file with its size, modification time and path, its
// output thrown away: the file system's own pace for what a rescan must learn.
double timeFind(const std::string& root) {
  const std::string command = "find '" + root + "' -printf '%s %T@ %p\\n' > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::printf("find failed\n");
  return secondsSince(start);
}

// Runs the loop until `done`, at most `limitSeconds`.
template <typename Done>
bool runUntil(platform::EventLoop& loop, Done done, double limitSeconds = 600) {
  const auto start = Clock::now();
  while (!done()) {
    if (secondsSince(start) > limitSeconds) return false;
    loop.runOnce(true);
  }
  return true;
}

void scanBench(const Tree& tree) {
  const library::ScanRequest request = tree.request();
  double bestPlain = 1e9;
  double bestScan = 1e9;
  double bestWalkOnly = 1e9;
  double bestThread = 1e9;
  double bestPlainCpu = 1e9;
  double bestThreadCpu = 1e9;
  std::size_t progressCalls = 0;
  std::size_t plainFiles = 0;
  std::uint32_t shared = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    double cpu = processCpuSeconds();
    plainFiles = plainWalk(AT_FDCWD, tree.root.c_str());
    bestPlain = std::min(bestPlain, secondsSince(start));
    bestPlainCpu = std::min(bestPlainCpu, processCpuSeconds() - cpu);

    start = Clock::now();
    FileTable table;
    library::scanAll(
        request, table, [] { return false; }, [] {});
    const double walked = secondsSince(start);
    table.finish();
    bestScan = std::min(bestScan, secondsSince(start));
    bestWalkOnly = std::min(bestWalkOnly, walked);
    shared = table.fileCount();

    // The same through the scanner thread, progress wake-ups included, from
    // the request to the first table published on the loop thread (the
    // files are shared from then on; their hashes, read afterwards, are not
    // counted here: the scanner is ended before they are).
    platform::EventLoop loop;
    progressCalls = 0;
    bool done = false;
    const auto published = [&](library::FileTablePtr) { done = true; };
    library::Scanner scanner(
        loop, [&](std::uint32_t) { ++progressCalls; }, published);
    scanner.setOnUnhashed(published);
    start = Clock::now();
    cpu = processCpuSeconds();
    scanner.requestScan(request);
    runUntil(loop, [&] { return done; });
    bestThread = std::min(bestThread, secondsSince(start));
    bestThreadCpu = std::min(bestThreadCpu, processCpuSeconds() - cpu);
  }
  std::printf("plain readdir+fstatat walk: %zu files      %8.1f ms\n", plainFiles, bestPlain * 1e3);
  std::printf("scanAll (walk + table):     %u shared     %8.1f ms\n", shared, bestWalkOnly * 1e3);
  std::printf("scanAll + finish (index):                   %8.1f ms   ratio to plain walk %.2f\n",
              bestScan * 1e3, bestScan / bestPlain);
  std::printf(
      "Scanner thread to first table:              %8.1f ms   ratio to plain walk %.2f"
      " (%zu progress calls on the loop)\n",
      bestThread * 1e3, bestThread / bestPlain, progressCalls);
  std::printf(
      "  CPU time, all threads: plain walk %.1f ms, scanner to first table %.1f ms, ratio %.2f\n",
      bestPlainCpu * 1e3, bestThreadCpu * 1e3, bestThreadCpu / bestPlainCpu);
}

// A rescan of the same tree with every hash in the cache: from the request
// to the hashed table on the loop thread, beside find listing the tree.
void rescanBench(const Tree& tree) {
  const std::string cacheFile = tree.parent + "/sharehash.dat";
  platform::EventLoop loop;
  std::size_t finished = 0;
  library::FileTablePtr last;
  library::Scanner scanner(loop, nullptr, [&](library::FileTablePtr table) {
    last = std::move(table);
    ++finished;
  });
  auto start = Clock::now();
  scanner.requestScan(tree.request(cacheFile));
  runUntil(loop, [&] { return finished == 1; });
  std::printf("\nfirst scan with hashing: %u files, %u read, %.1f s\n", last->fileCount(),
              last->filesHashed(), secondsSince(start));

  double bestFind = 1e9;
  double bestRescan = 1e9;
  std::uint32_t readAgain = 0;
  for (int round = 0; round < 7; ++round) {
    bestFind = std::min(bestFind, timeFind(tree.root));
    start = Clock::now();
    scanner.requestScan(tree.request(cacheFile));
    runUntil(loop, [&] { return finished == static_cast<std::size_t>(round) + 2; });
    bestRescan = std::min(bestRescan, secondsSince(start));
    readAgain += last->filesHashed();
  }
  std::printf("find -printf '%%s %%T@ %%p\\n':              %8.1f ms\n", bestFind * 1e3);
  std::printf(
      "warm rescan to the hashed table:            %8.1f ms   ratio to find %.2f"
      " (%u files read again)\n",
      bestRescan * 1e3, bestRescan / bestFind, readAgain);
}

// --- the loop while a library is published -------------------------------------

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `in` until it holds `marker`; false on a closed link or timeout.
bool readUntil(int fd, std::string& in, std::string_view marker) {
  char buffer[4096];
  while (in.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// An ultrapeer we are the leaf of, on a thread of its own: it takes a plain
// (not deflated) 0.6 link and counts the route table updates that arrive.
class Ultrapeer {
 public:
  explicit Ultrapeer(std::uint16_t port) : fd_(connectLoopback(port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Ultrapeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Ultrapeer(const Ultrapeer&) = delete;
  Ultrapeer& operator=(const Ultrapeer&) = delete;

  int resets() const { return resets_.load(); }
  int patches() const { return patches_.load(); }
  bool linked() const { return linked_.load(); }

 private:
  void run() {
    std::string in;
    if (fd_ < 0 ||
        !sendAll(fd_, "GNUTELLA CONNECT/0.6\r\nUser-Agent: Bench\r\nX-Ultrapeer: True\r\n\r\n") ||
        !readUntil(fd_, in, "\r\n\r\n") || in.rfind("GNUTELLA/0.6 200", 0) != 0 ||
        !sendAll(fd_, "GNUTELLA/0.6 200 OK\r\n\r\n")) {
      std::printf("the ultrapeer link failed: %s\n", in.c_str());
      return;
    }
    in.erase(0, in.find("\r\n\r\n") + 4);
    linked_ = true;
    timeval none{0, 0};  // from here on, wait for as long as it takes
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    char buffer[1 << 16];
    for (;;) {
      while (in.size() >= 23) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(in.data());
        const std::uint32_t length = h[19] | h[20] << 8 | h[21] << 16 |
                                     static_cast<std::uint32_t>(h[22]) << 24;
        if (in.size() < 23 + std::size_t{length}) break;
        if (h[16] == 0x30 && length > 0) (h[23] == 0 ? resets_ : patches_)++;
        in.erase(0, 23 + std::size_t{length});
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::atomic<int> resets_{0};
  std::atomic<int> patches_{0};
  std::atomic<bool> linked_{false};
  std::thread thread_;
};

// A 0.4 handshake every 5 ms on a new connection, timed from connect() to
// the servent's OK: a loop that is held answers late.
class HandshakeProbe {
 public:
  explicit HandshakeProbe(std::uint16_t port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~HandshakeProbe() { stop(); }
  HandshakeProbe(const HandshakeProbe&) = delete;
  HandshakeProbe& operator=(const HandshakeProbe&) = delete;

  // Asks the probe to end after the handshake under way; done() then tells
  // when it has (the loop must keep running until then to answer it).
  void requestStop() { stop_ = true; }
  bool done() const { return done_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Seconds each probe waited, in order (after stop()).
  const std::vector<double>& waits() const { return waits_; }
  int failures() const { return failures_; }
  const std::string& firstFailure() const { return firstFailure_; }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_) {
      const auto start = Clock::now();
      const int fd = connectLoopback(port_);
      std::string in;
      if (fd >= 0 && sendAll(fd, "GNUTELLA CONNECT/0.4\n\n") &&
          readUntil(fd, in, "GNUTELLA OK\n")) {
        waits_.push_back(secondsSince(start));
      } else {
        if (failures_++ == 0) {
          firstFailure_ = "errno " + std::to_string(errno) + ", got \"" + in + "\"";
        }
      }
      if (fd >= 0) ::close(fd);
      next += std::chrono::milliseconds(5);
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
    done_ = true;
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::vector<double> waits_;
  int failures_ = 0;
  std::string firstFailure_;
  std::thread thread_;
};

void printWaits(const char* what, std::vector<double> waits, int failures) {
  if (waits.empty()) {
    std::printf("%-34s no probe answered (%d failed)\n", what, failures);
    return;
  }
  std::sort(waits.begin(), waits.end());
  const auto at = [&](double q) {
    return waits[std::min(waits.size() - 1, static_cast<std::size_t>(q * waits.size()))] * 1e3;
  };
  const auto over = std::count_if(waits.begin(), waits.end(), [](double w) { return w > 0.005; });
  std::printf("%-34s %5zu probes: median %6.2f ms, 99%% %6.2f ms, max %7.2f ms, %zu over 5 ms,"
              " %d failed\n",
              what, waits.size(), at(0.5), at(0.99), waits.back() * 1e3,
              static_cast<std::size_t>(over), failures);
}

// A leaf servent with one ultrapeer publishes the tree's library (the table
// at the end of the walk, then the hashed one) and then rescans it unchanged,
// while the probe measures how long the loop keeps it waiting.
void stallBench(const Tree& tree) {
  const std::string dir = tree.parent + "/servent";
  std::filesystem::create_directories(dir);
  {
    std::ofstream ini(dir + "/bench.ini");
    ini << "[Gnutella]\nport=0\nkeepupnet=0\ngnutella06=1\ngwebcaches=\n";
  }
  platform::EventLoop loop;
  core::ServentOptions options{dir + "/bench.ini", dir + "/gnutella.net"};
  options.hashCachePath = dir + "/sharehash.dat";
  dialog::Dialogs dialogs;
  core::Servent servent(loop, options);
  servent.start();
  const std::uint16_t port = servent.listener().port();

  Ultrapeer ultrapeer(port);
  runUntil(loop, [&] { return ultrapeer.patches() > 0; }, 10);
  std::printf("\nleaf with one ultrapeer: the empty library's table arrived: %s\n",
              ultrapeer.patches() > 0 ? "yes" : "NO");

  // Runs the loop until `done`, keeping the most CPU time one turn of the
  // loop took: the longest the loop held everything else, whatever the
  // machine's load does to the probe's figures.
  double longestTurn = 0;
  const auto runMeasured = [&](auto done, double limitSeconds) {
    const auto start = Clock::now();
    while (!done() && secondsSince(start) < limitSeconds) {
      const double cpu = threadCpuSeconds();
      loop.runOnce(true);
      longestTurn = std::max(longestTurn, threadCpuSeconds() - cpu);
    }
  };

  const auto publishAndProbe = [&](const char* what, std::size_t tables) {
    const int resetsBefore = ultrapeer.resets();
    HandshakeProbe probe(port);
    runUntil(loop, [] { return false; }, 0.1);  // the probe's pace before
    longestTurn = 0;
    std::size_t published = 0;
    // Watched, not held: a table is the servent's to free.
    std::weak_ptr<const FileTable> seen = servent.library().fileTable();
    const auto start = Clock::now();
    servent.library().requestScan(tree.request());
    runMeasured(
        [&] {
          const library::FileTablePtr current = servent.library().fileTable();
          if (seen.owner_before(current) || current.owner_before(seen)) {
            seen = current;
            ++published;
          }
          return published >= tables && !servent.library().scanning();
        },
        600);
    const double took = secondsSince(start);
    runMeasured([] { return false; }, 0.5);  // what follows the last table
    probe.requestStop();
    runMeasured([&] { return probe.done(); }, 10);
    probe.stop();
    printWaits(what, probe.waits(), probe.failures());
    if (probe.failures() > 0) {
      std::printf("%-34s first failure: %s\n", "", probe.firstFailure().c_str());
    }
    std::printf("%-34s longest loop turn: %.2f ms CPU\n", "", longestTurn * 1e3);
    std::printf("%-34s %zu table(s) of %u files in %.2f s; route tables sent: %d\n", "", published,
                servent.library().fileCount(), took, ultrapeer.resets() - resetsBefore);
  };
  publishAndProbe("first scan (unhashed, hashed):", 2);
  publishAndProbe("rescan, nothing changed:", 1);
  servent.shutdown();
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  bool queries = true;
  bool scan = true;
  bool stall = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-queries") {
      queries = false;
    } else if (flag == "--no-scan") {
      scan = false;
    } else if (flag == "--no-stall") {
      stall = false;
    } else {
      std::fprintf(stderr, "usage: %s [--no-queries] [--no-scan] [--no-stall]\n", argv[0]);
      return 2;
    }
  }
  if (queries) qv::bench::queryBench();
  if (!scan && !stall) return 0;
  const qv::bench::Tree tree;
  if (scan) {
    qv::bench::scanBench(tree);
    qv::bench::rescanBench(tree);
  }
  if (stall) qv::bench::stallBench(tree);
  return 0;
}
