#include "gnutella/host_catcher_file.h"

#include "platform/profile_file.h"
#include "ui/model/dialog.h"

namespace qv::gnutella {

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
  for (std::string& entry : parseHostCatcher(text)) list.addItem(std::move(entry));
}

bool saveHostCatcher(const std::string& path, const ui::Control& list) {
  return platform::writeFileAtomically(path, formatHostCatcher(list.items()));
}

}  // namespace qv::gnutella
