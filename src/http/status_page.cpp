#include "http/status_page.h"

#include "http/request.h"
#include "node/product.h"
#include "platform/inet.h"

namespace qv::http {

namespace {

// The product name links to this servent's own page.
constexpr const char* kHomeAddress = "/";
constexpr const char* kCreditLine = "Quorvane, a Gnutella servent for Linux";

}  // namespace

std::string sharedFilePath(const library::SharedFile& file) {
  std::string path = file.folder();
  if (path.empty() || path.back() != '/') path += '/';
  path += file.fileName;
  if (path.size() > kPathLimit) return {};
  return path;
}

std::string statusPageHead() {
  return std::string("HTTP/1.0 200 OK\r\nServer: ") + node::kProductName +
         "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
}

StatusPage::StatusPage(library::FileTablePtr table, std::string_view resource,
                       std::uint32_t address)
    : table_(std::move(table)) {
  std::string& s = intro_;
  s = statusPageHead();
  s += "This is a <A href=\"";
  s += kHomeAddress;
  s += "\">";
  appendHtmlEscaped(s, node::kProductName);
  s += "</A>&nbsp;&nbsp;&nbsp;(";
  s += kStatusBuildTime;
  s += ") server. <BR>Running at ";
  s += platform::formatAddress(address);
  s += "<BR>Requested resource: <B>";
  appendHtmlEscaped(s, resource.substr(0, kResourceEchoLimit));
  s += "</B><HR>";
  s += kCreditLine;
  s += "<BR><H2>leet debug host filelist:</H2>";
}

bool StatusPage::nextPiece(std::string& piece) {
  if (done_) return false;
  piece.clear();
  piece.swap(intro_);  // the first piece starts with the page's top
  const std::uint32_t count = table_->fileCount();
  for (; next_ <= count && piece.size() <= kPieceThreshold; ++next_) {
    const library::SharedFile* file = table_->entry(next_);
    // A file that could not be opened is not listed: every link works.
    if (!file || file->fileName.empty() || sharedFilePath(*file).empty()) continue;
    piece += "<BR><a href=\"/get/";
    piece += std::to_string(next_);
    piece += '/';
    piece += encodeUrlSegment(file->fileName);
    piece += "\">";
    appendHtmlEscaped(piece, file->fileName);
    piece += "</a>";
  }
  if (next_ > count) done_ = true;
  return !piece.empty();
}

}  // namespace qv::http
