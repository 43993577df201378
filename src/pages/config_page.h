// The Config page: the settings' controls, filled at start and saved at
// shutdown. The TTLs, the speed, the throttle, the result limit and the
// forced address are taken into the running servent as they change (the
// pages call applyValues); "Files Scanned:" shows the library's count; Update moves
// the listener to the port typed, or refuses it and shows the port in effect
// again; Add directory and the download-folder button ask the user for a
// folder; Rescan scans the shared folders as the page names them now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "library/library.h"
#include "library/scanner.h"
#include "pages/folder_browser.h"

namespace qv::pages {

// Field 1037 holds at most this many characters.
inline constexpr std::size_t kPathsLimit = 1023;

// The shared-folder list with `folder` added: joined with ";" unless the
// list is empty or already ends with one. Nothing when the result would be
// longer than kPathsLimit (the list then stays as it was).
std::optional<std::string> addFolder(const std::string& list, const std::string& folder);

// The last folder a shared-folder list names ("" for none): where asking for
// one more starts.
std::string lastFolder(std::string_view list);

// The port a listen-port field names: decimal digits only, blanks around
// them allowed, 0 to 65535. Nothing for anything else (a sign, other
// characters, no digits, a larger number), which would otherwise reach the
// listener cut to 16 bits.
std::optional<std::uint16_t> parsePort(std::string_view text);

// The "Files Scanned:" text for a count of the library: "Files Scanned: N",
// followed by " (scan failed: reason)" when the last scan failed.
std::string filesScannedText(const library::ScanCount& count);

class ConfigPage {
 public:
  ConfigPage(core::Servent& servent, dialog::Dialogs& dialogs)
      : servent_(servent), dialogs_(dialogs) {}

  void setFolderBrowser(FolderBrowser* browser) { browser_ = browser; }
  // The controls from the settings, the handler.
  void create();
  void destroy();
  // The folders and extensions as the page holds them now.
  library::ScanRequest scanRequest() const;
  void saveValues(node::PageValues& values) const;
  // Whether the port field names a port (saveValues then saves it; else the
  // port in effect is saved).
  bool portTyped() const;
  // The fields the running servent takes as they change, into its settings.
  void applyValues();
  void showScanCount(const library::ScanCount& count);

 private:
  void onCommand(dialog::Control& control, dialog::Notify what);
  void updatePort();
  void addDirectory();
  void chooseDownloadFolder();
  dialog::Dialog& page() const { return dialogs_.config; }

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  FolderBrowser* browser_ = nullptr;
  // Cleared when the page goes, so that a folder chosen later is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::pages
