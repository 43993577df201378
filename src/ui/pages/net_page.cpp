// The gnutellaNet page: the connection list, the host list and the buttons
// that open and close links.
#include <string>

#include "core/host_entry.h"
#include "ui/model/ids.h"
#include "ui/pages/pages.h"

namespace qv::ui {

namespace {

// A host list entry or typed host is read up to this many characters.
constexpr std::size_t kEntryLimit = 99;

// The host list's current entry: the one with the caret. A list nobody has
// clicked yet has its caret on the first entry.
int currentEntry(const Control& hosts) { return hosts.caret() >= 0 ? hosts.caret() : 0; }

}  // namespace

void Pages::createNetPage() {
  Dialog& page = servent_.dialogs().gnutellaNet;
  page.setHandler([this](Control& control, Notify what, int) { onNetPage(control, what); });
  page.at(ids::net::kKeepUp)
      .setText(std::to_string(static_cast<std::uint32_t>(servent_.settings().keepupnet)));
  page.at(ids::net::kHostEntry).setText("127.0.0.1:6346");
}

void Pages::onNetPage(Control& control, Notify what) {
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
    case ids::net::kRemoveLinks:
      removeSelectedLinks();
      return;
    case ids::net::kRemoveHost:
      removeCurrentEntry();
      return;
    case ids::net::kClear:
      servent_.dialogs().gnutellaNet.at(ids::net::kHostCatcher).clearItems();
      return;
    case ids::net::kGetMore:  // no action
    default:
      return;
  }
}

void Pages::connectCurrentEntry(bool resolveNames) {
  Control& hosts = servent_.dialogs().gnutellaNet.at(ids::net::kHostCatcher);
  if (hosts.itemCount() == 0) return;
  const int index = currentEntry(hosts);
  const std::string entry = hosts.items()[index].substr(0, kEntryLimit);
  // Taken out for good: an attempt that fails does not put it back.
  hosts.deleteItem(index);
  servent_.openOutgoingLink(entry, resolveNames);
}

void Pages::addHost() {
  Dialog& page = servent_.dialogs().gnutellaNet;
  // The field keeps its text.
  const std::string text = page.at(ids::net::kHostEntry).text().substr(0, kEntryLimit);
  if (text.empty()) return;
  const core::HostEntry parts = core::splitHostEntry(text);
  platform::EventLoop& loop = servent_.loop();
  const platform::Socket socket = loop.tcpSocket();
  if (socket == platform::kInvalidSocket) return;
  // The servent connects the socket when the lookup ends.
  const platform::LookupHandle task = loop.lookup(parts.host, &servent_);
  page.findByName(ids::net::kConnectionList)
      ->insertRow(0, socket, {parts.host, "Outgoing", "Connecting"});
  if (!servent_.lookups().addLookup({task, socket, parts.host, parts.port})) {
    // No record to wait in: the lookup's end is ignored and the row stays
    // "Connecting". Its socket would never be used, so it is not kept open.
    loop.close(socket);
  }
}

void Pages::removeSelectedLinks() {
  Control& list = *servent_.dialogs().gnutellaNet.findByName(ids::net::kConnectionList);
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow()) {
    const std::int64_t data = list.rows()[static_cast<std::size_t>(row)].data;
    const auto socket = static_cast<platform::Socket>(data);
    const int before = list.rowCount();
    servent_.connections().removeSlot(socket);  // also deletes the row
    // A row the removal did not find (its key no socket) must still go, or
    // this loop would never end.
    if (list.rowCount() == before) list.deleteRow(row);
    if (data == socket) servent_.loop().close(socket);
  }
}

void Pages::removeCurrentEntry() {
  Control& hosts = servent_.dialogs().gnutellaNet.at(ids::net::kHostCatcher);
  if (hosts.itemCount() == 0) return;
  hosts.deleteItem(currentEntry(hosts));
}

}  // namespace qv::ui
