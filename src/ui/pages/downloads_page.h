// The Downloads page: aborting, resuming and clearing downloads (by hand or
// every 250 ms when "Auto clear completed downloads" is ticked), and the
// download queue with its limit "Maximum simultaneous downloads:".
#pragma once

#include <cstdint>
#include <memory>

#include "core/servent.h"
#include "platform/event_loop.h"
#include "ui/model/dialogs.h"

namespace qv::ui {

class DownloadsPage {
 public:
  DownloadsPage(core::Servent& servent, Dialogs& dialogs) : servent_(servent), dialogs_(dialogs) {}

  void create();   // the limit from the settings, the handler, the auto clear timer
  void destroy();  // stops the timer
  // The limit field as a number (0, no limit, when it holds none).
  std::uint32_t maxDownloads() const;
  void saveValues(common::PageValues& values) const;

 private:
  void onCommand(Control& control, Notify what);
  void abortSelected();
  void resumeSelected();
  void clearCompleted();
  void removeSelectedFromQueue();
  Dialog& page() const { return dialogs_.downloads; }

  core::Servent& servent_;
  Dialogs& dialogs_;
  std::unique_ptr<platform::Timer> autoClearTimer_;
};

}  // namespace qv::ui
