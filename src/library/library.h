// The shared library as the servent uses it: the scanner thread and the
// table its last finished scan published. Scan progress and each finished
// table's count are reported as a ScanCount (setOnScanCount); whoever needs
// to know of a new table is told (setOnPublished).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "library/file_table.h"
#include "library/scanner.h"
#include "platform/event_loop.h"

namespace qv::library {

// How many files the library counts: those a scan in progress has found so
// far, or those of the table published last. `failure` is empty unless the
// last scan failed, when it gives the reason and `files` counts the library
// that stays.
struct ScanCount {
  std::uint32_t files = 0;
  std::string failure;
};

class Library {
 public:
  explicit Library(platform::EventLoop& loop);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The hash cache file every scan uses (see ScanRequest::hashCachePath);
  // before start().
  void setHashCachePath(std::string path) { hashCachePath_ = std::move(path); }
  // Called on the loop thread once for each table that becomes the library,
  // just after fileTable() returns it: the table of a scan's walk when its
  // files are shared before their hashes are read, then the hashed one. Not
  // for a failed scan (nothing is published) nor for stop().
  void setOnPublished(std::function<void(const FileTablePtr&)> onPublished) {
    onPublished_ = std::move(onPublished);
  }
  // Called on the loop thread with each new count: as a scan finds files,
  // when a table is published and when a scan fails.
  void setOnScanCount(std::function<void(const ScanCount&)> onScanCount) {
    onScanCount_ = std::move(onScanCount);
  }
  // The loop the library reports on.
  platform::EventLoop& loop() const { return loop_; }

  // Starts the scanner thread and its first scan.
  void start(ScanRequest first);
  // Stops the scanner (a scan in progress ends early and its table is never
  // published) and empties the library.
  void stop();
  // Asks for a scan with these folders and extensions; asked during a scan,
  // exactly one more scan follows it. Nothing before start().
  void requestScan(ScanRequest request);

  // A scan asked for has not published its hashed table yet (its files may
  // be shared already, without their hashes: see Scanner::setOnUnhashed).
  bool scanning() const { return scanner_ && scanner_->scanning(); }

  // The library as the last complete scan left it (an empty table before).
  // A scan that failed for a passing reason (see FileTable::noteFailure)
  // publishes nothing: the count reported then carries the reason beside the
  // count of the library that stays.
  // Hold the pointer for as long as the entries are used.
  FileTablePtr fileTable() const { return table_; }
  // The library's size as pongs and hits advertise it.
  std::uint32_t fileCount() const { return table_->fileCount(); }
  std::uint32_t kilobytesShared() const { return table_->kilobytesShared(); }

 private:
  void reportCount(ScanCount count);
  void publish(FileTablePtr table);

  platform::EventLoop& loop_;
  std::function<void(const FileTablePtr&)> onPublished_;
  std::function<void(const ScanCount&)> onScanCount_;
  FileTablePtr table_;
  std::string hashCachePath_;
  std::unique_ptr<Scanner> scanner_;
};

}  // namespace qv::library
