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
#include <mutex>
#include <optional>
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
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (table.add(stack.back().path, name, size, modifiedNs(st)) && progress) {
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

namespace {

// Progress reaches the loop thread at most this often (the status text does
// not need more, and every wake-up costs the loop a turn).
constexpr std::chrono::milliseconds kProgressInterval{10};
// Stored files between two looks at the clock.
constexpr std::uint32_t kFilesPerClockCheck = 32;

// A job for the scanner thread: a scan (of the request waiting when it
// starts) or a table to drop.
struct Job {
  bool scan = false;
  FileTablePtr release;
};

// What goes back to the loop thread, in order.
struct Event {
  enum class Kind { Progress, Unhashed, Finished };
  Kind kind = Kind::Progress;
  std::uint32_t count = 0;
  FileTablePtr table;
};

using Worker = platform::WorkerThread<Job, Event>;

}  // namespace

struct Scanner::Impl {
  Impl(platform::EventLoop& loop, std::function<void(std::uint32_t)> progress,
       std::function<void(FileTablePtr)> finished, ScanFunction scanFunction)
      : onProgress(std::move(progress)),
        onFinished(std::move(finished)),
        scan(std::move(scanFunction)),
        worker(
            loop, [this](Job& job, Worker::Outbox& out) { run(job, out); },
            [this](Event& event) { deliver(event); }) {}

  void run(Job& job, Worker::Outbox& out);
  void scanOnce(const ScanRequest& request, Worker::Outbox& out);
  void loadCache(const std::string& cacheFile);
  void deliver(Event& event);

  std::function<void(std::uint32_t)> onProgress;
  std::function<void(FileTablePtr)> onFinished;
  std::function<void(FileTablePtr)> onUnhashed;  // loop thread
  std::atomic<bool> wantsUnhashed{false};
  ScanFunction scan;

  std::mutex mutex;
  std::optional<ScanRequest> pending;  // guarded by mutex
  bool scanQueued = false;             // guarded: a scan job has not started yet

  // Loop thread only.
  std::uint64_t scansAsked = 0;  // scan jobs submitted
  std::uint64_t scansDone = 0;   // their finished tables delivered

  // Scanner thread only: the hashes of the last scan and the file they came
  // from; the last finished table, whose index the next one may share.
  HashCache hashes;
  std::string hashesLoadedFrom;
  bool hashesLoaded = false;
  bool cacheFileStale = false;  // the file may not hold what `hashes` does
  FileTablePtr last;

  Worker worker;  // last: its thread runs the members above
};

void Scanner::Impl::run(Job& job, Worker::Outbox& out) {
  if (!job.scan) return;  // a table to release: `job` drops it on the way out
  ScanRequest request;
  {
    std::lock_guard<std::mutex> lock(mutex);
    request = std::move(*pending);
    pending.reset();
    scanQueued = false;
  }
  scanOnce(request, out);
}

void Scanner::Impl::scanOnce(const ScanRequest& request, Worker::Outbox& out) {
  const std::function<bool()> stopRequested = [&out] { return out.stopRequested(); };
  const auto mergeCounts = [](Event& waiting, Event& event) {
    if (waiting.kind != Event::Kind::Progress || event.kind != Event::Kind::Progress) return false;
    waiting.count = event.count;
    return true;
  };
  loadCache(request.hashCachePath);
  hashes.beginScan();
  auto table = std::make_shared<FileTable>();
  table->indexInBackground(last.get());  // the names are indexed while the walk goes on
  // Each file is looked up in the hash cache as soon as it is added (with
  // nothing in the cache, all at once at the end).
  CacheLookup lookup(*table, hashes);
  const bool lookUpWhileWalking = hashes.size() > 0;
  FileTable* raw = table.get();
  // Counts go out at most once per interval, each waking the loop; the last
  // one goes with the table.
  auto lastProgress = std::chrono::steady_clock::now() - kProgressInterval;
  std::uint32_t sinceClock = kFilesPerClockCheck;
  const std::function<void()> progress = [&] {
    const std::uint32_t count = raw->fileCount();
    if (lookUpWhileWalking) lookup.upTo(count);
    if (++sinceClock < kFilesPerClockCheck) return;
    sinceClock = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProgress < kProgressInterval) return;
    lastProgress = now;
    out.post(Event{Event::Kind::Progress, count, nullptr}, true, mergeCounts);
  };
  scan(request, *table, stopRequested, progress);
  if (stopRequested()) return;
  const std::uint32_t count = table->fileCount();
  out.post(Event{Event::Kind::Progress, count, nullptr}, false, mergeCounts);

  // A scan that missed folders keeps what is known of their files.
  const bool complete = table->failure().empty();
  const bool shareUnhashed = wantsUnhashed.load() && complete;
  // With nothing in the cache every file is to be read, and the lookup gives
  // none a hash: the files are shared first and listed after.
  const bool shareFirst = shareUnhashed && count > 0 && !lookUpWhileWalking;
  std::vector<FileToHash> toRead;
  if (!shareFirst) {
    lookup.upTo(count);
    toRead = lookup.take();
  }
  table->finish(last.get());

  std::shared_ptr<FileTable> hashed = table;
  if (shareFirst || (shareUnhashed && !toRead.empty())) {
    // Shared from here on, while the files are read into a copy.
    out.post(Event{Event::Kind::Unhashed, count, table});
    if (shareFirst) {
      lookup.upTo(count);  // only reads the table now out on the loop thread
      toRead = lookup.take();
    }
    hashed = std::make_shared<FileTable>(*table);
  }
  if (!toRead.empty()) {
    hashed->setFilesHashed(hashFromFiles(*hashed, toRead, hashes, stopRequested));
    if (stopRequested()) return;
    hashed->finish(table.get());
  }
  if (complete) hashes.dropUnseen();
  if (!request.hashCachePath.empty() && (cacheFileStale || hashes.changedThisScan())) {
    cacheFileStale = !hashes.save(request.hashCachePath);
  }
  last = hashed;
  table.reset();
  raw = nullptr;
  out.post(Event{Event::Kind::Finished, count, std::move(hashed)});
}

void Scanner::Impl::loadCache(const std::string& cacheFile) {
  if (hashesLoaded && cacheFile == hashesLoadedFrom) return;
  hashes = HashCache();
  if (!cacheFile.empty()) hashes.load(cacheFile);
  hashesLoadedFrom = cacheFile;
  hashesLoaded = true;
  cacheFileStale = true;  // written once whatever the scan finds: it may hold damaged lines
}

void Scanner::Impl::deliver(Event& event) {
  switch (event.kind) {
    case Event::Kind::Progress:
      if (onProgress) onProgress(event.count);
      break;
    case Event::Kind::Unhashed:
      if (onUnhashed) onUnhashed(std::move(event.table));
      break;
    case Event::Kind::Finished:
      ++scansDone;
      if (onFinished) onFinished(std::move(event.table));
      break;
  }
}

Scanner::Scanner(platform::EventLoop& loop, std::function<void(std::uint32_t)> onProgress,
                 std::function<void(FileTablePtr)> onFinished)
    : Scanner(loop, std::move(onProgress), std::move(onFinished), scanAll) {}

Scanner::Scanner(platform::EventLoop& loop, std::function<void(std::uint32_t)> onProgress,
                 std::function<void(FileTablePtr)> onFinished, ScanFunction scan)
    : impl_(std::make_unique<Impl>(loop, std::move(onProgress), std::move(onFinished),
                                   std::move(scan))) {}

Scanner::~Scanner() { stop(); }

void Scanner::setOnUnhashed(std::function<void(FileTablePtr)> onUnhashed) {
  impl_->onUnhashed = std::move(onUnhashed);
  impl_->wantsUnhashed.store(static_cast<bool>(impl_->onUnhashed));
}

void Scanner::requestScan(ScanRequest request) {
  if (impl_->worker.stopped()) return;
  bool submit = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pending = std::move(request);
    // A scan not yet started takes the latest request; one under way is
    // followed by exactly one more.
    submit = !impl_->scanQueued;
    impl_->scanQueued = true;
  }
  if (submit) {
    ++impl_->scansAsked;
    impl_->worker.submit(Job{true, nullptr});
  }
}

void Scanner::stop() { impl_->worker.stop(); }

void Scanner::release(FileTablePtr table) {
  if (table == nullptr || impl_->worker.stopped()) return;
  impl_->worker.submit(Job{false, std::move(table)});
}

bool Scanner::scanning() const {
  return !impl_->worker.stopped() && impl_->scansDone < impl_->scansAsked;
}

}  // namespace qv::library
