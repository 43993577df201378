/*
 * Copies the servent's traffic counters and the port mapping's status into the gnutellaNet page's
 * fields as decimal text. A slow refresh rewrites every field. Other refreshes rewrite only the
 * local search count.
 */
#include "pages/net_counters.h"

#include <string>

#include "dialog/ids.h"

namespace qv::pages {

void NetCounters::refresh(bool slow) {
  dialog::Dialog& page = dialogs_.gnutellaNet;
  const node::TrafficCounters& counters = servent_.counters();
  if (slow) {
    page.at(dialog::ids::net::kMessages).setText(std::to_string(counters.messagesReceived));
    page.at(dialog::ids::net::kRoutingErrors).setText(std::to_string(counters.routingErrors));
    page.at(dialog::ids::net::kDropped).setText(std::to_string(counters.droppedMessages));
    page.at(dialog::ids::net::kDownloadCount).setText(std::to_string(counters.downloadsStarted));
    page.at(dialog::ids::net::kUploadCount).setText(std::to_string(counters.uploadsStarted));
    page.at(dialog::ids::net::kPortMapping)
        .setText(net::mappingText(servent_.portMapping().status()));
  }
  // Outside the slow branch, so this field is rewritten on every call.
  page.at(dialog::ids::net::kLocalSearches).setText(std::to_string(counters.localSearches));
}

}  // namespace qv::pages
