// The Search page. The query field runs the search when Enter is released in
// it, exactly as the Search button does.
#pragma once

#include "core/servent.h"
#include "ui/model/dialog.h"

namespace qv::ui {

// Enter released in the Search page's query field runs the Search button's
// command, through the page's own handler. True when `control` and `what`
// were that key.
bool enterStartsSearch(Dialog& searchPage, Control& control, Notify what);

class SearchPage {
 public:
  explicit SearchPage(core::Servent& servent) : servent_(servent) {}
  void create();

 private:
  core::Servent& servent_;
};

}  // namespace qv::ui
