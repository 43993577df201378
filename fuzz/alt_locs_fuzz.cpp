// The download mesh's readers against arbitrary heads and values from the
// network: every source read is one a servent can be at, each once, never
// more than the bound; what is written reads back the same, also inside an
// answer's head among its other lines; and the store holds no more than its
// bounds whatever it is told.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "http/alt_locs.h"
#include "http/request.h"
#include "net/host_rules.h"

namespace {

using namespace qv;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkSources(const std::vector<platform::Endpoint>& sources) {
  check(sources.size() <= http::kAltLocsPerHeader);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    check(sources[i].port != 0 && !net::isSpecialPurpose(sources[i].address));
    check(std::find(sources.begin() + static_cast<std::ptrdiff_t>(i) + 1, sources.end(),
                    sources[i]) == sources.end());
  }
  const std::string text = http::formatAltLocs(sources);
  check(text.find_first_of("\r\n") == std::string::npos);
  check(http::parseAltLocs(text) == sources);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto urnByte = input.ConsumeIntegral<std::uint8_t>();
  const bool trusted = input.ConsumeBool();
  const auto fileSize = input.ConsumeIntegral<std::uint32_t>();
  const std::string raw = input.ConsumeRemainingBytesAsString();

  const std::vector<platform::Endpoint> value = http::parseAltLocs(raw);
  checkSources(value);
  const http::AltLocHeaders found = http::findAltLocHeaders(raw);
  checkSources(found.alt);
  checkSources(found.nalt);
  // The head ends at a zero byte: what follows it never counts.
  const http::AltLocHeaders cut = http::findAltLocHeaders(raw.c_str());
  check(cut.alt == found.alt && cut.nalt == found.nalt);

  // The sources an answer names are read back from its head as they were.
  if (!value.empty()) {
    const std::string head = http::withHeaderLines(
        http::fileAnswer(std::nullopt, fileSize, false).head,
        "X-Gnutella-Content-URN: urn:sha1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\nX-Alt: " +
            http::formatAltLocs(value) + "\r\n");
    check(head.ends_with("\r\n\r\n"));
    const http::AltLocHeaders back = http::findAltLocHeaders(head);
    check(back.alt == value && back.nalt.empty());
  }

  // The store keeps its bounds and its word on trust.
  http::AltLocStore store;
  platform::Sha1Digest urn{};
  urn[0] = urnByte;
  for (const platform::Endpoint& source : found.alt) {
    if (trusted) {
      store.addTrusted(urn, source);
    } else {
      store.addHeard(urn, source);
    }
  }
  for (const platform::Endpoint& source : found.nalt) store.removeFailed(urn, source);
  check(store.sourceCount(urn) <= http::kAltLocsPerUrn);
  check(store.urnCount() <= 1);
  const auto kept = store.trusted(urn, http::kAltLocsPerUrn, 0);
  const auto heard = store.heard(urn, http::kAltLocsPerUrn);
  check(kept.size() + heard.size() == store.sourceCount(urn));
  check(trusted ? heard.empty() : kept.empty());
  for (const platform::Endpoint& source : found.nalt) {
    check(std::find(kept.begin(), kept.end(), source) == kept.end());
    check(std::find(heard.begin(), heard.end(), source) == heard.end());
  }
  return 0;
}
