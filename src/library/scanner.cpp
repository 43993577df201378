#include "library/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "library/extension_rule.h"
#include "library/hash_cache.h"
#include "platform/async_wake.h"

namespace qv::library {

namespace {

// A folder deeper than this (as a path) could not be opened by its path, so
// none of its files could be served: the walk does not go there. This also
// bounds the walk's memory and open folders on a pathologically deep tree.
constexpr std::size_t kMaxDirectoryPath = PATH_MAX - 1;

struct OpenFolder {
  DIR* dir;
  int fd;
  std::string path;
};

// A folder that is not there, not a folder or not ours to read is simply not
// part of the library. Any other failure (descriptors or memory running out,
// an I/O error) passes, and leaves the scan incomplete: noted in the table.
void noteIfPassing(int error, FileTable& table) {
  switch (error) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
      return;
    default:
      table.noteFailure(std::strerror(error));
  }
}

// Opens a folder for listing; records it as visited. Null when it cannot be
// opened (a passing reason noted in `table`) or has been walked already (a
// link back to it).
DIR* openFolder(int parentFd, const char* name, std::set<std::pair<dev_t, ino_t>>& visited,
                int* fdOut, FileTable& table) {
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    noteIfPassing(errno, table);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    noteIfPassing(errno, table);
    ::close(fd);
    return nullptr;
  }
  if (!visited.emplace(st.st_dev, st.st_ino).second) {
    ::close(fd);
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    noteIfPassing(errno, table);
    ::close(fd);
    return nullptr;
  }
  *fdOut = fd;
  return dir;
}

void walk(const std::string& directory, ExtensionRule& rule, FileTable& table,
          const std::function<bool()>& stop, const std::function<void()>& progress) {
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<OpenFolder> stack;
  int fd = -1;
  DIR* root = openFolder(AT_FDCWD, directory.c_str(), visited, &fd, table);
  if (root == nullptr) return;
  stack.push_back(OpenFolder{root, fd, directory});

  while (!stack.empty()) {
    if (stop && stop()) break;
    errno = 0;
    const dirent* e = ::readdir(stack.back().dir);
    if (e == nullptr) {
      noteIfPassing(errno, table);  // 0 at the end of the listing
      ::closedir(stack.back().dir);
      stack.pop_back();
      continue;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    const int folderFd = stack.back().fd;

    bool isFolder = false;
    bool haveStat = false;
    struct stat st;
    switch (e->d_type) {
      case DT_DIR:
        isFolder = true;
        break;
      case DT_REG:
        break;
      case DT_LNK:
      case DT_UNKNOWN:
        // Follow the link (or ask the file system) to learn what it is.
        if (::fstatat(folderFd, name, &st, 0) != 0) continue;
        haveStat = true;
        isFolder = S_ISDIR(st.st_mode);
        if (!isFolder && !S_ISREG(st.st_mode)) continue;
        break;
      default:
        continue;  // pipes, sockets and devices are not files to share
    }

    if (isFolder) {
      const std::string& parent = stack.back().path;
      const std::size_t nameLength = std::char_traits<char>::length(name);
      if (parent.size() + 1 + nameLength > kMaxDirectoryPath) continue;
      DIR* dir = openFolder(folderFd, name, visited, &fd, table);
      if (dir == nullptr) continue;
      std::string path;
      path.reserve(parent.size() + 1 + nameLength);
      path.append(parent).append("/").append(name, nameLength);
      stack.push_back(OpenFolder{dir, fd, std::move(path)});
      continue;
    }

    if (table.fileCount() >= kMaxFiles) continue;  // full: the walk goes on, storing nothing
    if (!rule.matches(name)) continue;
    if (!haveStat) {
      if (::fstatat(folderFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    // Sizes travel as 32-bit numbers in hits and heads, so a larger file is
    // never served: it is not listed or offered either.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSharedFileSize) continue;
    if (table.add(stack.back().path, name, static_cast<std::uint64_t>(st.st_size)) && progress) {
      progress();
    }
  }
  for (OpenFolder& folder : stack) ::closedir(folder.dir);
}

}  // namespace

void scanDirectory(const std::string& directory, const std::string& extensions, FileTable& table,
                   const std::function<bool()>& stop, const std::function<void()>& progress) {
  ExtensionRule rule(extensions);
  walk(directory, rule, table, stop, progress);
}

void scanAll(const ScanRequest& request, FileTable& table, const std::function<bool()>& stop,
             const std::function<void()>& progress) {
  ExtensionRule rule(request.extensions);
  const std::string& list = request.directories;
  std::size_t start = 0;
  while (start <= list.size()) {
    if (stop && stop()) return;
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) walk(list.substr(start, end - start), rule, table, stop, progress);
    start = end + 1;
  }
}

// ---------------------------------------------------------------------------
// The scanner thread

// Progress reaches the loop thread at most this often (the status text does
// not need more, and every wake-up costs the loop a turn).
constexpr std::chrono::milliseconds kProgressInterval{10};

struct Scanner::Impl {
  // What goes back to the loop thread, in order. Consecutive counts collapse
  // into the latest.
  struct Event {
    FileTablePtr table;  // set: a finished scan (or its unhashed table); unset: progress
    std::uint32_t count = 0;
    bool unhashed = false;  // the table before the files missing from the cache were read
  };

  Impl(platform::EventLoop& loop, std::function<void(std::uint32_t)> progress,
       std::function<void(FileTablePtr)> finished, ScanFunction scanFunction)
      : onProgress(std::move(progress)),
        onFinished(std::move(finished)),
        scan(std::move(scanFunction)),
        wake(loop, [this] { drain(); }) {}

  void work();
  void hash(const std::string& cacheFile, FileTable& table,
            const std::function<bool()>& stopRequested);
  void drain();
  void post(Event event);

  std::function<void(std::uint32_t)> onProgress;
  std::function<void(FileTablePtr)> onFinished;
  std::function<void(FileTablePtr)> onUnhashed;  // loop thread
  std::atomic<bool> wantsUnhashed{false};
  ScanFunction scan;

  mutable std::mutex mutex;
  std::condition_variable requested;
  std::optional<ScanRequest> pending;  // guarded by mutex
  bool running = false;                // guarded: a scan is under way
  bool quitting = false;               // guarded
  std::uint32_t undelivered = 0;       // guarded: finished tables not yet handed over
  std::deque<Event> events;            // guarded
  std::chrono::steady_clock::time_point lastProgressWake;  // guarded
  bool wakeSent = false;                                   // guarded

  // Worker thread only: the hashes of the last scan and the file they came from.
  HashCache hashes;
  std::string hashesLoadedFrom;
  bool hashesLoaded = false;

  std::atomic<bool> stopScan{false};
  // Loop thread only.
  bool stopped = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  platform::AsyncWake wake;
  std::thread worker;  // started last, joined by stop()
};

void Scanner::Impl::post(Event event) {
  bool wakeLoop = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Once a wake-up is on its way, the drain it causes takes this event too.
    // A count alone wakes the loop at most once per interval; the latest
    // count waits in the queue, ahead of the finished table.
    if (!wakeSent) {
      if (event.table) {
        wakeLoop = true;
      } else {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastProgressWake >= kProgressInterval) {
          lastProgressWake = now;
          wakeLoop = true;
        }
      }
      wakeSent = wakeLoop;
    }
    if (event.table && event.unhashed) {
      events.push_back(std::move(event));
    } else if (event.table) {
      running = false;
      ++undelivered;
      events.push_back(std::move(event));
    } else if (!events.empty() && !events.back().table) {
      events.back().count = event.count;
    } else {
      events.push_back(std::move(event));
    }
  }
  if (wakeLoop) wake.wake();
}

void Scanner::Impl::work() {
  const std::function<bool()> stopRequested = [this] {
    return stopScan.load(std::memory_order_relaxed);
  };
  for (;;) {
    ScanRequest request;
    {
      std::unique_lock<std::mutex> lock(mutex);
      requested.wait(lock, [this] { return quitting || pending.has_value(); });
      if (quitting) return;
      request = std::move(*pending);
      pending.reset();
      running = true;
    }
    auto table = std::make_shared<FileTable>();
    FileTable* raw = table.get();
    scan(request, *table, stopRequested, [this, raw] { post(Event{nullptr, raw->fileCount()}); });
    if (stopScan.load()) return;
    hash(request.hashCachePath, *table, stopRequested);
    if (stopScan.load()) return;
    table->finish();
    const std::uint32_t count = table->fileCount();
    post(Event{std::move(table), count});
  }
}

void Scanner::Impl::hash(const std::string& cacheFile, FileTable& table,
                         const std::function<bool()>& stopRequested) {
  if (!hashesLoaded || cacheFile != hashesLoadedFrom) {
    hashes = HashCache();
    if (!cacheFile.empty()) hashes.load(cacheFile);
    hashesLoadedFrom = cacheFile;
    hashesLoaded = true;
  }
  // A scan that missed folders keeps what is known of their files.
  HashCache seen = table.failure().empty() ? HashCache() : hashes;
  if (wantsUnhashed.load() && table.failure().empty()) {
    HashCache cachedOnly;
    if (hashSharedFiles(table, hashes, cachedOnly, stopRequested, false) > 0) {
      auto unhashed = std::make_shared<FileTable>(table);
      unhashed->finish();
      const std::uint32_t count = unhashed->fileCount();
      post(Event{std::move(unhashed), count, true});
    }
  }
  hashSharedFiles(table, hashes, seen, stopRequested);
  if (stopRequested()) return;
  hashes = std::move(seen);
  if (!cacheFile.empty()) hashes.save(cacheFile);
}

void Scanner::Impl::drain() {
  if (stopped) return;
  std::deque<Event> batch;
  {
    std::lock_guard<std::mutex> lock(mutex);
    batch.swap(events);
    wakeSent = false;
  }
  const std::shared_ptr<bool> token = alive;  // a callback may end the scanner
  for (Event& event : batch) {
    if (event.table && event.unhashed) {
      if (onUnhashed) onUnhashed(std::move(event.table));
    } else if (event.table) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        --undelivered;
      }
      if (onFinished) onFinished(std::move(event.table));
    } else if (onProgress) {
      onProgress(event.count);
    }
    if (!*token || stopped) return;
  }
}

Scanner::Scanner(platform::EventLoop& loop, std::function<void(std::uint32_t)> onProgress,
                 std::function<void(FileTablePtr)> onFinished)
    : Scanner(loop, std::move(onProgress), std::move(onFinished), scanAll) {}

Scanner::Scanner(platform::EventLoop& loop, std::function<void(std::uint32_t)> onProgress,
                 std::function<void(FileTablePtr)> onFinished, ScanFunction scan)
    : impl_(std::make_unique<Impl>(loop, std::move(onProgress), std::move(onFinished),
                                   std::move(scan))) {
  impl_->worker = std::thread([impl = impl_.get()] { impl->work(); });
}

Scanner::~Scanner() {
  stop();
  *impl_->alive = false;
}

void Scanner::setOnUnhashed(std::function<void(FileTablePtr)> onUnhashed) {
  impl_->onUnhashed = std::move(onUnhashed);
  impl_->wantsUnhashed.store(static_cast<bool>(impl_->onUnhashed));
}

void Scanner::requestScan(ScanRequest request) {
  if (impl_->stopped) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pending = std::move(request);
  }
  impl_->requested.notify_one();
}

void Scanner::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopScan.store(true);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->quitting = true;
    impl_->pending.reset();
  }
  impl_->requested.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->events.clear();
  impl_->undelivered = 0;
  impl_->running = false;
}

bool Scanner::scanning() const {
  if (impl_->stopped) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pending.has_value() || impl_->running || impl_->undelivered > 0;
}

}  // namespace qv::library
