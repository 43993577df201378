#include "http/alt_locs.h"

#include <algorithm>
#include <optional>

#include "net/host_rules.h"

namespace qv::http {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// A source a servent can be at: a port, and an ordinary unicast address.
bool usable(const platform::Endpoint& source) {
  return source.port != 0 && !net::isSpecialPurpose(source.address);
}

// One entry, "a.b.c.d" or "a.b.c.d:port", blanks already trimmed.
std::optional<platform::Endpoint> entry(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return net::parseHostEntry(text);
  // At most "255.255.255.255": anything longer is no address.
  if (text.size() > 15) return std::nullopt;
  std::string withPort(text);
  withPort += ':';
  withPort += std::to_string(kAltLocDefaultPort);
  return net::parseHostEntry(withPort);
}

// Adds the usable sources of `value` not in `out` yet, while it holds fewer
// than kAltLocsPerHeader.
void appendAltLocs(std::string_view value, std::vector<platform::Endpoint>& out) {
  while (out.size() < kAltLocsPerHeader) {
    const std::size_t comma = value.find(',');
    const std::optional<platform::Endpoint> source = entry(trim(value.substr(0, comma)));
    if (source && usable(*source) && std::find(out.begin(), out.end(), *source) == out.end()) {
      out.push_back(*source);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<platform::Endpoint> parseAltLocs(std::string_view value) {
  std::vector<platform::Endpoint> sources;
  appendAltLocs(value, sources);
  return sources;
}

std::string formatAltLocs(const std::vector<platform::Endpoint>& sources) {
  std::string out;
  for (const platform::Endpoint& source : sources) {
    if (!out.empty()) out += ", ";
    out += platform::formatEndpoint(source);
  }
  return out;
}

AltLocHeaders findAltLocHeaders(std::string_view head) {
  if (const std::size_t nul = head.find('\0'); nul != std::string_view::npos) {
    head = head.substr(0, nul);
  }
  AltLocHeaders found;
  std::size_t start = head.find('\n');  // past the request or status line
  while (start != std::string_view::npos && start + 1 < head.size()) {
    ++start;
    const std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    start = end;
    // A header name runs up to the colon, with no blank before it.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (sameName(name, "X-Alt")) {
      appendAltLocs(value, found.alt);
    } else if (sameName(name, "X-NAlt")) {
      appendAltLocs(value, found.nalt);
    }
  }
  return found;
}

// --- the store --------------------------------------------------------------------

AltLocStore::Urn& AltLocStore::touch(const platform::Sha1Digest& urn) {
  if (const auto it = urns_.find(urn); it != urns_.end()) {
    useOrder_.splice(useOrder_.end(), useOrder_, it->second.use);
    return it->second;
  }
  if (urns_.size() >= kAltLocUrns) {
    urns_.erase(useOrder_.front());
    useOrder_.pop_front();
  }
  Urn& made = urns_[urn];
  made.use = useOrder_.insert(useOrder_.end(), urn);
  return made;
}

void AltLocStore::trim(Urn& urn) {
  if (urn.sources.size() <= kAltLocsPerUrn) return;
  // The oldest heard source, or the oldest of all when every one is trusted.
  const auto older = [](const Source& a, const Source& b) {
    if (a.trusted != b.trusted) return !a.trusted;
    return a.stamp < b.stamp;
  };
  urn.sources.erase(std::min_element(urn.sources.begin(), urn.sources.end(), older));
}

void AltLocStore::add(const platform::Sha1Digest& urn, const platform::Endpoint& source,
                      bool trusted) {
  if (!usable(source)) return;
  Urn& u = touch(urn);
  const std::uint64_t stamp = ++stamp_;
  for (Source& s : u.sources) {
    if (s.endpoint != source) continue;
    // Hearsay neither downgrades a trusted source nor moves it up.
    if (trusted || !s.trusted) s.stamp = stamp;
    s.trusted = s.trusted || trusted;
    return;
  }
  u.sources.push_back(Source{source, trusted, stamp});
  trim(u);
}

void AltLocStore::addTrusted(const platform::Sha1Digest& urn, const platform::Endpoint& source) {
  add(urn, source, true);
}

void AltLocStore::addHeard(const platform::Sha1Digest& urn, const platform::Endpoint& source) {
  add(urn, source, false);
}

void AltLocStore::removeFailed(const platform::Sha1Digest& urn, const platform::Endpoint& source) {
  const auto it = urns_.find(urn);
  if (it == urns_.end()) return;
  std::vector<Source>& sources = it->second.sources;
  std::erase_if(sources, [&](const Source& s) { return s.endpoint == source; });
  if (!sources.empty()) return;
  useOrder_.erase(it->second.use);
  urns_.erase(it);
}

std::vector<platform::Endpoint> AltLocStore::newestFirst(const platform::Sha1Digest& urn,
                                                         bool trusted, std::size_t limit,
                                                         std::uint32_t exceptAddress) const {
  std::vector<platform::Endpoint> out;
  const auto it = urns_.find(urn);
  if (it == urns_.end()) return out;
  std::vector<const Source*> picked;
  for (const Source& s : it->second.sources) {
    if (s.trusted == trusted && s.endpoint.address != exceptAddress) picked.push_back(&s);
  }
  std::sort(picked.begin(), picked.end(),
            [](const Source* a, const Source* b) { return a->stamp > b->stamp; });
  for (const Source* s : picked) {
    if (out.size() >= limit) break;
    out.push_back(s->endpoint);
  }
  return out;
}

std::vector<platform::Endpoint> AltLocStore::trusted(const platform::Sha1Digest& urn,
                                                     std::size_t limit,
                                                     std::uint32_t exceptAddress) const {
  return newestFirst(urn, true, limit, exceptAddress);
}

std::vector<platform::Endpoint> AltLocStore::heard(const platform::Sha1Digest& urn,
                                                   std::size_t limit) const {
  // Address 0 is never kept, so it excludes nothing.
  return newestFirst(urn, false, limit, 0);
}

std::size_t AltLocStore::sourceCount(const platform::Sha1Digest& urn) const {
  const auto it = urns_.find(urn);
  return it == urns_.end() ? 0 : it->second.sources.size();
}

}  // namespace qv::http
