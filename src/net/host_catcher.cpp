/*
 * Keeps the host list as entries_ and sources_, index for index, beside the tallies counts_ and
 * held_; add and take update all four together and only then notify the observer. Network offers
 * are judged by takesHost, spelled by formatEndpoint and checked against counts_ for duplicates.
 * load and save pass file entries through parseHostEntry and takesHost, so only one spelling per
 * endpoint comes from or goes to the file.
 */
#include "net/host_catcher.h"

#include <algorithm>
#include <unordered_set>

#include "platform/profile_file.h"

namespace qv::net {

std::vector<std::string> parseHostCatcher(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::string piece;
    std::size_t counted = 0;
    // The piece stops at 29 counted characters without eating a break that follows, so a
    // 29-character line then LF gives its text and then an empty entry for the LF alone; a lone CR
    // stays in the text.
    while (at < text.size() && counted < kHostCatcherPiece) {
      if (text[at] == '\n') {
        at += 1;
        break;
      }
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
        at += 2;
        break;
      }
      piece += text[at];
      ++at;
      ++counted;
    }
    if (const std::size_t zero = piece.find('\0'); zero != std::string::npos) piece.resize(zero);
    entries.push_back(std::move(piece));
  }
  return entries;
}

std::string formatHostCatcher(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) {
    text.append(entry, 0, entry.find('\0'));
    text += "\r\n";
  }
  return text;
}

void HostCatcher::notify(HostEdit::Kind kind, int index) {
  if (observer_) observer_->hostsChanged({kind, index});
}

bool HostCatcher::offer(const platform::Endpoint& host, HostSource source) {
  if (!acceptable(host)) return false;
  std::string entry = platform::formatEndpoint(host);
  if (contains(entry)) return false;
  // Giving up the source's own oldest entry first means the eviction loop in add only runs when
  // the list is still full.
  if (source.bounded() && heldBy(source) >= kHostsPerSource) dropOldestOf(source.key());
  add(std::move(entry), source);
  return true;
}

bool HostCatcher::offer(std::string host) {
  if (contains(host)) return false;
  add(std::move(host));
  return true;
}

void HostCatcher::add(std::string host) { add(std::move(host), HostSource::local()); }

void HostCatcher::add(std::string host, HostSource source) {
  while (size() >= kHostCatcherCap) dropFromLargest();
  ++counts_[host];
  ++held_[source.key()];
  entries_.push_back(std::move(host));
  sources_.push_back(source.key());
  notify(HostEdit::Kind::Added, size() - 1);
}

int HostCatcher::heldBy(HostSource source) const {
  const auto held = held_.find(source.key());
  return held == held_.end() ? 0 : held->second;
}

void HostCatcher::dropOldestOf(std::uint64_t key) {
  // Entries are appended at the bottom, so the first match in sources_ is the oldest entry of the
  // group.
  const auto at = std::find(sources_.begin(), sources_.end(), key);
  if (at != sources_.end()) take(static_cast<int>(at - sources_.begin()));
}

void HostCatcher::dropFromLargest() {
  int most = 0;
  for (const auto& group : held_) most = std::max(most, group.second);
  // The first index whose group has the top count is the oldest entry of a largest group; with
  // groups of 500, 500 and 20, the older of the two 500 groups' first entries goes.
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (held_[sources_[i]] == most) {
      take(static_cast<int>(i));
      return;
    }
  }
}

std::optional<std::string> HostCatcher::take(int index) {
  if (index < 0 || index >= size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(index);
  // The text is moved out before the erase so it can be returned; tallies that fall to zero are
  // erased, so contains() and held_ stay exact.
  std::string host = std::move(entries_[at]);
  const std::uint64_t source = sources_[at];
  entries_.erase(entries_.begin() + index);
  sources_.erase(sources_.begin() + index);
  const auto count = counts_.find(host);
  if (count != counts_.end() && --count->second == 0) counts_.erase(count);
  const auto held = held_.find(source);
  if (held != held_.end() && --held->second == 0) held_.erase(held);
  notify(HostEdit::Kind::Removed, index);
  return host;
}

void HostCatcher::clear() {
  entries_.clear();
  counts_.clear();
  sources_.clear();
  held_.clear();
  notify(HostEdit::Kind::Cleared, -1);
}

void HostCatcher::load(const std::string& path) {
  std::string text;
  if (!platform::readFileTail(path, kHostCatcherReadLimit, text)) return;
  // Each endpoint once, in its one spelling.
  const SelfAddress us = self();
  std::vector<platform::Endpoint> kept;
  std::unordered_set<std::uint64_t> seen;
  for (const std::string& entry : parseHostCatcher(text)) {
    const std::optional<platform::Endpoint> host = parseHostEntry(entry);
    if (!host || !takesHost(*host, us)) continue;
    // The address shifted above the 16-bit port gives each endpoint one distinct key.
    if (seen.insert(std::uint64_t{host->address} << 16 | host->port).second) kept.push_back(*host);
  }
  // Entries that the cap would drop again at once are not added at all.
  const std::size_t skip = kept.size() - std::min(kept.size(), std::size_t{kHostCatcherCap});
  for (std::size_t i = skip; i < kept.size(); ++i) {
    std::string entry = platform::formatEndpoint(kept[i]);
    if (contains(entry)) continue;
    while (size() >= kHostCatcherCap) take(0);
    add(std::move(entry), HostSource::file(kept[i].address));
  }
}

bool HostCatcher::save(const std::string& path) const {
  const SelfAddress us = self();
  std::vector<std::string> passing;
  for (const std::string& entry : entries_) {
    const std::optional<platform::Endpoint> host = parseHostEntry(entry);
    // The round-trip test leaves out entries in other spellings, such as names or a missing port,
    // which offer(std::string) takes as written.
    if (host && takesHost(*host, us) && platform::formatEndpoint(*host) == entry) {
      passing.push_back(entry);
    }
  }
  return platform::writeFileAtomically(path, formatHostCatcher(passing));
}

}  // namespace qv::net
