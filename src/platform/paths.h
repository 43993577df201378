#pragma once

#include <string>

namespace qv::platform {

// Full path of the running program (/proc/self/exe); empty when unknown.
std::string programPath();

// The program path with its file name's extension replaced by "ini", or
// ".ini" appended when the file name has none (a dot in a directory name is
// not an extension).
std::string settingsPathFor(const std::string& programPath);

// The user's download folder: $XDG_DOWNLOAD_DIR, else $HOME/Downloads.
std::string defaultDownloadFolder();

}  // namespace qv::platform
