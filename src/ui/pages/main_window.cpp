#include "ui/pages/main_window.h"

#include <string>

#include "platform/number_format.h"
#include "ui/model/dialogs.h"
#include "ui/model/ids.h"

namespace qv::ui {

namespace {

constexpr const char* kCreditText = "Quorvane, a Gnutella servent for Linux. Built ";

// The page dialog of each entry of kPageNames, in the same order.
constexpr Dialog Dialogs::*kPageDialogs[] = {&Dialogs::gnutellaNet, &Dialogs::uploads,
                                             &Dialogs::downloads,   &Dialogs::search,
                                             &Dialogs::monitor,     &Dialogs::config};
static_assert(std::size(kPageDialogs) == std::size(kPageNames));

// The panel has room for eight digits and a unit: larger amounts go up a unit.
constexpr std::uint32_t kLargestShown = 99'999'999;
constexpr std::uint32_t kLargestMegabytes = 99'999;

std::string filesText(std::uint32_t files) {
  if (files <= kLargestShown) return platform::groupDigits(files) + " files";
  return platform::groupDigits(files / 1'000'000) + " M files";
}

std::string sizeText(std::uint32_t kilobytes) {
  const std::uint32_t megabytes = kilobytes >> 10;
  if (megabytes <= kLargestMegabytes) return platform::groupDigits(megabytes) + " MB";
  return platform::groupDigits(kilobytes >> 20) + " GB";
}

}  // namespace

std::string pongSampleText(const gnutella::NetworkTotals& sample) {
  // Hosts as a plain signed number; files and sizes grouped by thousands.
  return std::to_string(static_cast<std::int32_t>(sample.hosts)) + " Hosts\r\n" +
         filesText(sample.files) + "\r\n" + sizeText(sample.kilobytes) + "\r\n";
}

std::string networkStatsText(const gnutella::NetworkStats& stats) {
  return stats.newCount ? "0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping"
                        : pongSampleText(stats.sample);
}

void MainWindow::create() {
  Dialog& main = dialogs_.main;
  main.setHandler([this](Control& control, Notify what, int, int) { onCommand(control, what); });
  main.at(ids::main::kStatsText).setText("0 hosts\r\n0 files\r\n0 MB");
  main.at(ids::main::kConnectionsText).setText("0 gnutellaNet\r\n0 uploads\r\n0 downloads");
  Control& list = main.at(ids::main::kPageList);
  list.clearItems();
  for (const char* name : kPageNames) list.addItem(name);
  list.setSelectedItem(0);
  // As if the user had picked the first entry: shows the gnutellaNet page.
  main.notify(list, Notify::SelectionChanged);
}

void MainWindow::hostListLoaded() {
  dialogs_.main.at(ids::main::kCredit).setText(std::string(kCreditText) + kBuildTimestamp);
}

void MainWindow::showStats(const gnutella::NetworkStats& stats) {
  dialogs_.main.at(ids::main::kStatsText).setText(networkStatsText(stats));
}

void MainWindow::refresh(bool slow) {
  if (!slow) return;
  // Links still waiting for their handshake are not counted.
  const http::TransferTable& transfers = servent_.transfers();
  dialogs_.main.at(ids::main::kConnectionsText)
      .setText(std::to_string(servent_.links().linkCounts().handshaken) + " gnutellaNet\r\n" +
               std::to_string(transfers.activeUploads()) + " uploads\r\n" +
               std::to_string(transfers.activeDownloads()) + " downloads");
}

void MainWindow::onCommand(Control& control, Notify what) {
  switch (control.id()) {
    case ids::main::kPageList:
      if (what == Notify::SelectionChanged) switchPage();
      return;
    case ids::main::kUpdate:
      servent_.pingPong().recount();
      return;
    default:
      return;
  }
}

void MainWindow::switchPage() {
  Dialogs& dialogs = dialogs_;
  const Control& list = dialogs.main.at(ids::main::kPageList);
  const int index = list.selectedItem();
  // No selection reads as no name: the page shown stays.
  const std::string text = index >= 0 && index < list.itemCount() ? list.items()[index] : "";

  if (currentPage_ != nullptr) currentPage_->setVisible(false);
  for (std::size_t i = 0; i < std::size(kPageNames); ++i) {
    if (text == kPageNames[i]) currentPage_ = &(dialogs.*kPageDialogs[i]);
  }
  if (currentPage_ == nullptr) return;
  const Rect frame = dialogs.main.at(ids::main::kPageFrame).rect();
  currentPage_->moveTo(frame.x, frame.y);
  currentPage_->setVisible(true);
}

}  // namespace qv::ui
