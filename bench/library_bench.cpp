// The shared library's two costs, each next to its plain counterpart in the
// same run, read as ratios:
//  - answering a query: FileTable::findMatches against the direct walk of
//    every entry through matchesQuery (the word rule), on 100,000 generated
//    names, for common, rare, multi-word, short and unmatched texts;
//  - scanning: scanAll + finish (walk, table, index) against a bare
//    readdir + fstatat walk of the same tree of 100,000 files in 2,000
//    folders, made in a temporary folder and removed afterwards.
// Usage: qv_library_bench [--no-scan]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "library/file_table.h"
#include "library/scanner.h"
#include "platform/event_loop.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using library::FileTable;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

void scanBench() {
  const std::string root =
      (std::filesystem::temp_directory_path() / ("qv-library-bench-" + std::to_string(::getpid())))
          .string();
  NameGenerator gen(7);
  constexpr int kFolders = 2000;
  constexpr int kPerFolder = 50;
  std::filesystem::create_directories(root);
  const auto made = Clock::now();
  for (int d = 0; d < kFolders; ++d) {
    // Two levels: 40 artists of 50 albums.
    const std::string folder =
        root + "/artist" + std::to_string(d / 50) + "/album" + std::to_string(d % 50);
    std::filesystem::create_directories(folder);
    for (int f = 0; f < kPerFolder; ++f) {
      std::string name = gen.name();
      if (f % 10 == 9) name += ".txt";  // one file in ten is not shared
      const std::string path = folder + "/" + std::to_string(f) + " " + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (f % 7 == 0 && ::ftruncate(fd, 3000000) != 0) std::perror("ftruncate");
        ::close(fd);
      }
    }
  }
  std::printf("\ntree: %d files in %d folders made in %.1f s under %s\n", kFolders * kPerFolder,
              kFolders, secondsSince(made), root.c_str());

  const library::ScanRequest request{root,
                                     "mp3;mp2;mp1;mpg;vqf;avi;mpeg;wav;mod;voc;it;xm;"
                                     "s3m;stm;wma;mov;asf;zip;rar"};
  double bestPlain = 1e9;
  double bestScan = 1e9;
  double bestWalkOnly = 1e9;
  double bestThread = 1e9;
  std::size_t progressCalls = 0;
  std::size_t plainFiles = 0;
  std::uint32_t shared = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    plainFiles = plainWalk(AT_FDCWD, root.c_str());
    bestPlain = std::min(bestPlain, secondsSince(start));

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
    const auto published = [&](library::FileTablePtr) {
      done = true;
      loop.stop();
    };
    library::Scanner scanner(
        loop, [&](std::uint32_t) { ++progressCalls; }, published);
    scanner.setOnUnhashed(published);
    start = Clock::now();
    scanner.requestScan(request);
    while (!done) loop.runOnce(true);
    bestThread = std::min(bestThread, secondsSince(start));
  }
  std::printf("plain readdir+fstatat walk: %zu files      %8.1f ms\n", plainFiles, bestPlain * 1e3);
  std::printf("scanAll (walk + table):     %u shared     %8.1f ms\n", shared, bestWalkOnly * 1e3);
  std::printf("scanAll + finish (index):                   %8.1f ms   ratio to plain walk %.2f\n",
              bestScan * 1e3, bestScan / bestPlain);
  std::printf(
      "Scanner thread to first table:              %8.1f ms   ratio to plain walk %.2f"
      " (%zu progress calls on the loop)\n",
      bestThread * 1e3, bestThread / bestPlain, progressCalls);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  bool scan = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-scan") == 0) scan = false;
  }
  qv::bench::queryBench();
  if (scan) qv::bench::scanBench();
  return 0;
}
