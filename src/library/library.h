// The shared library as the servent uses it: the scanner thread and the
// table its last finished scan published. Scan progress and each finished
// table's count show as "Files Scanned: N" on the Config page; whoever needs
// to know of a new table is told (setOnPublished).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "library/file_table.h"
#include "library/scanner.h"
#include "platform/event_loop.h"
#include "ui/model/dialog.h"

namespace qv::library {

class Library {
 public:
  // `filesScanned` is the Config page's "Files Scanned:" text.
  Library(platform::EventLoop& loop, ui::Control& filesScanned);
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
  // publishes nothing: the status text then tells the reason after the
  // count of the library that stays.
  // Hold the pointer for as long as the entries are used.
  FileTablePtr fileTable() const { return table_; }
  // The library's size as pongs and hits advertise it.
  std::uint32_t fileCount() const { return table_->fileCount(); }
  std::uint32_t kilobytesShared() const { return table_->kilobytesShared(); }

 private:
  void showCount(std::uint32_t count);
  void publish(FileTablePtr table);

  platform::EventLoop& loop_;
  ui::Control& filesScanned_;
  std::function<void(const FileTablePtr&)> onPublished_;
  FileTablePtr table_;
  std::string hashCachePath_;
  std::unique_ptr<Scanner> scanner_;
};

}  // namespace qv::library
