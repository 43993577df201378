#include "gnutella/host_catcher_file.h"

#include <algorithm>

#include "platform/profile_file.h"

namespace qv::gnutella {

namespace {

// Appends without a duplicate check, dropping top entries to stay within the cap.
void appendWithinCap(ui::Control& list, std::string entry) {
  while (list.itemCount() >= kHostCatcherCap) list.deleteItem(0);
  list.addItem(std::move(entry));
}

}  // namespace

bool catchHost(ui::Control& list, std::string host) {
  if (list.hasItem(host)) return false;
  appendWithinCap(list, std::move(host));
  return true;
}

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

void loadHostCatcher(const std::string& path, ui::Control& list) {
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
  for (std::size_t i = skip; i < entries.size(); ++i) appendWithinCap(list, std::move(entries[i]));
}

bool saveHostCatcher(const std::string& path, const ui::Control& list) {
  const ui::ListItems& items = list.items();
  return platform::writeFileAtomically(
      path, formatHostCatcher(std::vector<std::string>(items.begin(), items.end())));
}

}  // namespace qv::gnutella
