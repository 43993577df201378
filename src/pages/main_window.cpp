/*
 * Builds the main window's first texts and page list, shows the page picked in that list, and
 * formats its two panels. create installs a handler that sends page-list selections to switchPage
 * and Update clicks to a new ping/pong count, then lists the page names and selects the first.
 * switchPage hides the page held in currentPage_, finds the dialog whose name matches the selected
 * text and moves it onto the page frame. The connections panel changes only on slow refreshes.
 */
#include "pages/main_window.h"

#include <string>

#include "dialog/dialogs.h"
#include "dialog/ids.h"
#include "platform/number_format.h"

namespace qv::pages {

namespace {

// The credit line's text before the build time; hostListLoaded appends kBuildTimestamp to it.
constexpr const char* kCreditText = "Quorvane, a Gnutella servent for Linux. Built ";

// The page dialog of each entry of kPageNames, in the same order.
constexpr dialog::Dialog dialog::Dialogs::*kPageDialogs[] = {
    &dialog::Dialogs::gnutellaNet, &dialog::Dialogs::uploads, &dialog::Dialogs::downloads,
    &dialog::Dialogs::search,      &dialog::Dialogs::monitor, &dialog::Dialogs::config};
static_assert(std::size(kPageDialogs) == std::size(kPageNames));

// The panel has room for eight digits and a unit: larger amounts go up a unit.
constexpr std::uint32_t kLargestShown = 99'999'999;
constexpr std::uint32_t kLargestMegabytes = 99'999;

std::string filesText(std::uint32_t files) {
  if (files <= kLargestShown) return platform::groupDigits(files) + " files";
  // Whole millions, truncated: 123 456 789 files show as "123 M files".
  return platform::groupDigits(files / 1'000'000) + " M files";
}

std::string sizeText(std::uint32_t kilobytes) {
  // Shifting by 10 divides by 1024 and drops the rest: 5 242 880 KB gives 5 120 MB.
  const std::uint32_t megabytes = kilobytes >> 10;
  if (megabytes <= kLargestMegabytes) return platform::groupDigits(megabytes) + " MB";
  // Shifting kilobytes by 20 gives whole gigabytes: 102 400 000 KB is 100 000 MB, over the limit,
  // so it shows as 97 GB.
  return platform::groupDigits(kilobytes >> 20) + " GB";
}

}  // namespace

// The cast to a signed 32-bit value shows a host count above 2 147 483 647 as negative.
std::string pongSampleText(const gnutella::NetworkTotals& sample) {
  // Hosts as a plain signed number; files and sizes grouped by thousands.
  return std::to_string(static_cast<std::int32_t>(sample.hosts)) + " Hosts\r\n" +
         filesText(sample.files) + "\r\n" + sizeText(sample.kilobytes) + "\r\n";
}

// A new count gets the zero text, which adds an average-ping line and, unlike a sample's text, has
// no trailing line break.
std::string networkStatsText(const gnutella::NetworkStats& stats) {
  return stats.newCount ? "0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping"
                        : pongSampleText(stats.sample);
}

void MainWindow::create() {
  dialog::Dialog& main = dialogs_.main;
  main.setHandler([this](dialog::Control& control, dialog::Notify what, int, int) {
    onCommand(control, what);
  });
  main.at(dialog::ids::main::kStatsText).setText("0 hosts\r\n0 files\r\n0 MB");
  main.at(dialog::ids::main::kConnectionsText).setText("0 gnutellaNet\r\n0 uploads\r\n0 downloads");
  dialog::Control& list = main.at(dialog::ids::main::kPageList);
  // Cleared first so that a second create does not list the page names twice.
  list.clearItems();
  for (const char* name : kPageNames) list.addItem(name);
  list.setSelectedItem(0);
  // As if the user had picked the first entry: shows the gnutellaNet page.
  main.notify(list, dialog::Notify::SelectionChanged);
}

void MainWindow::hostListLoaded() {
  dialogs_.main.at(dialog::ids::main::kCredit).setText(std::string(kCreditText) + kBuildTimestamp);
}

void MainWindow::showStats(const gnutella::NetworkStats& stats) {
  dialogs_.main.at(dialog::ids::main::kStatsText).setText(networkStatsText(stats));
}

void MainWindow::refresh(bool slow) {
  // Only the slow refresh rewrites the connections panel; other ticks leave it as it was.
  if (!slow) return;
  // Links still waiting for their handshake are not counted.
  const http::TransferTable& transfers = servent_.transfers();
  dialogs_.main.at(dialog::ids::main::kConnectionsText)
      .setText(std::to_string(servent_.links().linkCounts().handshaken) + " gnutellaNet\r\n" +
               std::to_string(transfers.activeUploads()) + " uploads\r\n" +
               std::to_string(transfers.activeDownloads()) + " downloads");
}

void MainWindow::onCommand(dialog::Control& control, dialog::Notify what) {
  switch (control.id()) {
    case dialog::ids::main::kPageList:
      if (what == dialog::Notify::SelectionChanged) switchPage();
      return;
    case dialog::ids::main::kUpdate:
      servent_.pingPong().recount();
      return;
    default:
      return;
  }
}

void MainWindow::switchPage() {
  dialog::Dialogs& dialogs = dialogs_;
  const dialog::Control& list = dialogs.main.at(dialog::ids::main::kPageList);
  const int index = list.selectedItem();
  // No selection reads as no name: the page shown stays.
  const std::string text = index >= 0 && index < list.itemCount() ? list.items()[index] : "";

  if (currentPage_ != nullptr) currentPage_->setVisible(false);
  // Names are compared exactly, so the blanks before "Monitor" must match the list entry.
  for (std::size_t i = 0; i < std::size(kPageNames); ++i) {
    if (text == kPageNames[i]) currentPage_ = &(dialogs.*kPageDialogs[i]);
  }
  if (currentPage_ == nullptr) return;
  const dialog::Rect frame = dialogs.main.at(dialog::ids::main::kPageFrame).rect();
  currentPage_->moveTo(frame.x, frame.y);
  currentPage_->setVisible(true);
}

}  // namespace qv::pages
