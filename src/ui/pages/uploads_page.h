// The Uploads page: a row per upload, rendered from the upload server's
// records; ending selected uploads and clearing the rows of ended ones, by
// hand or every 250 ms when "Auto clear completed uploads" is ticked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/servent.h"
#include "http/upload_server.h"
#include "platform/event_loop.h"
#include "ui/model/dialogs.h"
#include "ui/pages/finished_rows.h"

namespace qv::ui {

// The Status column's text for an upload's state.
std::string uploadStatusText(const http::UploadState& upload);

// The upload list's rows (File, Host, Status; the upload's socket as item
// data), in the order the uploads started.
class UploadRows final : public http::UploadObserver {
 public:
  explicit UploadRows(Control& list);

  void uploadStarted(platform::Socket key, const http::UploadState& upload) override;
  void uploadChanged(platform::Socket key, const http::UploadState& upload) override;
  // Deletes the rows of ended uploads.
  void clearCompleted() { rows_.clearEnded(); }

 private:
  TransferRows rows_;
};

class UploadsPage {
 public:
  UploadsPage(core::Servent& servent, Dialogs& dialogs) : servent_(servent), dialogs_(dialogs) {}
  ~UploadsPage();
  UploadsPage(const UploadsPage&) = delete;
  UploadsPage& operator=(const UploadsPage&) = delete;

  // Installs the handler, starts rendering the uploads and the auto clear timer.
  void create();
  void destroy();  // stops both

 private:
  void onCommand(Control& control, Notify what);
  void killSelectedUploads();
  Dialog& page() const { return dialogs_.uploads; }

  core::Servent& servent_;
  Dialogs& dialogs_;
  std::optional<UploadRows> rows_;
  std::unique_ptr<platform::Timer> autoClearTimer_;
};

}  // namespace qv::ui
