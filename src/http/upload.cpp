// Serving shared files on the Gnutella port: the request, the response head,
// the throttled data pump and the end of an upload.
#include <cstdio>
#include <limits>

#include "core/servent.h"
#include "http/request.h"
#include "http/status_page.h"
#include "platform/clock.h"
#include "ui/model/ids.h"

namespace qv::core {

namespace ids = ui::ids;
using platform::kInvalidSocket;

namespace {

ui::Control& uploadList(ui::Dialogs& dialogs) {
  return *dialogs.uploads.findByName(ids::uploads::kUploadList);
}

constexpr int kStatusColumn = 2;

}  // namespace

std::uint32_t Servent::now() const {
  return options_.clock ? options_.clock() : platform::tickCount();
}

float Servent::uploadLimit() const {
  return settings_.throttle ? static_cast<float>(settings_.conspeed) * 0.125f : kUnthrottledLimit;
}

void Servent::handleHttpRequest(Socket socket, char* request) {
  const http::HttpRequest parsed = http::parseRequest(request);
  if (!parsed.forFile) {
    sendStatusPage(socket, parsed.resource);
    return;
  }
  loop_.select(socket, kUploadMask, this);
  if (startUpload(socket, parsed.indexText, parsed.name, parsed.rangeStart, parsed.userAgent)) {
    return;
  }
  const std::string page = http::notFoundPage();
  loop_.send(socket, page.data(), page.size());
  loop_.close(socket);
  transfers_.releaseTransfer(socket);
}

bool Servent::startUpload(Socket socket, const std::optional<std::string>& indexText,
                          std::optional<std::string> name, std::uint32_t rangeStart,
                          std::string_view userAgent) {
  if (!indexText || !name) return false;
  const int i = transfers_.find(socket);
  if (i == 0) return false;
  net::TransferRecord& r = transfers_.record(i);
  r.kind = net::TransferKind::Upload;
  r.startTick = now();
  r.windowBytes = 0;
  r.baseOffset = rangeStart;
  r.lastLimit = 0.0f;
  r.lastPercent = 101.0;
  std::uint32_t size = 0;
  r.file = openSharedFile(http::leadingIndex(*indexText), *name, &size);
  r.fileSize = size;
  if (r.file == platform::kNoFile) return false;

  const std::string head = http::responseHead(rangeStart, size, http::isBrowser(userAgent));
  loop_.send(socket, head.data(), head.size());
  uploadList(dialogs_).insertRow(uploadList(dialogs_).rowCount(), socket,
                                 {*name, platform::formatAddress(r.peer.address), "Connecting"});
  ++counters_.uploadsStarted;
  return true;
}

platform::FileHandle Servent::openSharedFile(std::uint32_t index, std::string& name,
                                             std::uint32_t* size) {
  http::decodeUrl(name);
  // One table for the whole lookup, whatever a rescan publishes meanwhile.
  const library::FileTablePtr table = table_;
  const library::SharedFile* file = table->entry(index);
  if (!file || file->fileName.empty() || file->fileName != name) return platform::kNoFile;
  const std::string path = http::sharedFilePath(*file);
  std::uint64_t length = 0;
  const platform::FileHandle handle = platform::openForReading(path, &length);
  if (handle == platform::kNoFile) return platform::kNoFile;
  // Sizes travel as 32-bit numbers in heads and hits: a larger file cannot be
  // described truthfully, so it is not served.
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    platform::closeFile(handle);
    return platform::kNoFile;
  }
  *size = static_cast<std::uint32_t>(length);
  return handle;
}

void Servent::pumpUpload(Socket socket) {
  const int i = transfers_.find(socket);
  if (i != 0) pumpUploadAt(i);
}

void Servent::pumpUploadAt(int i) {
  net::TransferRecord& r = transfers_.record(i);
  if (r.kind != net::TransferKind::Upload || r.file == platform::kNoFile) return;
  const Socket socket = r.socket;

  const float limit = uploadLimit();
  const std::uint32_t tick = now();
  if (limit != r.lastLimit) {
    // A new limit starts a new measuring window at the current position.
    r.baseOffset += r.windowBytes;
    r.windowBytes = 0;
    r.startTick = tick;
    r.lastLimit = limit;
  }
  const std::uint64_t position = std::uint64_t{r.baseOffset} + r.windowBytes;
  const double percent = r.fileSize ? static_cast<double>(position) * 100.0 / r.fileSize : 0.0;
  const std::uint32_t elapsed = tick - r.startTick;
  const double rate = elapsed ? static_cast<double>(r.windowBytes) / elapsed : 0.0;
  if (limit < rate) {
    waitForThrottle(i);
    return;
  }

  // Never past the size the head announced, even if the file has grown.
  long sent = 0;
  if (position < r.fileSize) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunk, r.fileSize - position));
    sent = loop_.sendFile(socket, r.file, position, want);
  }
  if (sent == 0 || sent == platform::EventLoop::kSendFailed) {
    // The end of the file (or of what is left of it), or an error of the
    // file or the socket: the row shows "Complete" only if every byte went.
    loop_.close(socket);
    finishUpload(socket);
    return;
  }
  // Would block: the socket reports a write event once it drains, and the
  // same bytes are offered again then.
  if (sent > 0) {
    r.windowBytes += static_cast<std::uint32_t>(sent);
    // A run at this same moment would only find the upload over its limit:
    // let it wait for the tick rather than go round the loop for nothing.
    if (elapsed != 0 && limit < static_cast<double>(r.windowBytes) / elapsed) {
      waitForThrottle(i);
    } else {
      loop_.post(socket, platform::kEventWrite);
    }
  }

  if (r.fileSize != 0 && percent != r.lastPercent) {
    r.lastPercent = percent;
    showUploadStatus(socket, percent, rate);
  }
}

void Servent::waitForThrottle(int index) {
  if (throttleWait_[index]) return;
  throttleWait_[index] = true;
  ++throttleWaitCount_;
}

void Servent::showUploadStatus(Socket socket, double percent, double rate) {
  ui::Control& list = uploadList(dialogs_);
  // Socket handles are never reused, so the row holding this one is the only
  // one; the running uploads' rows are the newest, so look from the bottom.
  for (int row = list.rowCount() - 1; row >= 0; --row) {
    if (list.rows()[static_cast<std::size_t>(row)].data != socket) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f%% (%.1fk/s)", percent, rate);
    list.setCell(row, kStatusColumn, text);
    return;
  }
}

void Servent::retryThrottledUploads() {
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    if (!throttleWait_[i]) continue;
    throttleWait_[i] = false;
    --throttleWaitCount_;
    if (transfers_.record(i).socket != kInvalidSocket) pumpUploadAt(i);
  }
}

void Servent::finishUpload(Socket socket) {
  const int i = transfers_.find(socket);
  if (i == 0) return;
  net::TransferRecord& r = transfers_.record(i);
  ui::Control& list = uploadList(dialogs_);
  const int row = list.findRow(socket);
  if (row >= 0) {
    const bool complete = std::uint64_t{r.baseOffset} + r.windowBytes == r.fileSize;
    list.setCell(row, kStatusColumn, complete ? "Complete" : "Error");
  }
  platform::closeFile(r.file);
  r.file = platform::kNoFile;
  r.socket = kInvalidSocket;
  r.kind = net::TransferKind::None;
  r.active = false;
  r.lastPercent = 0.0;
  r.windowBytes = 0;
  r.startTick = 0;
}

void Servent::closeUpload(Socket socket) {
  loop_.close(socket);
  if (statusPages_.count(socket)) {
    endStatusPage(socket);
    return;
  }
  finishUpload(socket);
}

void Servent::closeAllTransfers() {
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    net::TransferRecord& r = transfers_.record(i);
    if (r.socket != kInvalidSocket) loop_.close(r.socket);
    platform::closeFile(r.file);
    r.file = platform::kNoFile;
  }
  // A page sent while the table was full has no record.
  for (const auto& [socket, page] : statusPages_) loop_.close(socket);
  statusPages_.clear();
  throttleWait_.fill(false);
  throttleWaitCount_ = 0;
  transfers_.init();
}

}  // namespace qv::core
