#include "ui/pages/uploads_page.h"

#include "ui/model/ids.h"

namespace qv::ui {

namespace {

constexpr std::uint64_t kAutoClearPeriodMs = 250;
constexpr int kStatusColumn = 2;
// A row's status is read up to this many characters.
constexpr std::size_t kStatusLimit = 99;

bool isFinished(const std::string& status) {
  const std::string text = status.substr(0, kStatusLimit);
  return text == "Complete" || text == "Error";
}

}  // namespace

void UploadsPage::create() {
  Dialog& dialog = page();
  dialog.setHandler([this](Control& control, Notify what, int, int) { onCommand(control, what); });
  autoClearTimer_ = std::make_unique<platform::Timer>(servent_.loop(), [&dialog] {
    if (dialog.at(ids::uploads::kAutoClear).checked()) {
      dialog.notify(dialog.at(ids::uploads::kClearCompleted), Notify::Clicked);
    }
  });
  autoClearTimer_->start(kAutoClearPeriodMs);
}

void UploadsPage::destroy() { autoClearTimer_.reset(); }

void UploadsPage::onCommand(Control& control, Notify what) {
  if (what != Notify::Clicked) return;
  switch (control.id()) {
    case ids::uploads::kKill:
      killSelectedUploads();
      return;
    case ids::uploads::kClearCompleted:
      clearCompletedUploads();
      return;
    default:
      return;
  }
}

void UploadsPage::killSelectedUploads() {
  const Control& list = *page().findByName(ids::uploads::kUploadList);
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    // Rows of uploads that have ended keep their final status.
    servent_.uploads().kill(static_cast<platform::Socket>(list.rows()[row].data));
  }
}

void UploadsPage::clearCompletedUploads() {
  Control& list = *page().findByName(ids::uploads::kUploadList);
  // Rows are deleted from the bottom up, so one pass sees every row once.
  for (int row = list.rowCount() - 1; row >= 0; --row) {
    if (isFinished(list.cell(row, kStatusColumn))) list.deleteRow(row);
  }
}

}  // namespace qv::ui
