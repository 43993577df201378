// The Uploads page: ending selected uploads and clearing finished rows, by
// hand or every 250 ms when "Auto clear completed uploads" is ticked.
#include <memory>

#include "ui/model/ids.h"
#include "ui/pages/pages.h"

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

void Pages::createUploadsPage() {
  Dialog& page = servent_.dialogs().uploads;
  page.setHandler([this](Control& control, Notify what, int) { onUploadsPage(control, what); });
  uploadsTimer_ = std::make_unique<platform::Timer>(servent_.loop(), [&page] {
    if (page.at(ids::uploads::kAutoClear).checked()) {
      page.notify(page.at(ids::uploads::kClearCompleted), Notify::Clicked);
    }
  });
  uploadsTimer_->start(kAutoClearPeriodMs);
}

void Pages::onUploadsPage(Control& control, Notify what) {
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

void Pages::killSelectedUploads() {
  const Control& list = *servent_.dialogs().uploads.findByName(ids::uploads::kUploadList);
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    const auto socket = static_cast<platform::Socket>(list.rows()[row].data);
    // Rows of uploads that have ended keep their final status.
    if (!servent_.transfers().isUploadSocket(socket)) continue;
    servent_.loop().close(socket);
    servent_.finishUpload(socket);
  }
}

void Pages::clearCompletedUploads() {
  Control& list = *servent_.dialogs().uploads.findByName(ids::uploads::kUploadList);
  // Rows are deleted from the bottom up, so one pass sees every row once.
  for (int row = list.rowCount() - 1; row >= 0; --row) {
    if (isFinished(list.cell(row, kStatusColumn))) list.deleteRow(row);
  }
}

}  // namespace qv::ui
