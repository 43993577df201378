#include "ui/pages/net_counters.h"

#include <string>

#include "ui/model/ids.h"

namespace qv::ui {

void NetCounters::refresh(bool slow) {
  Dialog& page = dialogs_.gnutellaNet;
  const common::TrafficCounters& counters = servent_.counters();
  if (slow) {
    page.at(ids::net::kMessages).setText(std::to_string(counters.messagesReceived));
    page.at(ids::net::kRoutingErrors).setText(std::to_string(counters.routingErrors));
    page.at(ids::net::kDropped).setText(std::to_string(counters.droppedMessages));
    page.at(ids::net::kDownloadCount).setText(std::to_string(counters.downloadsStarted));
    page.at(ids::net::kUploadCount).setText(std::to_string(counters.uploadsStarted));
  }
  page.at(ids::net::kLocalSearches).setText(std::to_string(counters.localSearches));
}

}  // namespace qv::ui
