#include "ui/pages/pages.h"

#include <string>

#include "ui/model/ids.h"

namespace qv::ui {

Pages::~Pages() { clearHandlers(); }

void Pages::createPages() {
  // Creation order: gnutellaNet, Uploads, Downloads, Search, Monitor, Config.
  createNetPage();
  createUploadsPage();
  createSearchPage();
  createMonitorPage();
  createConfigPage();
  startMainWindow();
}

void Pages::destroyPages() {
  for (Dialog* page : servent_.dialogs().pages()) page->setVisible(false);
  clearHandlers();
  uploadsTimer_.reset();
  currentPage_ = nullptr;
}

void Pages::clearHandlers() {
  for (Dialog* dialog : servent_.dialogs().all()) dialog->setHandler(nullptr);
}

void Pages::createMonitorPage() {
  Dialog& page = servent_.dialogs().monitor;
  const core::Settings& s = servent_.settings();
  page.at(ids::monitor::kEnabled).setChecked(s.searchmon);
  page.at(ids::monitor::kCount).setText(std::to_string(s.searchmon_num));
}

void Pages::createConfigPage() {
  Dialog& page = servent_.dialogs().config;
  page.setHandler([this](Control& control, Notify what, int) { onConfigPage(control, what); });
  const core::Settings& s = servent_.settings();
  page.at(ids::config::kPort).setText(std::to_string(s.port));
  page.at(ids::config::kSpeed).setText(std::to_string(s.conspeed));
  page.at(ids::config::kMaxTtl).setText(std::to_string(s.maxttl2));
  page.at(ids::config::kMyTtl).setText(std::to_string(s.myttl2));
  page.at(ids::config::kResultLimit).setText(std::to_string(s.maxlsres));
  page.at(ids::config::kDownloadFolder).setText(s.downloadpath);
  page.at(ids::config::kPaths).setText(s.databasepath);
  page.at(ids::config::kExtensions).setText(s.extlist);
  page.at(ids::config::kThrottle).setChecked(s.throttle);
  page.at(ids::config::kForceIp).setChecked(s.forceip);
  page.at(ids::config::kForcedAddress).setText(platform::formatAddress(s.forceip_addr));
}

void Pages::onConfigPage(Control& control, Notify what) {
  if (what != Notify::Clicked) return;
  switch (control.id()) {
    case ids::config::kRescan:
      // The scan reads the folders and extensions as they are now; presses
      // during a scan give one more scan after it.
      servent_.requestScan();
      return;
    default:
      return;
  }
}

}  // namespace qv::ui
