// What the main window and its pages do, written on the dialog model: each
// page's start-up, and the handlers that react to the notifications front
// ends send after applying a user's change to the model.
#pragma once

#include <memory>

#include "core/servent.h"
#include "platform/event_loop.h"
#include "ui/model/dialog.h"

namespace qv::ui {

// The six page names of the main window's page list, in order. The fifth
// begins with three blanks, and a page is found by its exact name.
inline constexpr const char* kPageNames[] = {"gnutellaNet", "Uploads",    "Downloads",
                                             "Search",      "   Monitor", "Config"};

// The credit line's build time.
inline constexpr const char* kBuildTimestamp = "Thu Aug 17 17:55:00 2000";

// Enter released in the Search page's query field runs the Search button's
// command, through the page's own handler. True when `control` and `what`
// were that key.
bool enterStartsSearch(Dialog& searchPage, Control& control, Notify what);

class Pages final : public core::PageHooks {
 public:
  explicit Pages(core::Servent& servent) : servent_(servent) {}
  // Removes the handlers from the dialogs, which may outlive the pages; the
  // servent must still exist.
  ~Pages() override;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  void createPages() override;
  void hostListLoaded() override;
  void destroyPages() override;

  // The page shown in the main window; nullptr before the first page switch.
  const Dialog* currentPage() const { return currentPage_; }

 private:
  // Main window.
  void startMainWindow();
  void onMainWindow(Control& control, Notify what);
  void switchPage();
  void update();

  // gnutellaNet page.
  void createNetPage();
  void onNetPage(Control& control, Notify what);
  void connectCurrentEntry(bool resolveNames);
  void addHost();
  void removeSelectedLinks();
  void removeCurrentEntry();

  // Uploads page.
  void createUploadsPage();
  void onUploadsPage(Control& control, Notify what);
  void killSelectedUploads();
  void clearCompletedUploads();

  void createSearchPage();
  void createMonitorPage();
  void createConfigPage();
  void onConfigPage(Control& control, Notify what);
  void clearHandlers();

  core::Servent& servent_;
  Dialog* currentPage_ = nullptr;
  std::unique_ptr<platform::Timer> uploadsTimer_;  // auto clear, while the pages exist
};

}  // namespace qv::ui
