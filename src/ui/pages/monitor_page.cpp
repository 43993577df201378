#include "ui/pages/monitor_page.h"

#include <string>

#include "platform/profile_file.h"
#include "ui/model/ids.h"

namespace qv::ui {

namespace {

// A listed search is read up to this many characters when run again.
constexpr std::size_t kSearchLimit = 255;
// The Search entry of the main window's page list.
constexpr int kSearchPage = 3;

}  // namespace

void MonitorPage::create() {
  Dialog& dialog = page();
  dialog.setHandler([this](Control& control, Notify what, int, int) { onCommand(control, what); });
  const common::Settings& s = servent_.settings();
  dialog.at(ids::monitor::kEnabled).setChecked(s.searchmon);
  dialog.at(ids::monitor::kCount).setText(std::to_string(s.searchmon_num));
  servent_.queries().setObserver(this);
}

void MonitorPage::destroy() { servent_.queries().setObserver(nullptr); }

void MonitorPage::applyValues() {
  servent_.settings().searchmon_num =
      platform::leadingNumber(page().at(ids::monitor::kCount).text(), false);
}

void MonitorPage::saveValues(common::PageValues& values) const {
  values.searchmon = page().at(ids::monitor::kEnabled).checked();
  values.searchmonNum = page().at(ids::monitor::kCount).text();
}

void MonitorPage::querySeen(std::string_view text) {
  common::Settings& s = servent_.settings();
  s.searchmon = page().at(ids::monitor::kEnabled).checked();
  if (!s.searchmon) return;
  Control& list = page().at(ids::monitor::kList);
  list.insertItem(0, std::string(text));
  if (s.searchmon_num == 0) list.clearItems();
  while (static_cast<std::uint32_t>(list.itemCount()) > s.searchmon_num) {
    list.deleteItem(list.itemCount() - 1);
  }
}

void MonitorPage::onCommand(Control& control, Notify what) {
  if (control.id() == ids::monitor::kList && what == Notify::DoubleClicked) searchAgain();
}

void MonitorPage::searchAgain() {
  const Control& list = page().at(ids::monitor::kList);
  const int index = list.selectedItem();
  if (index < 0 || index >= list.itemCount()) return;
  const std::string text = list.items()[static_cast<std::size_t>(index)].substr(0, kSearchLimit);
  search_.runSearch(text);
  dialogs_.search.at(ids::search::kQuery).setText(text);
  Dialog& main = dialogs_.main;
  Control& pageList = main.at(ids::main::kPageList);
  pageList.setSelectedItem(kSearchPage);
  main.notify(pageList, Notify::SelectionChanged);
}

}  // namespace qv::ui
