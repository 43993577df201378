// The Uploads page: ending selected uploads and clearing finished rows, by
// hand or every 250 ms when "Auto clear completed uploads" is ticked.
#pragma once

#include <memory>

#include "core/servent.h"
#include "platform/event_loop.h"
#include "ui/model/dialogs.h"

namespace qv::ui {

class UploadsPage {
 public:
  UploadsPage(core::Servent& servent, Dialogs& dialogs) : servent_(servent), dialogs_(dialogs) {}

  void create();   // installs the handler and starts the auto clear timer
  void destroy();  // stops the timer

 private:
  void onCommand(Control& control, Notify what);
  void killSelectedUploads();
  void clearCompletedUploads();
  Dialog& page() const { return dialogs_.uploads; }

  core::Servent& servent_;
  Dialogs& dialogs_;
  std::unique_ptr<platform::Timer> autoClearTimer_;
};

}  // namespace qv::ui
