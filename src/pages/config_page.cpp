#include "pages/config_page.h"

#include <string>

#include "dialog/ids.h"
#include "platform/inet.h"
#include "platform/profile_file.h"

namespace qv::pages {

namespace {

// A scan reads at most this many characters of each field.
constexpr std::size_t kScanFieldLimit = 999;
// Numbers are read from at most this many characters of a field.
constexpr std::size_t kNumberLimit = 99;
// A refused port is quoted in the message up to this many characters.
constexpr std::size_t kQuotedLimit = 24;
constexpr std::size_t kFolderLimit = 259;
constexpr const char* kBrowseTitle = "Select a directory:";

std::int32_t numberIn(const dialog::Control& field, std::size_t limit = kNumberLimit) {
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

std::string lastFolder(std::string_view list) {
  while (!list.empty() && list.back() == ';') list.remove_suffix(1);
  const std::size_t cut = list.rfind(';');
  return std::string(cut == std::string_view::npos ? list : list.substr(cut + 1));
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

void ConfigPage::create() {
  page().setHandler([this](dialog::Control& control, dialog::Notify what, int, int) {
    onCommand(control, what);
  });
  const node::Settings& s = servent_.settings();
  // The port as the listener takes it, whatever the settings file held.
  page().at(dialog::ids::config::kPort).setText(std::to_string(servent_.identity().port()));
  page().at(dialog::ids::config::kSpeed).setText(std::to_string(s.conspeed));
  page().at(dialog::ids::config::kMaxTtl).setText(std::to_string(s.maxttl2));
  page().at(dialog::ids::config::kMyTtl).setText(std::to_string(s.myttl2));
  page().at(dialog::ids::config::kResultLimit).setText(std::to_string(s.maxlsres));
  page().at(dialog::ids::config::kDownloadFolder).setText(s.downloadpath);
  page().at(dialog::ids::config::kPaths).setText(s.databasepath);
  page().at(dialog::ids::config::kExtensions).setText(s.extlist);
  page().at(dialog::ids::config::kThrottle).setChecked(s.throttle);
  page().at(dialog::ids::config::kForceIp).setChecked(s.forceip);
  page().at(dialog::ids::config::kForcedAddress).setText(platform::formatAddress(s.forceip_addr));
}

void ConfigPage::destroy() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
}

std::string filesScannedText(const library::ScanCount& count) {
  std::string text = "Files Scanned: " + std::to_string(count.files);
  if (!count.failure.empty()) text += " (scan failed: " + count.failure + ")";
  return text;
}

void ConfigPage::showScanCount(const library::ScanCount& count) {
  page().at(dialog::ids::config::kFilesScanned).setText(filesScannedText(count));
}

bool ConfigPage::portTyped() const {
  return parsePort(page().at(dialog::ids::config::kPort).text()).has_value();
}

void ConfigPage::applyValues() {
  node::Settings& s = servent_.settings();
  s.maxttl2 = numberIn(page().at(dialog::ids::config::kMaxTtl));
  s.myttl2 = numberIn(page().at(dialog::ids::config::kMyTtl));
  s.conspeed = numberIn(page().at(dialog::ids::config::kSpeed));
  s.maxlsres = numberIn(page().at(dialog::ids::config::kResultLimit));
  s.throttle = page().at(dialog::ids::config::kThrottle).checked();
  s.forceip = page().at(dialog::ids::config::kForceIp).checked();
  // The advertised address follows: the forced one while the box is ticked.
  s.forceip_addr = platform::parseAddress(page().at(dialog::ids::config::kForcedAddress).text());
}

library::ScanRequest ConfigPage::scanRequest() const {
  library::ScanRequest request;
  request.directories = page().at(dialog::ids::config::kPaths).text().substr(0, kScanFieldLimit);
  request.extensions =
      page().at(dialog::ids::config::kExtensions).text().substr(0, kScanFieldLimit);
  return request;
}

void ConfigPage::saveValues(node::PageValues& v) const {
  const dialog::Dialog& config = page();
  v.downloadpath = config.at(dialog::ids::config::kDownloadFolder).text();
  v.databasepath = config.at(dialog::ids::config::kPaths).text();
  v.extlist = config.at(dialog::ids::config::kExtensions).text();
  // A port typed but never applied is kept for the next start only when it
  // is one; otherwise the port in effect is.
  const auto port = parsePort(config.at(dialog::ids::config::kPort).text());
  v.port = std::to_string(port ? *port : servent_.identity().port());
  v.conspeed = config.at(dialog::ids::config::kSpeed).text();
  v.maxlsres = config.at(dialog::ids::config::kResultLimit).text();
  v.maxttl2 = config.at(dialog::ids::config::kMaxTtl).text();
  v.myttl2 = config.at(dialog::ids::config::kMyTtl).text();
  v.throttle = config.at(dialog::ids::config::kThrottle).checked();
  v.forceipAddr = config.at(dialog::ids::config::kForcedAddress).text();
  v.forceip = config.at(dialog::ids::config::kForceIp).checked();
}

void ConfigPage::onCommand(dialog::Control& control, dialog::Notify what) {
  if (what != dialog::Notify::Clicked) return;
  switch (control.id()) {
    case dialog::ids::config::kRescan:
      // The scan reads the folders and extensions as they are now; presses
      // during a scan give one more scan after it.
      servent_.library().requestScan(scanRequest());
      return;
    case dialog::ids::config::kUpdatePort:
      updatePort();
      return;
    case dialog::ids::config::kAddDirectory:
      addDirectory();
      return;
    case dialog::ids::config::kDownloadFolder:
      chooseDownloadFolder();
      return;
    default:
      return;
  }
}

void ConfigPage::updatePort() {
  dialog::Control& field = page().at(dialog::ids::config::kPort);
  const std::optional<std::uint16_t> port = parsePort(field.text());
  // A port that cannot be listened on is told by the servent itself.
  if (port && servent_.setPort(*port)) {
    field.setText(std::to_string(*port));
    return;
  }
  const std::string typed = field.text();
  field.setText(std::to_string(servent_.identity().port()));
  if (port) return;
  const std::uint16_t listening = servent_.listener().port();
  dialogs_.showMessage(
      "\"" + (typed.size() > kQuotedLimit ? typed.substr(0, kQuotedLimit) + "..." : typed) +
      "\" is not a port number (0 to 65535): " +
      (listening != 0 ? "still listening on port " + std::to_string(listening) + "."
                      : "not listening for incoming connections."));
}

void ConfigPage::addDirectory() {
  if (browser_ == nullptr) return;
  const std::string start = lastFolder(page().at(dialog::ids::config::kPaths).text());
  browser_->chooseFolder(kBrowseTitle, start, [this, alive = alive_](const auto& folder) {
    if (!*alive || !folder) return;
    dialog::Control& paths = page().at(dialog::ids::config::kPaths);
    // Nothing is scanned now: the folder is shared from the next scan on.
    if (const auto joined = addFolder(paths.text(), *folder)) paths.setText(*joined);
  });
}

void ConfigPage::chooseDownloadFolder() {
  if (browser_ == nullptr) return;
  const std::string& start = page().at(dialog::ids::config::kDownloadFolder).text();
  browser_->chooseFolder(kBrowseTitle, start, [this, alive = alive_](const auto& folder) {
    // Only the caption changes: downloads use the new folder from the next start.
    if (*alive && folder) {
      page().at(dialog::ids::config::kDownloadFolder).setText(folder->substr(0, kFolderLimit));
    }
  });
}

}  // namespace qv::pages
