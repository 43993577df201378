// Host list parsing on arbitrary text: entries are whole pieces without line
// breaks or zero bytes, and short entries survive a save and a load; an
// entry read as an endpoint is read the same from its one spelling.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/host_catcher.h"
#include "net/host_rules.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkRoundTrip(const std::vector<std::string>& entries) {
  check(qv::net::parseHostCatcher(qv::net::formatHostCatcher(entries)) == entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeBytesAsString(
      input.ConsumeIntegralInRange<std::size_t>(0, input.remaining_bytes()));

  const std::vector<std::string> parsed = qv::net::parseHostCatcher(text);
  std::vector<std::string> shortOnes;
  for (const std::string& entry : parsed) {
    check(entry.size() <= qv::net::kHostCatcherPiece);
    check(entry.find('\n') == std::string::npos);
    check(entry.find('\0') == std::string::npos);
    if (entry.size() < qv::net::kHostCatcherPiece) shortOnes.push_back(entry);
    if (const auto host = qv::net::parseHostEntry(entry)) {
      check(qv::net::parseHostEntry(qv::platform::formatEndpoint(*host)) == host);
      qv::net::takesHost(*host, {host->address, 6346});
    }
  }
  checkRoundTrip(shortOnes);

  // Arbitrary items of at most 28 characters without LF or zero bytes.
  std::vector<std::string> items;
  while (input.remaining_bytes() > 0) {
    std::string item = input.ConsumeRandomLengthString(qv::net::kHostCatcherPiece - 1);
    std::erase_if(item, [](char c) { return c == '\n' || c == '\0'; });
    items.push_back(std::move(item));
  }
  checkRoundTrip(items);
  return 0;
}
