#include "ui/pages/net_page.h"

#include <string>

#include "platform/profile_file.h"
#include "ui/model/ids.h"

namespace qv::ui {

namespace {

// A host list entry or typed host is read up to this many characters.
constexpr std::size_t kEntryLimit = 99;

// The host list's current entry: the one with the caret. A list nobody has
// clicked yet has its caret on the first entry.
int currentEntry(const Control& hosts) { return hosts.caret() >= 0 ? hosts.caret() : 0; }

}  // namespace

void NetPage::create() {
  page().setHandler([this](Control& control, Notify what, int, int) { onCommand(control, what); });
  page()
      .at(ids::net::kKeepUp)
      .setText(std::to_string(static_cast<std::uint32_t>(servent_.settings().keepupnet)));
  page().at(ids::net::kHostEntry).setText("127.0.0.1:6346");
}

std::uint32_t NetPage::keepUpTarget() const {
  return platform::leadingNumber(page().at(ids::net::kKeepUp).text(), false);
}

void NetPage::saveValues(common::PageValues& values) const {
  values.keepupnet = page().at(ids::net::kKeepUp).text();
}

void NetPage::onCommand(Control& control, Notify what) {
  switch (control.id()) {
    case ids::net::kConnect:
      connectCurrentEntry(true);
      return;
    case ids::net::kHostCatcher:
      // The host must already be a dotted address: no name is looked up.
      if (what == Notify::DoubleClicked) connectCurrentEntry(false);
      return;
    case ids::net::kAdd:
      addHost();
      return;
    case ids::net::kHostEntry:
      // Enter in the host field presses Add, whichever front end reports it.
      if (what == Notify::EnterReleased) page().notify(page().at(ids::net::kAdd), Notify::Clicked);
      return;
    case ids::net::kRemoveLinks:
      removeSelectedLinks();
      return;
    case ids::net::kRemoveHost:
      removeCurrentEntry();
      return;
    case ids::net::kClear:
      page().at(ids::net::kHostCatcher).clearItems();
      return;
    case ids::net::kGetMore:  // no action
    default:
      return;
  }
}

void NetPage::connectCurrentEntry(bool resolveNames) {
  Control& hosts = page().at(ids::net::kHostCatcher);
  if (hosts.itemCount() == 0) return;
  const int index = currentEntry(hosts);
  const std::string entry = hosts.items()[index].substr(0, kEntryLimit);
  // Taken out for good: an attempt that fails does not put it back.
  hosts.deleteItem(index);
  servent_.connector().connectTo(entry, resolveNames);
}

void NetPage::addHost() {
  // The field keeps its text.
  const std::string text = page().at(ids::net::kHostEntry).text().substr(0, kEntryLimit);
  if (text.empty()) return;
  servent_.connector().lookUpAndConnect(text);
}

void NetPage::removeSelectedLinks() {
  Control& list = *page().findByName(ids::net::kConnectionList);
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow()) {
    const std::int64_t data = list.rows()[static_cast<std::size_t>(row)].data;
    const auto socket = static_cast<platform::Socket>(data);
    const int before = list.rowCount();
    if (data == socket) servent_.links().removeByUser(socket);  // also deletes the row
    // A row the removal did not find (its key no socket) must still go, or
    // this loop would never end.
    if (list.rowCount() == before) list.deleteRow(row);
  }
}

void NetPage::removeCurrentEntry() {
  Control& hosts = page().at(ids::net::kHostCatcher);
  if (hosts.itemCount() == 0) return;
  hosts.deleteItem(currentEntry(hosts));
}

}  // namespace qv::ui
