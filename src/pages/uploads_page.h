// The Uploads page: a row per upload, rendered from the upload server's
// records; ending selected uploads and clearing the rows of ended ones, by
// hand or every 250 ms when "Auto clear completed uploads" is ticked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "http/upload_server.h"
#include "pages/finished_rows.h"
#include "platform/event_loop.h"

namespace qv::pages {

// The Status column's text for an upload's state.
std::string uploadStatusText(const http::UploadState& upload);

// The upload list's rows (File, Host, Status; the upload's socket as item
// data), in the order the uploads started.
class UploadRows final : public http::UploadObserver {
 public:
  explicit UploadRows(dialog::Control& list);

  void uploadStarted(platform::Socket key, const http::UploadState& upload) override;
  void uploadChanged(platform::Socket key, const http::UploadState& upload) override;
  // Deletes the rows of ended uploads.
  void clearCompleted() { rows_.clearEnded(); }

 private:
  TransferRows rows_;
};

class UploadsPage {
 public:
  UploadsPage(core::Servent& servent, dialog::Dialogs& dialogs)
      : servent_(servent), dialogs_(dialogs) {}
  ~UploadsPage();
  UploadsPage(const UploadsPage&) = delete;
  UploadsPage& operator=(const UploadsPage&) = delete;

  // Installs the handler, starts rendering the uploads and the auto clear timer.
  void create();
  void destroy();  // stops both

 private:
  void onCommand(dialog::Control& control, dialog::Notify what);
  void killSelectedUploads();
  dialog::Dialog& page() const { return dialogs_.uploads; }

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  std::optional<UploadRows> rows_;
  std::optional<AutoClear> autoClear_;
};

}  // namespace qv::pages
