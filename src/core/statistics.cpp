// The counters, the network totals and the pong-sample replay as the pages
// and the main window show them.
#include "core/statistics.h"

#include <string>

#include "core/servent.h"
#include "platform/number_format.h"
#include "ui/model/ids.h"

namespace qv::core {

namespace ids = ui::ids;

std::string pongSampleText(const NetworkTotals& sample) {
  // Hosts as a plain signed number; files and megabytes grouped by thousands.
  return std::to_string(static_cast<std::int32_t>(sample.hosts)) + " Hosts\r\n" +
         platform::groupDigits(sample.files) + " files\r\n" +
         platform::groupDigits(sample.kilobytes >> 10) + " MB\r\n";
}

void Servent::slowRefresh() {
  ui::Dialog& page = dialogs_.gnutellaNet;
  page.at(ids::net::kMessages).setText(std::to_string(counters_.messagesReceived));
  page.at(ids::net::kRoutingErrors).setText(std::to_string(counters_.routingErrors));
  page.at(ids::net::kDropped).setText(std::to_string(counters_.droppedMessages));
  page.at(ids::net::kDownloadCount).setText(std::to_string(counters_.downloadsStarted));
  page.at(ids::net::kUploadCount).setText(std::to_string(counters_.uploadsStarted));
  connections_.refreshLinkRows();
  // Links still waiting for their handshake are not counted.
  dialogs_.main.at(ids::main::kConnectionsText)
      .setText(std::to_string(connections_.linkCounts().handshaken) + " gnutellaNet\r\n" +
               std::to_string(transfers_.activeUploads()) + " uploads\r\n" +
               std::to_string(transfers_.activeDownloads()) + " downloads");
}

void Servent::fastRefresh() {
  dialogs_.gnutellaNet.at(ids::net::kLocalSearches)
      .setText(std::to_string(counters_.localSearches));
}

void Servent::showNextPongSample() {
  PongSampleRing& ring = pongSamples_;
  dialogs_.main.at(ids::main::kStatsText).setText(pongSampleText(ring.samples[ring.readPosition]));
  ring.readPosition = (ring.readPosition + 1) % kPongSamples;
  --ring.pending;
}

}  // namespace qv::core
