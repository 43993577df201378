#include "ui/pages/search_page.h"

#include "ui/model/ids.h"

namespace qv::ui {

bool enterStartsSearch(Dialog& searchPage, Control& control, Notify what) {
  if (control.id() != ids::search::kQuery || what != Notify::EnterReleased) return false;
  searchPage.notify(searchPage.at(ids::search::kSearch), Notify::Clicked);
  return true;
}

void SearchPage::create() {
  Dialog& page = servent_.dialogs().search;
  page.setHandler(
      [&page](Control& control, Notify what, int) { enterStartsSearch(page, control, what); });
}

}  // namespace qv::ui
