// The downloads that outlive the program. The download client writes every
// download still to be finished to a file beside the settings whenever that
// set changes, and starts them again at the next start; each resumes onto its
// own partial file (see partial_file.h), so what is on disk is kept.
//
// The file is text: a first line naming the format, then one block per
// download, in the order they were asked for:
//
//   QUORVANE DOWNLOADS 1
//   download
//   name=song%20one.mp3          the result's name, URL-encoded
//   size=300000
//   urn=urn:sha1:BASE32          when the result has a hash
//   source=1.2.3.4:6346          the servent that offered it
//   index=12
//   servent=0123...EF            its client id, 32 hexadecimal digits
//   push=1                       its hit asked for a push
//   proxy=5.6.7.8:6346           a push proxy its hit named (repeated)
//   spare=9.8.7.6:6348           another source of its content (repeated)
//   end
//
// Reading is forgiving: unknown keys and lines are skipped, a block without
// a name, a size, a source and an index is dropped, and at most
// kSavedDownloadLimit downloads are read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gnutella/search.h"

namespace qv::http {

inline constexpr const char* kDownloadListName = "downloads.dat";
inline constexpr std::size_t kSavedDownloadLimit = 10'000;
// Push proxies and spare sources kept per download.
inline constexpr std::size_t kSavedProxyLimit = 8;
inline constexpr std::size_t kSavedSpareLimit = 16;

struct SavedDownload {
  gnutella::SearchResult result;  // the source in use; its link is not kept
  // Other servents known to have the same content (results with a hash
  // only): asked for it by its urn.
  std::vector<platform::Endpoint> spares;
};

std::string formatDownloadList(const std::vector<SavedDownload>& downloads);
// The downloads `text` holds; their links are kInvalidSocket.
std::vector<SavedDownload> parseDownloadList(std::string_view text);

// What the file at `path` holds; none when it is missing or unreadable.
std::vector<SavedDownload> loadDownloadList(const std::string& path);

}  // namespace qv::http
