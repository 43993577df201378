/*
 * Maps each link change to an insert, a cell rewrite or a delete of the one row whose item data is
 * the link's socket, inserting at row 0 so the newest link is on top.
 */
#include "pages/link_rows.h"

namespace qv::pages {

namespace {

constexpr int kInfoColumn = 2;

}  // namespace

std::string LinkRows::infoText(const net::LinkTraffic& traffic) {
  // Sent 5, received 7 and dropped 0 give "OK: 5,7,0".
  return "OK: " + std::to_string(traffic.sent) + "," + std::to_string(traffic.received) + "," +
         std::to_string(traffic.dropped);
}

void LinkRows::linkChanged(const net::LinkChange& change) {
  using Kind = net::LinkChange::Kind;
  const net::LinkRecord& link = change.record;
  switch (change.kind) {
    case Kind::Connecting:
      list_.insertRow(0, link.socket, {std::string(change.host), "Outgoing", "Connecting"});
      return;
    case Kind::Connected:
      deleteRow(link.socket);  // the "Connecting" row, if any
      return;
    case Kind::Greeted:
      list_.insertRow(0, link.socket,
                      {platform::formatEndpoint(link.peer), "Outgoing", infoText(link.traffic)});
      return;
    case Kind::Opened:
      return;  // listed since it greeted
    case Kind::Accepted:
      list_.insertRow(
          0, link.socket,
          {platform::formatAddress(link.peer.address), "Incoming", infoText(link.traffic)});
      return;
    case Kind::Traffic:
      // A change for a socket with no row, such as a link between Connected and Greeted, is
      // ignored.
      if (const int row = list_.findRow(link.socket); row >= 0) {
        list_.setCell(row, kInfoColumn, infoText(link.traffic));
      }
      return;
    case Kind::Removed:
      deleteRow(link.socket);
      return;
  }
}

void LinkRows::deleteRow(platform::Socket socket) {
  if (const int row = list_.findRow(socket); row >= 0) list_.deleteRow(row);
}

}  // namespace qv::pages
