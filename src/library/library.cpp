#include "library/library.h"

#include <string>
#include <utility>

namespace qv::library {

namespace {

FileTablePtr emptyTable() {
  auto table = std::make_shared<FileTable>();
  table->finish();
  return table;
}

}  // namespace

Library::Library(platform::EventLoop& loop, ui::Control& filesScanned)
    : loop_(loop), filesScanned_(filesScanned), table_(emptyTable()) {}

Library::~Library() { stop(); }

void Library::start(ScanRequest first) {
  if (scanner_) return;
  scanner_ = std::make_unique<Scanner>(
      loop_, [this](std::uint32_t count) { showCount(count); },
      [this](FileTablePtr table) { publish(std::move(table)); });
  // Files are shared from the end of the walk on; their hashes follow.
  scanner_->setOnUnhashed([this](FileTablePtr table) { publish(std::move(table)); });
  requestScan(std::move(first));
}

void Library::stop() {
  if (!scanner_) return;
  scanner_.reset();
  table_ = emptyTable();  // not reported: only a scanner's tables are
}

void Library::requestScan(ScanRequest request) {
  if (!scanner_) return;
  request.hashCachePath = hashCachePath_;
  scanner_->requestScan(std::move(request));
}

void Library::showCount(std::uint32_t count) {
  filesScanned_.setText("Files Scanned: " + std::to_string(count));
}

void Library::publish(FileTablePtr table) {
  if (!table->failure().empty()) {
    // Part of the library is no library: the last complete one stays.
    filesScanned_.setText("Files Scanned: " + std::to_string(table_->fileCount()) +
                          " (scan failed: " + table->failure() + ")");
    if (scanner_) scanner_->release(std::move(table));
    return;
  }
  FileTablePtr old = std::exchange(table_, std::move(table));
  showCount(table_->fileCount());
  if (onPublished_) onPublished_(table_);
  // Freeing a large table takes milliseconds: the scanner thread does it.
  if (scanner_) scanner_->release(std::move(old));
}

}  // namespace qv::library
