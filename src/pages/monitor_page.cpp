#include "pages/monitor_page.h"

#include <algorithm>
#include <string>

#include "dialog/ids.h"
#include "platform/profile_file.h"

namespace qv::pages {

namespace {

// A search is listed (and run again) up to this many characters: a name is
// matched on no more.
constexpr std::size_t kSearchLimit = 255;
// The most searches listed, whatever the count asks: each is a line of the
// box, and a peer chooses how fast they come.
constexpr std::uint32_t kMostListed = 1000;
// The Search entry of the main window's page list.
constexpr int kSearchPage = 3;

}  // namespace

void MonitorPage::create() {
  dialog::Dialog& dialog = page();
  dialog.setHandler([this](dialog::Control& control, dialog::Notify what, int, int) {
    onCommand(control, what);
  });
  const node::Settings& s = servent_.settings();
  dialog.at(dialog::ids::monitor::kEnabled).setChecked(s.searchmon);
  dialog.at(dialog::ids::monitor::kCount).setText(std::to_string(s.searchmon_num));
  servent_.queries().setObserver(this);
}

void MonitorPage::destroy() { servent_.queries().setObserver(nullptr); }

void MonitorPage::applyValues() {
  servent_.settings().searchmon_num =
      platform::leadingNumber(page().at(dialog::ids::monitor::kCount).text(), false);
}

void MonitorPage::saveValues(node::PageValues& values) const {
  values.searchmon = page().at(dialog::ids::monitor::kEnabled).checked();
  values.searchmonNum = page().at(dialog::ids::monitor::kCount).text();
}

void MonitorPage::querySeen(std::string_view text) {
  node::Settings& s = servent_.settings();
  s.searchmon = page().at(dialog::ids::monitor::kEnabled).checked();
  if (!s.searchmon) return;
  dialog::Control& list = page().at(dialog::ids::monitor::kList);
  const std::uint32_t listed = std::min(s.searchmon_num, kMostListed);
  list.insertItem(0, std::string(text.substr(0, kSearchLimit)));
  if (listed == 0) list.clearItems();
  while (static_cast<std::uint32_t>(list.itemCount()) > listed) {
    list.deleteItem(list.itemCount() - 1);
  }
}

void MonitorPage::onCommand(dialog::Control& control, dialog::Notify what) {
  if (control.id() == dialog::ids::monitor::kList && what == dialog::Notify::DoubleClicked)
    searchAgain();
}

void MonitorPage::searchAgain() {
  const dialog::Control& list = page().at(dialog::ids::monitor::kList);
  const int index = list.selectedItem();
  if (index < 0 || index >= list.itemCount()) return;
  const std::string text = list.items()[static_cast<std::size_t>(index)];
  search_.runSearch(text);
  dialogs_.search.at(dialog::ids::search::kQuery).setText(text);
  dialog::Dialog& main = dialogs_.main;
  dialog::Control& pageList = main.at(dialog::ids::main::kPageList);
  pageList.setSelectedItem(kSearchPage);
  main.notify(pageList, dialog::Notify::SelectionChanged);
}

}  // namespace qv::pages
