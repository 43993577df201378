// The scanner thread: walks the shared folders into a new FileTable whenever a
// scan is requested, and hands progress and the finished table back to the
// loop thread. It touches nothing of the loop thread's: folders and
// extensions come with each request as values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "library/file_table.h"
#include "platform/event_loop.h"

namespace qv::library {

struct ScanRequest {
  std::string directories;  // separated by ";"
  std::string extensions;   // separated by ";"
  // The hash cache file (see hash_cache.h); empty: hashes are kept from scan
  // to scan only while the scanner runs.
  std::string hashCachePath{};
};

// The largest file a scan stores: sizes travel as 32-bit numbers.
inline constexpr std::uint64_t kMaxSharedFileSize = 0xFFFFFFFFu;

// Adds the shared files below `directory` (depth-first, in the order the
// system lists entries; a folder reached twice through links is walked once;
// files larger than kMaxSharedFileSize are left out), each with the size and
// modification time the walk saw. A folder that could not be walked for a
// passing reason is noted in the table (see FileTable::noteFailure); one
// that is missing or unreadable is not.
// `stop` is polled so that a shutdown ends a long walk early; `progress` is
// called after every stored file.
void scanDirectory(const std::string& directory, const std::string& extensions, FileTable& table,
                   const std::function<bool()>& stop, const std::function<void()>& progress);
// A whole scan: each non-empty item of the directory list in order.
void scanAll(const ScanRequest& request, FileTable& table, const std::function<bool()>& stop,
             const std::function<void()>& progress);

// One scan into a fresh table: scanAll, or a stand-in supplied by a test.
using ScanFunction =
    std::function<void(const ScanRequest& request, FileTable& table,
                       const std::function<bool()>& stop, const std::function<void()>& progress)>;

class Scanner {
 public:
  // `onProgress(count)` and `onFinished(table)` run on the loop thread.
  // onProgress gets the latest count of the scan in progress: wake-ups
  // coalesce, and a count alone wakes the loop at most every 10 ms, so not
  // every count is seen, but the last one comes before the table.
  // onFinished gets each finished, indexed table, in the order the scans
  // ran, its files hashed (hashes the cache holds for files as the walk saw
  // them, the others read: see hash_cache.h; the cache is read from the
  // request's file when its path differs from the last one's, and written
  // after a scan that changed it). Neither is called after stop().
  Scanner(platform::EventLoop& loop, std::function<void(std::uint32_t)> onProgress,
          std::function<void(FileTablePtr)> onFinished);
  Scanner(platform::EventLoop& loop, std::function<void(std::uint32_t)> onProgress,
          std::function<void(FileTablePtr)> onFinished, ScanFunction scan);
  ~Scanner();  // stop()

  // When a scan finds files whose hashes are not in the cache, `onUnhashed`
  // gets its table before they are read (hashes from the cache only; indexed),
  // so that a library is shared while it is hashed; onFinished gets the
  // hashed table as usual. Loop thread, before the first requestScan.
  void setOnUnhashed(std::function<void(FileTablePtr)> onUnhashed);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Asks for a scan with these folders and extensions. Requests made while a
  // scan runs give exactly one more scan, with the latest values.
  void requestScan(ScanRequest request);
  // Ends the thread: a scan in progress stops early; joins.
  void stop();
  // Hands the scanner thread a table the loop thread no longer needs, so
  // that freeing a large one never holds the loop: it is dropped there, after
  // the work already asked for (here after stop()).
  void release(FileTablePtr table);
  // True from requestScan() until the table of the last scan asked for has
  // been handed to onFinished.
  bool scanning() const;

 private:
  // (implementation: a platform::WorkerThread)
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::library
