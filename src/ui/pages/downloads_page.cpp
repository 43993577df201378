#include "ui/pages/downloads_page.h"

#include <string>
#include <vector>

#include "platform/profile_file.h"
#include "ui/model/ids.h"

namespace qv::ui {

namespace {

constexpr std::uint64_t kAutoClearPeriodMs = 250;
constexpr int kStatusColumn = 2;
// A row's status is read up to this many characters.
constexpr std::size_t kStatusLimit = 99;

bool isFinished(const std::string& status) {
  const std::string text = status.substr(0, kStatusLimit);
  return text == "Complete" || text == "Error" || text == "Not Found";
}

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
  autoClearTimer_ = std::make_unique<platform::Timer>(servent_.loop(), [&dialog] {
    if (dialog.at(ids::downloads::kAutoClear).checked()) {
      dialog.notify(dialog.at(ids::downloads::kClearCompleted), Notify::Clicked);
    }
  });
  autoClearTimer_->start(kAutoClearPeriodMs);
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
  Control& list = *page().findByName(ids::downloads::kDownloadList);
  // Rows are deleted from the bottom up, so one pass sees every row once.
  for (int row = list.rowCount() - 1; row >= 0; --row) {
    if (!isFinished(list.cell(row, kStatusColumn))) continue;
    const std::int64_t key = list.rows()[static_cast<std::size_t>(row)].data;
    list.deleteRow(row);
    servent_.downloads().forget(key);
  }
}

void DownloadsPage::removeSelectedFromQueue() {
  for (const std::int64_t key : selectedKeys(*page().findByName(ids::downloads::kQueueList))) {
    servent_.downloads().removeFromQueue(key);
  }
}

}  // namespace qv::ui
