// The gnutellaNet page's connection list, rendered from the link layer's
// records: each announced change of a link edits the one row it concerns
// (found by its socket, the row's item data), so a list of a thousand links
// is never redrawn whole.
//
// Rows, newest on top: an outgoing attempt shows {host as given, "Outgoing",
// "Connecting"} until its connection is up, then {address:port, "Outgoing",
// "OK: S,R,D"}; a link whose peer asked for it shows {address, "Incoming",
// "OK: S,R,D"} once its handshake is complete. S, R and D are the
// descriptors sent, received and dropped as of the last refresh of the
// counts (every 200 ms).
#pragma once

#include <string>

#include "dialog/dialog.h"
#include "net/connection_table.h"

namespace qv::pages {

class LinkRows final : public net::LinkObserver {
 public:
  explicit LinkRows(dialog::Control& list) : list_(list) {}

  void linkChanged(const net::LinkChange& change) override;

  // The Info column's text: "OK: S,R,D".
  static std::string infoText(const net::LinkTraffic& traffic);

 private:
  void deleteRow(platform::Socket socket);

  dialog::Control& list_;
};

}  // namespace qv::pages
