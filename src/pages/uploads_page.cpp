#include "pages/uploads_page.h"

#include <cstdio>
#include <vector>

#include "dialog/ids.h"
#include "platform/inet.h"

namespace qv::pages {

namespace {

// The status texts of ended uploads, for rows the page did not make.
std::vector<std::string> endedTexts() {
  std::vector<std::string> texts;
  for (const http::UploadStatus status :
       {http::UploadStatus::Complete, http::UploadStatus::Error}) {
    texts.push_back(uploadStatusText({{}, 0, status}));
  }
  return texts;
}

}  // namespace

std::string uploadStatusText(const http::UploadState& upload) {
  switch (upload.status) {
    case http::UploadStatus::Connecting:
      return "Connecting";
    case http::UploadStatus::Sending: {
      char text[64];
      std::snprintf(text, sizeof text, "%.2f%% (%.1fk/s)", upload.percent, upload.rate);
      return text;
    }
    case http::UploadStatus::Complete:
      return "Complete";
    case http::UploadStatus::Error:
      return "Error";
  }
  return {};
}

UploadRows::UploadRows(dialog::Control& list) : rows_(list, endedTexts()) {}

void UploadRows::uploadStarted(platform::Socket key, const http::UploadState& upload) {
  rows_.append(key, {upload.name, platform::formatAddress(upload.host), uploadStatusText(upload)},
               http::uploadEnded(upload.status));
}

void UploadRows::uploadChanged(platform::Socket key, const http::UploadState& upload) {
  rows_.setStatus(key, uploadStatusText(upload), http::uploadEnded(upload.status));
}

UploadsPage::~UploadsPage() { destroy(); }

void UploadsPage::create() {
  dialog::Dialog& dialog = page();
  dialog.setHandler([this](dialog::Control& control, dialog::Notify what, int, int) {
    onCommand(control, what);
  });
  rows_.emplace(*dialog.findByName(dialog::ids::uploads::kUploadList));
  servent_.uploads().setObserver(&*rows_);
  autoClear_.emplace(servent_.loop(), dialog, dialog::ids::uploads::kAutoClear,
                     dialog::ids::uploads::kClearCompleted,
                     *dialog.findByName(dialog::ids::uploads::kUploadList));
}

void UploadsPage::destroy() {
  autoClear_.reset();
  if (!rows_) return;
  servent_.uploads().setObserver(nullptr);
  rows_.reset();
}

void UploadsPage::onCommand(dialog::Control& control, dialog::Notify what) {
  if (what != dialog::Notify::Clicked) return;
  switch (control.id()) {
    case dialog::ids::uploads::kKill:
      killSelectedUploads();
      return;
    case dialog::ids::uploads::kClearCompleted:
      if (rows_) rows_->clearCompleted();
      return;
    default:
      return;
  }
}

void UploadsPage::killSelectedUploads() {
  const dialog::Control& list = *page().findByName(dialog::ids::uploads::kUploadList);
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    // Rows of uploads that have ended keep their final status.
    servent_.uploads().kill(static_cast<platform::Socket>(list.rows()[row].data));
  }
}

}  // namespace qv::pages
