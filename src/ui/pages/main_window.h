// The main window: its first texts, the page list that switches pages, and
// the Update button that starts a new count of the network.
#pragma once

#include "core/servent.h"
#include "ui/model/dialog.h"

namespace qv::ui {

// The six page names of the main window's page list, in order. The fifth
// begins with three blanks, and a page is found by its exact name.
inline constexpr const char* kPageNames[] = {"gnutellaNet", "Uploads",    "Downloads",
                                             "Search",      "   Monitor", "Config"};

// The credit line's build time.
inline constexpr const char* kBuildTimestamp = "Thu Aug 17 17:55:00 2000";

class MainWindow {
 public:
  explicit MainWindow(core::Servent& servent) : servent_(servent) {}

  // The first texts and the page list; shows the first page.
  void create();
  // The credit line, once the host list is in.
  void hostListLoaded();
  void destroy() { currentPage_ = nullptr; }
  // The page shown; nullptr before the first page switch.
  const Dialog* currentPage() const { return currentPage_; }

 private:
  void onCommand(Control& control, Notify what);
  void switchPage();

  core::Servent& servent_;
  Dialog* currentPage_ = nullptr;
};

}  // namespace qv::ui
