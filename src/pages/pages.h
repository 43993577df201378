// What the main window and its pages do, written on the dialog model: one
// class per page, composed here into what the servent calls at start-up, on
// its tick and at shutdown. The pages render what the engine exposes (its
// records, statistics and counters) and push what the user sets into it as
// the controls change: the keep-up target, the folders of the first scan,
// the Config and Monitor values taken into the settings, and what the
// settings file keeps of the pages.
#pragma once

#include <cstdint>
#include <string>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "pages/config_page.h"
#include "pages/downloads_page.h"
#include "pages/main_window.h"
#include "pages/media_player.h"
#include "pages/monitor_page.h"
#include "pages/net_counters.h"
#include "pages/net_page.h"
#include "pages/search_page.h"
#include "pages/uploads_page.h"

namespace qv::pages {

// The list view of `dialogs` that the servent's link layer draws its rows
// into.

class Pages final : public core::PageHooks, dialog::DialogObserver {
 public:
  // Registers itself with the servent; the servent and the dialogs must
  // outlive the pages. "Stream selected files" hands addresses to `player`
  // (the desktop's player over MPRIS when none is given).
  Pages(core::Servent& servent, dialog::Dialogs& dialogs, MediaPlayer* player = nullptr);
  // Removes the handlers from the dialogs, which may outlive the pages.
  ~Pages() override;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  void createPages() override;
  void hostListLoaded() override { main_.hostListLoaded(); }
  void destroyPages() override;
  void refresh(bool slow) override;
  void showMessage(const std::string& text) override { dialogs_.showMessage(text); }

  dialog::Dialogs& dialogs() { return dialogs_; }

  // Where Add directory and the download-folder button ask for a folder;
  // without one they do nothing.
  void setFolderBrowser(FolderBrowser* browser) { config_.setFolderBrowser(browser); }

  // The page shown in the main window; nullptr before the first page switch.
  const dialog::Dialog* currentPage() const { return main_.currentPage(); }

 private:
  // A control of a page that keeps values changed: what it holds goes into
  // the servent.
  void controlChanged(dialog::Control& control, dialog::Change what) override;
  void pushValues(const dialog::Dialog* changed);
  void watchValues(bool on);
  void clearHandlers();
  // Each page's handler, once installed, also wakes the servent.
  void wakeOnCommands();

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  MprisPlayer mpris_;
  MainWindow main_;
  NetPage net_;
  NetCounters netCounters_;
  UploadsPage uploads_;
  DownloadsPage downloads_;
  SearchPage search_;
  MonitorPage monitor_;
  ConfigPage config_;
  bool watching_ = false;
};

}  // namespace qv::pages
