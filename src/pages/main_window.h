// The main window: its first texts, the page list that switches pages, the
// Update button that starts a new count of the network, and the two panels:
// the statistics of the network and the connection counts.
#pragma once

#include <string>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "gnutella/network_totals.h"
#include "gnutella/ping_pong.h"

namespace qv::pages {

// The six page names of the main window's page list, in order. The fifth
// begins with three blanks, and a page is found by its exact name.
inline constexpr const char* kPageNames[] = {"gnutellaNet", "Uploads",    "Downloads",
                                             "Search",      "   Monitor", "Config"};

// The credit line's build time.
inline constexpr const char* kBuildTimestamp = "Thu Aug 17 17:55:00 2000";

// The "gnutellaNet stats:" panel's text for one sample: "12 Hosts\r\n",
// "1 234 567 files\r\n", "5 120 MB\r\n" (megabytes truncated, counts grouped).
// So that each line stays within the panel, more than 99 999 999 files show
// in whole millions ("4 294 M files") and more than 99 999 MB in whole
// gigabytes ("1 364 GB").
std::string pongSampleText(const gnutella::NetworkTotals& sample);

// The panel's text for the statistics: the sample's, or for a new count
// "0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping".
std::string networkStatsText(const gnutella::NetworkStats& stats);

class MainWindow {
 public:
  MainWindow(core::Servent& servent, dialog::Dialogs& dialogs)
      : servent_(servent), dialogs_(dialogs) {}

  // The first texts and the page list; shows the first page.
  void create();
  // The credit line, once the host list is in.
  void hostListLoaded();
  void destroy() { currentPage_ = nullptr; }
  // The statistics panel shows `stats`.
  void showStats(const gnutella::NetworkStats& stats);
  // The "Connections:" panel: handshaken links and active transfers, as the
  // tick counted them (on the slow refresh).
  void refresh(bool slow);
  // The page shown; nullptr before the first page switch.
  const dialog::Dialog* currentPage() const { return currentPage_; }

 private:
  void onCommand(dialog::Control& control, dialog::Notify what);
  void switchPage();

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  dialog::Dialog* currentPage_ = nullptr;
};

}  // namespace qv::pages
