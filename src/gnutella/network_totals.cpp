#include "gnutella/network_totals.h"

#include "platform/number_format.h"

namespace qv::gnutella {

std::string pongSampleText(const NetworkTotals& sample) {
  // Hosts as a plain signed number; files and megabytes grouped by thousands.
  return std::to_string(static_cast<std::int32_t>(sample.hosts)) + " Hosts\r\n" +
         platform::groupDigits(sample.files) + " files\r\n" +
         platform::groupDigits(sample.kilobytes >> 10) + " MB\r\n";
}

}  // namespace qv::gnutella
