// What the main window and its pages do, written on the dialog model: one
// class per page, composed here into what the servent calls at start-up,
// shutdown and on its tick.
#pragma once

#include <cstdint>

#include "core/servent.h"
#include "ui/pages/config_page.h"
#include "ui/pages/downloads_page.h"
#include "ui/pages/main_window.h"
#include "ui/pages/media_player.h"
#include "ui/pages/monitor_page.h"
#include "ui/pages/net_page.h"
#include "ui/pages/search_page.h"
#include "ui/pages/uploads_page.h"

namespace qv::ui {

class Pages final : public core::PageHooks {
 public:
  // Registers itself with the servent, which must outlive the pages.
  // "Stream selected files" hands addresses to `player` (the desktop's
  // player over MPRIS when none is given).
  explicit Pages(core::Servent& servent, MediaPlayer* player = nullptr);
  // Removes the handlers from the dialogs, which may outlive the pages.
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  void createPages() override;
  void hostListLoaded() override { main_.hostListLoaded(); }
  void destroyPages() override;
  std::uint32_t keepUpTarget() const override { return net_.keepUpTarget(); }
  library::ScanRequest scanRequest() const override { return config_.scanRequest(); }
  common::PageValues pageValues() const override;

  // Where Add directory and the download-folder button ask for a folder;
  // without one they do nothing.
  void setFolderBrowser(FolderBrowser* browser) { config_.setFolderBrowser(browser); }

  // The page shown in the main window; nullptr before the first page switch.
  const Dialog* currentPage() const { return main_.currentPage(); }

 private:
  void clearHandlers();

  core::Servent& servent_;
  MprisPlayer mpris_;
  MainWindow main_;
  NetPage net_;
  UploadsPage uploads_;
  DownloadsPage downloads_;
  SearchPage search_;
  MonitorPage monitor_;
  ConfigPage config_;
};

}  // namespace qv::ui
