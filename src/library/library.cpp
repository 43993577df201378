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

Library::Library(platform::EventLoop& loop) : loop_(loop), table_(emptyTable()) {}

Library::~Library() { stop(); }

void Library::start(ScanRequest first) {
  if (scanner_) return;
  scanner_ = std::make_unique<Scanner>(
      loop_,
      [this](std::uint32_t count) {
        reportCount({count, {}});
      },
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

void Library::reportCount(ScanCount count) {
  if (onScanCount_) onScanCount_(count);
}

void Library::publish(FileTablePtr table) {
  if (!table->failure().empty()) {
    // Part of the library is no library: the last complete one stays.
    reportCount({table_->fileCount(), table->failure()});
    if (scanner_) scanner_->release(std::move(table));
    return;
  }
  FileTablePtr old = std::exchange(table_, std::move(table));
  reportCount({table_->fileCount(), {}});
  if (onPublished_) onPublished_(table_);
  // Freeing a large table takes milliseconds: the scanner thread does it.
  if (scanner_) scanner_->release(std::move(old));
}

}  // namespace qv::library
