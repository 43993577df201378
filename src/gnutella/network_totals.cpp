#include "gnutella/network_totals.h"

#include "platform/number_format.h"

namespace qv::gnutella {

namespace {

// The panel has room for eight digits and a unit: larger amounts go up a unit.
constexpr std::uint32_t kLargestShown = 99'999'999;
constexpr std::uint32_t kLargestMegabytes = 99'999;

std::string filesText(std::uint32_t files) {
  if (files <= kLargestShown) return platform::groupDigits(files) + " files";
  return platform::groupDigits(files / 1'000'000) + " M files";
}

std::string sizeText(std::uint32_t kilobytes) {
  const std::uint32_t megabytes = kilobytes >> 10;
  if (megabytes <= kLargestMegabytes) return platform::groupDigits(megabytes) + " MB";
  return platform::groupDigits(kilobytes >> 20) + " GB";
}

}  // namespace

std::string pongSampleText(const NetworkTotals& sample) {
  // Hosts as a plain signed number; files and sizes grouped by thousands.
  return std::to_string(static_cast<std::int32_t>(sample.hosts)) + " Hosts\r\n" +
         filesText(sample.files) + "\r\n" + sizeText(sample.kilobytes) + "\r\n";
}

}  // namespace qv::gnutella
