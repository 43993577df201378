#include "pages/net_page.h"

#include <optional>
#include <string>

#include "dialog/ids.h"
#include "platform/profile_file.h"

namespace qv::pages {

namespace {

// A host list entry or typed host is read up to this many characters.
constexpr std::size_t kEntryLimit = 99;

// The host list's current entry: the one with the caret. A list nobody has
// clicked yet has its caret on the first entry.
int currentEntry(const dialog::Control& hosts) { return hosts.caret() >= 0 ? hosts.caret() : 0; }

}  // namespace

NetPage::~NetPage() { destroy(); }

void NetPage::create() {
  page().setHandler([this](dialog::Control& control, dialog::Notify what, int, int) {
    onCommand(control, what);
  });
  dialog::Control& hosts = page().at(dialog::ids::net::kHostCatcher);
  hosts.clearItems();
  for (const std::string& entry : servent_.hostCatcher().entries()) hosts.addItem(entry);
  servent_.hostCatcher().setObserver(this);
  servent_.links().setObserver(&linkRows_);
  mirroring_ = true;
  page()
      .at(dialog::ids::net::kKeepUp)
      .setText(std::to_string(static_cast<std::uint32_t>(servent_.settings().keepupnet)));
  page().at(dialog::ids::net::kHostEntry).setText("127.0.0.1:6346");
}

void NetPage::destroy() {
  if (!mirroring_) return;
  servent_.hostCatcher().setObserver(nullptr);
  servent_.links().setObserver(nullptr);
  mirroring_ = false;
}

void NetPage::hostsChanged(const net::HostEdit& edit) {
  dialog::Control& hosts = page().at(dialog::ids::net::kHostCatcher);
  switch (edit.kind) {
    case net::HostEdit::Kind::Added:
      hosts.addItem(servent_.hostCatcher().entries()[static_cast<std::size_t>(edit.index)]);
      return;
    case net::HostEdit::Kind::Removed:
      hosts.deleteItem(edit.index);
      return;
    case net::HostEdit::Kind::Cleared:
      hosts.clearItems();
      return;
  }
}

std::uint32_t NetPage::keepUpTarget() const {
  return platform::leadingNumber(page().at(dialog::ids::net::kKeepUp).text(), false);
}

void NetPage::saveValues(node::PageValues& values) const {
  values.keepupnet = page().at(dialog::ids::net::kKeepUp).text();
}

void NetPage::onCommand(dialog::Control& control, dialog::Notify what) {
  switch (control.id()) {
    case dialog::ids::net::kConnect:
      connectCurrentEntry(true);
      return;
    case dialog::ids::net::kHostCatcher:
      // The host must already be a dotted address: no name is looked up.
      if (what == dialog::Notify::DoubleClicked) connectCurrentEntry(false);
      return;
    case dialog::ids::net::kAdd:
      addHost();
      return;
    case dialog::ids::net::kHostEntry:
      // Enter in the host field presses Add, whichever front end reports it.
      if (what == dialog::Notify::EnterReleased)
        page().notify(page().at(dialog::ids::net::kAdd), dialog::Notify::Clicked);
      return;
    case dialog::ids::net::kRemoveLinks:
      removeSelectedLinks();
      return;
    case dialog::ids::net::kRemoveHost:
      removeCurrentEntry();
      return;
    case dialog::ids::net::kClear:
      servent_.hostCatcher().clear();
      return;
    case dialog::ids::net::kGetMore:  // no action
    default:
      return;
  }
}

void NetPage::connectCurrentEntry(bool resolveNames) {
  // Taken out for good: an attempt that fails does not put it back.
  const std::optional<std::string> entry =
      servent_.hostCatcher().take(currentEntry(page().at(dialog::ids::net::kHostCatcher)));
  if (!entry) return;
  servent_.connector().connectTo(entry->substr(0, kEntryLimit), resolveNames);
}

void NetPage::addHost() {
  // The field keeps its text.
  const std::string text = page().at(dialog::ids::net::kHostEntry).text().substr(0, kEntryLimit);
  if (text.empty()) return;
  servent_.connector().lookUpAndConnect(text);
}

void NetPage::removeSelectedLinks() {
  dialog::Control& list = *page().findByName(dialog::ids::net::kConnectionList);
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow()) {
    const std::int64_t data = list.rows()[static_cast<std::size_t>(row)].data;
    const auto socket = static_cast<platform::Socket>(data);
    const int before = list.rowCount();
    // By handle: the link layer announces the link gone, which deletes the row.
    if (data == socket) servent_.links().removeByUser(socket);
    // A row the removal did not find (its key no socket) must still go, or
    // this loop would never end.
    if (list.rowCount() == before) list.deleteRow(row);
  }
}

void NetPage::removeCurrentEntry() {
  servent_.hostCatcher().remove(currentEntry(page().at(dialog::ids::net::kHostCatcher)));
}

}  // namespace qv::pages
