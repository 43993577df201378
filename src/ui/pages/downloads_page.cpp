#include "ui/pages/downloads_page.h"

#include <string>
#include <vector>

#include "platform/profile_file.h"
#include "ui/model/ids.h"
#include "ui/pages/finished_rows.h"

namespace qv::ui {

namespace {

// The item data of the selected rows, top first, read before any of them changes.
std::vector<std::int64_t> selectedKeys(const Control& list) {
  std::vector<std::int64_t> keys;
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    keys.push_back(list.rows()[static_cast<std::size_t>(row)].data);
  }
  return keys;
}

}  // namespace

void DownloadsPage::create() {
  Dialog& dialog = page();
  dialog.setHandler([this](Control& control, Notify what, int, int) { onCommand(control, what); });
  const std::uint32_t limit = servent_.settings().maxdownloads;
  dialog.at(ids::downloads::kMaxDownloads).setText(limit ? std::to_string(limit) : "");
  autoClearTimer_ = startAutoClear(servent_.loop(), dialog, ids::downloads::kAutoClear,
                                   ids::downloads::kClearCompleted);
}

void DownloadsPage::destroy() { autoClearTimer_.reset(); }

std::uint32_t DownloadsPage::maxDownloads() const {
  return platform::leadingNumber(page().at(ids::downloads::kMaxDownloads).text(), false);
}

void DownloadsPage::saveValues(common::PageValues& values) const {
  values.maxdownloads = page().at(ids::downloads::kMaxDownloads).text();
}

void DownloadsPage::onCommand(Control& control, Notify what) {
  if (what != Notify::Clicked) return;
  switch (control.id()) {
    case ids::downloads::kAbort:
      abortSelected();
      return;
    case ids::downloads::kResume:
      resumeSelected();
      return;
    case ids::downloads::kClearCompleted:
      clearCompleted();
      return;
    case ids::downloads::kRemoveFromQueue:
      removeSelectedFromQueue();
      return;
    default:
      return;
  }
}

void DownloadsPage::abortSelected() {
  // Rows of downloads that are not running keep their status.
  for (const std::int64_t key : selectedKeys(*page().findByName(ids::downloads::kDownloadList))) {
    servent_.downloads().abort(key);
  }
}

void DownloadsPage::resumeSelected() {
  // A running download is left alone; an ended one starts again in its row.
  for (const std::int64_t key : selectedKeys(*page().findByName(ids::downloads::kDownloadList))) {
    servent_.downloads().resume(key);
  }
}

void DownloadsPage::clearCompleted() {
  // A cleared row's download is forgotten unless it runs or waits. A hash
  // mismatch is an error like any other.
  clearFinishedRows(*page().findByName(ids::downloads::kDownloadList),
                    {"Complete", "Error", "Not Found", http::kHashMismatch},
                    [this](std::int64_t key) { servent_.downloads().forget(key); });
}

void DownloadsPage::removeSelectedFromQueue() {
  for (const std::int64_t key : selectedKeys(*page().findByName(ids::downloads::kQueueList))) {
    servent_.downloads().removeFromQueue(key);
  }
}

}  // namespace qv::ui
