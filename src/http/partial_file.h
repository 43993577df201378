// Which files in the download folder are a download's own. While a download
// is incomplete its file has a marker in the folder's ".quorvane-partial"
// (where no name from the network reaches: such names never hold "/")
// naming the result it is the start of: its size and its urn, or without
// one its source (host, port, index). A download resumes only onto a file
// marked for its result (or onto the file it made itself this run); any
// other file of its name is left alone, and it takes a fresh name instead:
// "song (1).mp3", "song (2).mp3", ...
#pragma once

#include <string>

#include "gnutella/search.h"

namespace qv::http {

inline constexpr const char* kPartialFolder = ".quorvane-partial";

// Marks the file at `path` as the start of `result`; false when the marker
// cannot be written (the download goes on; only a later run cannot know the
// file is its own).
bool markPartial(const std::string& path, const gnutella::SearchResult& result);

// The file at `path` is a regular file no larger than `result` whose marker
// names `result`.
bool isPartialOf(const std::string& path, const gnutella::SearchResult& result);

// The file at `path` is whole: its marker goes.
void unmarkPartial(const std::string& path);

// `path` with " (n)" before the extension of its name: "dir/song (2).mp3",
// "dir/README (2)", "dir/.profile (2)".
std::string numberedPath(const std::string& path, int n);

}  // namespace qv::http
