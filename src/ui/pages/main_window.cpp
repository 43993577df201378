#include "ui/pages/main_window.h"

#include <string>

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

}  // namespace

void MainWindow::create() {
  Dialog& main = servent_.dialogs().main;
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
  servent_.dialogs()
      .main.at(ids::main::kCredit)
      .setText(std::string(kCreditText) + kBuildTimestamp);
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
  Dialogs& dialogs = servent_.dialogs();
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
