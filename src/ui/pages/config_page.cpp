#include "ui/pages/config_page.h"

#include <string>

#include "ui/model/ids.h"

namespace qv::ui {

namespace {
// A scan reads at most this many characters of each field.
constexpr std::size_t kScanFieldLimit = 999;
}  // namespace

void ConfigPage::create() {
  page().setHandler([this](Control& control, Notify what, int, int) { onCommand(control, what); });
  const common::Settings& s = servent_.settings();
  page().at(ids::config::kPort).setText(std::to_string(s.port));
  page().at(ids::config::kSpeed).setText(std::to_string(s.conspeed));
  page().at(ids::config::kMaxTtl).setText(std::to_string(s.maxttl2));
  page().at(ids::config::kMyTtl).setText(std::to_string(s.myttl2));
  page().at(ids::config::kResultLimit).setText(std::to_string(s.maxlsres));
  page().at(ids::config::kDownloadFolder).setText(s.downloadpath);
  page().at(ids::config::kPaths).setText(s.databasepath);
  page().at(ids::config::kExtensions).setText(s.extlist);
  page().at(ids::config::kThrottle).setChecked(s.throttle);
  page().at(ids::config::kForceIp).setChecked(s.forceip);
  page().at(ids::config::kForcedAddress).setText(platform::formatAddress(s.forceip_addr));
}

library::ScanRequest ConfigPage::scanRequest() const {
  library::ScanRequest request;
  request.directories = page().at(ids::config::kPaths).text().substr(0, kScanFieldLimit);
  request.extensions = page().at(ids::config::kExtensions).text().substr(0, kScanFieldLimit);
  return request;
}

void ConfigPage::saveValues(common::PageValues& v) const {
  const Dialog& config = page();
  v.downloadpath = config.at(ids::config::kDownloadFolder).text();
  v.databasepath = config.at(ids::config::kPaths).text();
  v.extlist = config.at(ids::config::kExtensions).text();
  v.port = config.at(ids::config::kPort).text();
  v.conspeed = config.at(ids::config::kSpeed).text();
  v.maxlsres = config.at(ids::config::kResultLimit).text();
  v.maxttl2 = config.at(ids::config::kMaxTtl).text();
  v.myttl2 = config.at(ids::config::kMyTtl).text();
  v.throttle = config.at(ids::config::kThrottle).checked();
  v.forceipAddr = config.at(ids::config::kForcedAddress).text();
  v.forceip = config.at(ids::config::kForceIp).checked();
}

void ConfigPage::onCommand(Control& control, Notify what) {
  if (what != Notify::Clicked) return;
  // The scan reads the folders and extensions as they are now; presses
  // during a scan give one more scan after it.
  if (control.id() == ids::config::kRescan) servent_.library().requestScan(scanRequest());
}

}  // namespace qv::ui
