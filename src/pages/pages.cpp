#include "pages/pages.h"

#include "dialog/ids.h"
#include "node/product.h"

namespace qv::pages {

namespace {

// The pages whose controls hold values the servent takes or the settings
// file keeps.
constexpr dialog::Dialog dialog::Dialogs::*kValuePages[] = {
    &dialog::Dialogs::gnutellaNet, &dialog::Dialogs::downloads, &dialog::Dialogs::monitor,
    &dialog::Dialogs::config};

}  // namespace

Pages::Pages(core::Servent& servent, dialog::Dialogs& dialogs, MediaPlayer* player)
    : servent_(servent),
      dialogs_(dialogs),
      main_(servent, dialogs),
      net_(servent, dialogs),
      netCounters_(servent, dialogs),
      uploads_(servent, dialogs),
      downloads_(servent, dialogs),
      search_(servent, dialogs, player ? *player : mpris_),
      monitor_(servent, dialogs, search_),
      config_(servent, dialogs) {
  servent_.setPageHooks(this);
  servent_.pingPong().setOnStats(
      [this](const gnutella::NetworkStats& stats) { main_.showStats(stats); });
  servent_.library().setOnScanCount(
      [this](const library::ScanCount& count) { config_.showScanCount(count); });
}

Pages::~Pages() {
  watchValues(false);
  clearHandlers();
  servent_.library().setOnScanCount(nullptr);
  servent_.pingPong().setOnStats(nullptr);
  servent_.setPageHooks(nullptr);
  // A servent without pages keeps no values of theirs.
  servent_.setKeepUpTarget(0);
  servent_.setScanRequest({});
  servent_.setPageValues({}, false);
}

void Pages::createPages() {
  dialogs_.main.setCaption(node::kProductName);
  dialogs_.main.setVisible(true);
  // Creation order: gnutellaNet, Uploads, Downloads, Search, Monitor, Config.
  net_.create();
  uploads_.create();
  downloads_.create();
  search_.create();
  monitor_.create();
  config_.create();
  main_.create();
  wakeOnCommands();
  // What the pages were filled with goes into the servent once; from now on
  // each change does.
  pushValues(nullptr);
  watchValues(true);
}

void Pages::destroyPages() {
  watchValues(false);
  net_.destroy();
  for (dialog::Dialog* page : dialogs_.pages()) page->setVisible(false);
  clearHandlers();
  uploads_.destroy();
  downloads_.destroy();
  search_.destroy();
  monitor_.destroy();
  config_.destroy();
  main_.destroy();
}

void Pages::refresh(bool slow) {
  netCounters_.refresh(slow);
  main_.refresh(slow);
}

void Pages::controlChanged(dialog::Control& control, dialog::Change what) {
  if (what != dialog::Change::Text && what != dialog::Change::Check) return;
  pushValues(&control.dialog());
  servent_.wake();
}

void Pages::wakeOnCommands() {
  // A command from the window does not pass through the loop, and the
  // servent may be asleep: whatever it started must be watched from now.
  for (dialog::Dialog* dialog : dialogs_.all()) {
    dialog::Dialog::Handler handler = dialog->handler();
    if (!handler) continue;
    dialog->setHandler(
        [this, handler](dialog::Control& control, dialog::Notify what, int arg, int column) {
          handler(control, what, arg, column);
          servent_.wake();
        });
  }
}

void Pages::pushValues(const dialog::Dialog* changed) {
  const bool all = changed == nullptr;
  if (all || changed == &dialogs_.gnutellaNet) servent_.setKeepUpTarget(net_.keepUpTarget());
  if (all || changed == &dialogs_.monitor) monitor_.applyValues();
  if (all || changed == &dialogs_.config) {
    config_.applyValues();
    servent_.setScanRequest(config_.scanRequest());
  }
  node::PageValues values;
  config_.saveValues(values);
  monitor_.saveValues(values);
  net_.saveValues(values);
  downloads_.saveValues(values);
  servent_.setPageValues(std::move(values), !config_.portTyped());
}

void Pages::watchValues(bool on) {
  if (on == watching_) return;
  watching_ = on;
  for (const auto page : kValuePages) {
    if (on) {
      (dialogs_.*page).addObserver(this);
    } else {
      (dialogs_.*page).removeObserver(this);
    }
  }
}

void Pages::clearHandlers() {
  for (dialog::Dialog* dialog : dialogs_.all()) dialog->setHandler(nullptr);
}

}  // namespace qv::pages
