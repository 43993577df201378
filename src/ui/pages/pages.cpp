#include "ui/pages/pages.h"

namespace qv::ui {

Pages::Pages(core::Servent& servent, MediaPlayer* player)
    : servent_(servent),
      main_(servent),
      net_(servent),
      uploads_(servent),
      downloads_(servent),
      search_(servent, player ? *player : mpris_),
      monitor_(servent, search_),
      config_(servent) {
  servent_.setPageHooks(this);
}

Pages::~Pages() {
  clearHandlers();
  servent_.setPageHooks(nullptr);
}

void Pages::createPages() {
  // Creation order: gnutellaNet, Uploads, Downloads, Search, Monitor, Config.
  net_.create();
  uploads_.create();
  downloads_.create();
  search_.create();
  monitor_.create();
  config_.create();
  main_.create();
}

void Pages::destroyPages() {
  net_.destroy();
  for (Dialog* page : servent_.dialogs().pages()) page->setVisible(false);
  clearHandlers();
  uploads_.destroy();
  downloads_.destroy();
  search_.destroy();
  monitor_.destroy();
  config_.destroy();
  main_.destroy();
}

common::PageValues Pages::pageValues() const {
  common::PageValues values;
  config_.saveValues(values);
  monitor_.saveValues(values);
  net_.saveValues(values);
  downloads_.saveValues(values);
  return values;
}

void Pages::clearHandlers() {
  for (Dialog* dialog : servent_.dialogs().all()) dialog->setHandler(nullptr);
}

}  // namespace qv::ui
