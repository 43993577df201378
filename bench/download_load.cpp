// The download client's CPU time per byte next to curl's: both fetch the
// same files, all at once, from the same HTTP server on 127.0.0.1
// (scripts/bench-downloads.sh starts nginx), one after the other in this
// run. The servent's side is the real engine: a servent (no pages) whose
// download client is asked, through startDownload, for one search result per
// file and runs until every download has ended; its CPU time is this
// process's (getrusage, every thread) over that interval. curl's is that of
// the curl processes (wait4), one per file, started together.
//
//   qv_download_load --port P --files LIST --dir FOLDER [--rounds N] [--curl PROGRAM]
//
// LIST has one line per file, "INDEX<TAB>SIZE<TAB>NAME": the servent asks
// for /get/INDEX/NAME, curl for the same address. The copies go into
// FOLDER/quorvane and FOLDER/curl, and are removed before each round; each
// copy's size is checked after it. Rounds alternate: servent, curl, servent,
// curl, ... One line per measured run:
//   result LABEL BYTES WALL_S CPU_S
// and exit status 1 when a download did not complete.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "pages/pages.h"
#include "platform/event_loop.h"
#include "platform/inet.h"

extern char** environ;

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct File {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::string name;
};

// The state of every download the client runs, by key (what the Downloads
// page would show, without the page).
class Downloads final : public http::DownloadObserver {
 public:
  void downloadLaunched(std::int64_t key, const gnutella::SearchResult& result,
                        const http::DownloadState& state) override {
    names[key] = result.fileName;
    states[key] = state.status;
  }
  void downloadChanged(std::int64_t key, const http::DownloadState& state) override {
    states[key] = state.status;
  }
  void downloadQueued(std::int64_t, const gnutella::SearchResult&) override {}
  void downloadDequeued(std::int64_t) override {}

  std::map<std::int64_t, std::string> names;
  std::map<std::int64_t, http::DownloadStatus> states;
};

struct Run {
  std::uint64_t bytes = 0;
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

std::vector<File> readList(const std::string& path) {
  std::vector<File> files;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find('\t');
    const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    File f;
    f.index = static_cast<std::uint32_t>(std::strtoul(line.substr(0, a).c_str(), nullptr, 10));
    f.size = static_cast<std::uint32_t>(
        std::strtoul(line.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
    f.name = line.substr(b + 1);
    files.push_back(f);
  }
  return files;
}

// Every copy exists with its file's size.
bool copiesWhole(const std::string& folder, const std::vector<File>& files) {
  for (const File& f : files) {
    struct stat st {};
    if (::stat((folder + "/" + f.name).c_str(), &st) != 0 || st.st_size != f.size) {
      std::fprintf(stderr, "%s/%s: not %u bytes\n", folder.c_str(), f.name.c_str(), f.size);
      return false;
    }
  }
  return true;
}

void emptyFolder(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
}

// The servent's download client fetching every file at once.
Run runServent(std::uint16_t port, const std::vector<File>& files, const std::string& folder,
               const std::string& work) {
  emptyFolder(folder);
  const std::string empty = work + "/empty";
  fs::create_directories(empty);
  std::ofstream(work + "/bench.ini") << "[Gnutella]\nport=0\nkeepupnet=0\ndownloadpath=" << folder
                                     << "\ndatabasepath=" << empty << "\n";
  platform::EventLoop loop;
  dialog::Dialogs dialogs;
  core::Servent servent(loop, core::ServentOptions{work + "/bench.ini", work + "/gnutella.net"});
  servent.start();
  Downloads downloads;
  servent.downloads().setObserver(&downloads);

  Run run;
  const double cpu0 = selfCpuSeconds();
  const Clock::time_point t0 = Clock::now();
  for (const File& f : files) {
    gnutella::SearchResult r;
    r.hostAddress = platform::addressFromOctets(127, 0, 0, 1);
    r.hostPort = port;
    r.fileName = f.name;
    r.fileIndex = f.index;
    r.fileSize = f.size;
    servent.downloads().startDownload(r);
  }
  auto finished = [&] {
    for (const auto& [key, status] : downloads.states) {
      if (!http::downloadEnded(status)) return false;
    }
    return true;
  };
  while (!finished()) loop.runOnce(true);
  run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu = selfCpuSeconds() - cpu0;
  run.ok = downloads.states.size() == files.size();
  for (const auto& [key, status] : downloads.states) {
    if (status != http::DownloadStatus::Complete) {
      std::fprintf(stderr, "servent: %s ended in state %d\n", downloads.names[key].c_str(),
                   static_cast<int>(status));
      run.ok = false;
    }
  }
  servent.downloads().setObserver(nullptr);
  servent.shutdown();
  run.ok = run.ok && copiesWhole(folder, files);
  for (const File& f : files) run.bytes += f.size;
  return run;
}

// One curl per file, all started together.
Run runCurl(const std::string& curl, std::uint16_t port, const std::vector<File>& files,
            const std::string& folder) {
  emptyFolder(folder);
  Run run;
  run.ok = true;
  std::vector<pid_t> children;
  const Clock::time_point t0 = Clock::now();
  for (const File& f : files) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/get/" +
                            std::to_string(f.index) + "/" + f.name;
    const std::string out = folder + "/" + f.name;
    std::vector<std::string> args = {curl, "-s", "-S", "-f", "-o", out, url};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, curl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn curl");
      run.ok = false;
      continue;
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) {
      run.ok = false;
      continue;
    }
    run.cpu += seconds(ru.ru_utime) + seconds(ru.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.ok = false;
  }
  run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  run.ok = run.ok && copiesWhole(folder, files);
  for (const File& f : files) run.bytes += f.size;
  return run;
}

void print(const char* label, const Run& run) {
  std::printf("result %s %llu %.3f %.3f\n", label, static_cast<unsigned long long>(run.bytes),
              run.wall, run.cpu);
  std::fflush(stdout);
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  int port = 0;
  std::string list;
  std::string dir;
  std::string curl = "/usr/bin/curl";
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--port" && hasValue) {
      port = std::atoi(argv[++i]);
    } else if (flag == "--files" && hasValue) {
      list = argv[++i];
    } else if (flag == "--dir" && hasValue) {
      dir = argv[++i];
    } else if (flag == "--rounds" && hasValue) {
      rounds = std::atoi(argv[++i]);
    } else if (flag == "--curl" && hasValue) {
      curl = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s --port P --files LIST --dir FOLDER [--rounds N] [--curl PROGRAM]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::vector<qv::bench::File> files = qv::bench::readList(list);
  if (port < 1 || port > 65535 || files.empty() || dir.empty() || rounds < 1 || rounds > 20) {
    std::fprintf(stderr, "--port 1..65535, a --files list with lines, --dir and --rounds 1..20\n");
    return 2;
  }
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    const qv::bench::Run servent =
        qv::bench::runServent(static_cast<std::uint16_t>(port), files, dir + "/quorvane", dir);
    qv::bench::print("quorvane", servent);
    const qv::bench::Run curlRun =
        qv::bench::runCurl(curl, static_cast<std::uint16_t>(port), files, dir + "/curl");
    qv::bench::print("curl", curlRun);
    ok = ok && servent.ok && curlRun.ok;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir + "/quorvane", ignored);
  std::filesystem::remove_all(dir + "/curl", ignored);
  return ok ? 0 : 1;
}
