#include "ui/pages/config_page.h"

#include <string>

#include "platform/inet.h"
#include "platform/profile_file.h"
#include "ui/model/ids.h"

namespace qv::ui {

namespace {

constexpr std::uint64_t kTimerMs = 100;
// A scan reads at most this many characters of each field.
constexpr std::size_t kScanFieldLimit = 999;
// Numbers are read from at most this many characters of a field.
constexpr std::size_t kNumberLimit = 99;
constexpr std::size_t kPortLimit = 9;
constexpr std::size_t kFolderLimit = 259;
constexpr const char* kBrowseTitle = "Select a directory:";

std::int32_t numberIn(const Control& field, std::size_t limit = kNumberLimit) {
  return static_cast<std::int32_t>(platform::leadingNumber(field.text().substr(0, limit), true));
}

}  // namespace

std::optional<std::string> addFolder(const std::string& list, const std::string& folder) {
  std::string joined = list;
  if (!joined.empty() && joined.back() != ';') joined += ';';
  joined += folder;
  if (joined.size() > kPathsLimit) return std::nullopt;
  return joined;
}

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
  timer_ = std::make_unique<platform::Timer>(servent_.loop(), [this] { applyValues(); });
  timer_->start(kTimerMs);
}

void ConfigPage::destroy() {
  timer_.reset();
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
}

void ConfigPage::applyValues() {
  common::Settings& s = servent_.settings();
  s.maxttl2 = numberIn(page().at(ids::config::kMaxTtl));
  s.myttl2 = numberIn(page().at(ids::config::kMyTtl));
  s.conspeed = numberIn(page().at(ids::config::kSpeed));
  s.maxlsres = numberIn(page().at(ids::config::kResultLimit));
  s.throttle = page().at(ids::config::kThrottle).checked();
  s.forceip = page().at(ids::config::kForceIp).checked();
  // The advertised address follows: the forced one while the box is ticked.
  s.forceip_addr = platform::parseAddress(page().at(ids::config::kForcedAddress).text());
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
  switch (control.id()) {
    case ids::config::kRescan:
      // The scan reads the folders and extensions as they are now; presses
      // during a scan give one more scan after it.
      servent_.library().requestScan(scanRequest());
      return;
    case ids::config::kUpdatePort:
      updatePort();
      return;
    case ids::config::kAddDirectory:
      addDirectory();
      return;
    case ids::config::kDownloadFolder:
      chooseDownloadFolder();
      return;
    default:
      return;
  }
}

void ConfigPage::updatePort() {
  servent_.setPort(numberIn(page().at(ids::config::kPort), kPortLimit));
}

void ConfigPage::addDirectory() {
  if (browser_ == nullptr) return;
  browser_->chooseFolder(kBrowseTitle, [this, alive = alive_](const auto& folder) {
    if (!*alive || !folder) return;
    Control& paths = page().at(ids::config::kPaths);
    // Nothing is scanned now: the folder is shared from the next scan on.
    if (const auto joined = addFolder(paths.text(), *folder)) paths.setText(*joined);
  });
}

void ConfigPage::chooseDownloadFolder() {
  if (browser_ == nullptr) return;
  browser_->chooseFolder(kBrowseTitle, [this, alive = alive_](const auto& folder) {
    // Only the caption changes: downloads use the new folder from the next start.
    if (*alive && folder) {
      page().at(ids::config::kDownloadFolder).setText(folder->substr(0, kFolderLimit));
    }
  });
}

}  // namespace qv::ui
