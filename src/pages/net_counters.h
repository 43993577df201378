// The gnutellaNet page's counter fields: messages received, routing errors,
// messages dropped, downloads and uploads started (refreshed every 200 ms),
// and searches to the local library (every tick), from the servent's
// traffic counters, shown signed; and the port mapping's line (every 200 ms).
#pragma once

#include "core/servent.h"
#include "dialog/dialogs.h"

namespace qv::pages {

class NetCounters {
 public:
  NetCounters(core::Servent& servent, dialog::Dialogs& dialogs)
      : servent_(servent), dialogs_(dialogs) {}

  // `slow`: the refresh of every 20th tick, which shows all the counters.
  void refresh(bool slow);

 private:
  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
};

}  // namespace qv::pages
