// The Uploads page: ending selected uploads and clearing finished rows, by
// hand or every 250 ms when "Auto clear completed uploads" is ticked.
#pragma once

#include <memory>

#include "core/servent.h"
#include "platform/event_loop.h"
#include "ui/model/dialog.h"

namespace qv::ui {

class UploadsPage {
 public:
  explicit UploadsPage(core::Servent& servent) : servent_(servent) {}

  void create();   // installs the handler and starts the auto clear timer
  void destroy();  // stops the timer

 private:
  void onCommand(Control& control, Notify what);
  void killSelectedUploads();
  void clearCompletedUploads();
  Dialog& page() const { return servent_.dialogs().uploads; }

  core::Servent& servent_;
  std::unique_ptr<platform::Timer> autoClearTimer_;
};

}  // namespace qv::ui
