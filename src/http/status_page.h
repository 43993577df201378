// The HTML status page a web browser sees at the Gnutella port: what runs
// here, the resource asked for, and every shared file as a link that fetches
// it, shown by its name (where the file lies on this machine is nobody
// else's business). Produced in pieces so that a library of any size needs only a small
// buffer, and so that the sender can stop between pieces while the
// requester's socket drains.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "library/file_table.h"

namespace qv::http {

inline constexpr const char* kStatusBuildTime = "Thu Aug 17 17:54:40 2000";
// A piece is handed out as soon as it is longer than this.
inline constexpr std::size_t kPieceThreshold = 8192;
// Files whose path is longer than this are not served, so not listed.
inline constexpr std::size_t kPathLimit = 999;

// The path a shared file is opened at: the directory, a separator unless it
// already ends with one, the name. Empty when longer than kPathLimit.
std::string sharedFilePath(const library::SharedFile& file);

// The page's HTTP head: UTF-8 HTML (names are shown as stored, and the
// scanner keeps them as the file system gives them, UTF-8 on any current
// system).
std::string statusPageHead();

class StatusPage {
 public:
  // `resource` is echoed HTML-escaped and cut to kResourceEchoLimit
  // characters; `address` is shown dotted (platform convention).
  StatusPage(library::FileTablePtr table, std::string_view resource, std::uint32_t address);

  // Replaces `piece` with the next piece of the page: longer than
  // kPieceThreshold except for the last. False once the page is done.
  bool nextPiece(std::string& piece);

 private:
  library::FileTablePtr table_;
  std::string intro_;       // the head and the page's top, sent first
  std::uint32_t next_ = 1;  // the next entry to list
  bool done_ = false;
};

}  // namespace qv::http
