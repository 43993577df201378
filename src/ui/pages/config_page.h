// The Config page: the settings' controls, filled at start and saved at
// shutdown, and Rescan, which scans the shared folders as the page names
// them now.
#pragma once

#include "core/servent.h"
#include "library/scanner.h"

namespace qv::ui {

class ConfigPage {
 public:
  explicit ConfigPage(core::Servent& servent) : servent_(servent) {}

  void create();
  // The folders and extensions as the page holds them now.
  library::ScanRequest scanRequest() const;
  void saveValues(common::PageValues& values) const;

 private:
  void onCommand(Control& control, Notify what);
  Dialog& page() const { return servent_.dialogs().config; }

  core::Servent& servent_;
};

}  // namespace qv::ui
