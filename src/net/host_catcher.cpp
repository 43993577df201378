#include "net/host_catcher.h"

#include <algorithm>

#include "platform/profile_file.h"

namespace qv::net {

std::vector<std::string> parseHostCatcher(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::string piece;
    std::size_t counted = 0;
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

bool HostCatcher::offer(std::string host) {
  if (contains(host)) return false;
  add(std::move(host));
  return true;
}

void HostCatcher::add(std::string host) {
  while (size() >= kHostCatcherCap) take(0);
  ++counts_[host];
  entries_.push_back(std::move(host));
  notify(HostEdit::Kind::Added, size() - 1);
}

std::optional<std::string> HostCatcher::take(int index) {
  if (index < 0 || index >= size()) return std::nullopt;
  std::string host = std::move(entries_[static_cast<std::size_t>(index)]);
  entries_.erase(entries_.begin() + index);
  const auto count = counts_.find(host);
  if (count != counts_.end() && --count->second == 0) counts_.erase(count);
  notify(HostEdit::Kind::Removed, index);
  return host;
}

void HostCatcher::clear() {
  entries_.clear();
  counts_.clear();
  notify(HostEdit::Kind::Cleared, -1);
}

void HostCatcher::load(const std::string& path) {
  std::string text;
  bool complete = false;
  if (!platform::readFile(path, kHostCatcherReadLimit, text, &complete)) return;
  if (!complete) {
    const std::size_t lastBreak = text.rfind('\n');
    text.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
  }
  std::vector<std::string> entries = parseHostCatcher(text);
  // Entries that the cap would drop again at once are not added at all.
  const std::size_t skip = entries.size() - std::min(entries.size(), std::size_t{kHostCatcherCap});
  for (std::size_t i = skip; i < entries.size(); ++i) add(std::move(entries[i]));
}

bool HostCatcher::save(const std::string& path) const {
  return platform::writeFileAtomically(path, formatHostCatcher(entries_));
}

}  // namespace qv::net
