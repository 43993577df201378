// Which files in the download folder are a download's own. While a download
// is incomplete its file has a marker in the folder's ".quorvane-partial"
// (where no name from the network reaches: such names never hold "/")
// naming the result it is a part of: its size and its urn, or without
// one its source (host, port, index), and which of its bytes it holds. A download resumes only onto
// a file marked for its result (or onto the file it made itself this run); any other file of its
// name is left alone, and it takes a fresh name instead: "song (1).mp3", "song (2).mp3", ...
#pragma once

#include <optional>
#include <string>

#include "gnutella/search.h"
#include "http/byte_ranges.h"

namespace qv::http {

inline constexpr const char* kPartialFolder = ".quorvane-partial";

// Marks the file at `path` as a part of `result` that holds the bytes
// `done` (written before they are marked: the marker never claims a byte
// the file does not hold); false when the marker cannot be written (the
// download goes on; only a later run cannot know the file is its own, or
// knows less of it).
bool markPartial(const std::string& path, const gnutella::SearchResult& result,
                 const ByteRanges& done);

// The file at `path` is a regular file no larger than `result` whose marker
// names `result`.
bool isPartialOf(const std::string& path, const gnutella::SearchResult& result);

// The bytes of `result` that its partial file at `path` holds: what its
// marker says, cut to the file's length (a marker without its map, written
// when files only grew from their start, holds the file's length from byte
// 0). Nothing when the file is not a part of `result`.
std::optional<ByteRanges> partialBytes(const std::string& path,
                                       const gnutella::SearchResult& result);

// The file at `path` is whole: its marker goes.
void unmarkPartial(const std::string& path);

// `path` with " (n)" before the extension of its name: "dir/song (2).mp3",
// "dir/README (2)", "dir/.profile (2)".
std::string numberedPath(const std::string& path, int n);

}  // namespace qv::http
