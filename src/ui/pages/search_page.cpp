// The Search page. The query field runs the search when Enter is released in
// it, exactly as the Search button does.
#include "ui/model/ids.h"
#include "ui/pages/pages.h"

namespace qv::ui {

bool enterStartsSearch(Dialog& searchPage, Control& control, Notify what) {
  if (control.id() != ids::search::kQuery || what != Notify::EnterReleased) return false;
  searchPage.notify(searchPage.at(ids::search::kSearch), Notify::Clicked);
  return true;
}

void Pages::createSearchPage() {
  Dialog& page = servent_.dialogs().search;
  page.setHandler(
      [&page](Control& control, Notify what, int) { enterStartsSearch(page, control, what); });
}

}  // namespace qv::ui
