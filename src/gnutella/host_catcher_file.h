// The host catcher list: bounded, its oldest entries (at the top) giving way
// to new ones, and kept across runs in a plain text file, one list item per
// line (CR LF written; CR LF or LF read).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ui/model/dialog.h"

namespace qv::gnutella {

inline constexpr const char* kHostCatcherFileName = "gnutella.net";

// The most entries the list holds. Any linked peer can answer our ping with
// as many distinct hosts as it likes, so the list would otherwise grow
// without bound, and with it the file read at every start.
inline constexpr int kHostCatcherCap = 10000;

// Appends `host` at the bottom unless some entry already reads exactly so;
// when the list is full its top (oldest) entries go first. True when added.
bool catchHost(ui::Control& list, std::string host);

// Longest entry read as one piece; a longer line is cut into several entries.
inline constexpr std::size_t kHostCatcherPiece = 29;

// A host list is a few kilobytes; reading stops at the last line break before
// this many bytes, so no file can grow the list without bound.
inline constexpr std::size_t kHostCatcherReadLimit = 4u << 20;

// Cuts `text` into entries: pieces of at most 29 characters where a line break
// (CR LF or a lone LF) counts as one character and ends its piece, and is
// then removed. A zero byte ends the entry's text (the rest of its piece is
// dropped). Text ending right after a line break gives no extra entry.
std::vector<std::string> parseHostCatcher(std::string_view text);

// Each entry (up to a zero byte) followed by CR LF.
std::string formatHostCatcher(const std::vector<std::string>& entries);

// Appends the file's entries to the list box in file order, as they are
// (repeats too); a missing or unreadable file adds nothing. Past the cap the
// file's last entries are kept, the newest, and the list's top entries make
// room for them.
void loadHostCatcher(const std::string& path, ui::Control& list);

// Writes the list box's items to the file atomically; false when it could not
// be written (the old file is then untouched).
bool saveHostCatcher(const std::string& path, const ui::Control& list);

}  // namespace qv::gnutella
