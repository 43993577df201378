#include "http/transfer_table.h"

#include <algorithm>
#include <vector>

namespace qv::http {

void TransferTable::init() {
  for (TransferRecord& r : records_) r = TransferRecord{};
  highWater_ = 0;
  uploads_ = 0;
  downloads_ = 0;
}

void TransferTable::addTransfer(Socket socket, TransferKind kind, const platform::Endpoint& peer) {
  // The free marker can never be entered: it would make the record look free.
  if (socket == platform::kInvalidSocket) return;
  for (int i = 1; i < kTransferCount; ++i) {
    TransferRecord& r = records_[i];
    if (r.socket != platform::kInvalidSocket) continue;
    // A freed record keeps what its last transfer left; none of it is ours.
    r = TransferRecord{};
    r.socket = socket;
    r.kind = kind;
    r.peer = peer;
    r.active = true;
    if (i > highWater_) highWater_ = i;
    return;
  }
}

bool TransferTable::isFull() const {
  if (highWater_ < kTransferCount - 1) return false;
  for (int i = 1; i < kTransferCount; ++i) {
    if (records_[i].socket == platform::kInvalidSocket) return false;
  }
  return true;
}

int TransferTable::find(Socket socket) const {
  if (socket == platform::kInvalidSocket) return 0;
  for (int i = 1; i <= highWater_; ++i) {
    if (records_[i].socket == socket) return i;
  }
  return 0;
}

int TransferTable::countFrom(TransferKind kind, std::uint32_t address) const {
  int n = 0;
  for (int i = 1; i <= highWater_; ++i) {
    const TransferRecord& r = records_[i];
    if (r.socket != platform::kInvalidSocket && r.kind == kind && r.peer.address == address) ++n;
  }
  return n;
}

bool TransferTable::isDownloadSocket(Socket socket) const {
  int i = find(socket);
  return i != 0 && records_[i].kind == TransferKind::Download;
}

bool TransferTable::isUploadSocket(Socket socket) const {
  int i = find(socket);
  return i != 0 && records_[i].kind == TransferKind::Upload;
}

bool TransferTable::anyInUse() const {
  for (int i = 1; i <= highWater_; ++i) {
    if (records_[i].socket != platform::kInvalidSocket) return true;
  }
  return false;
}

void TransferTable::countTransfers() {
  int up = 0;
  std::vector<std::int64_t> downloads;
  for (int i = 1; i <= highWater_; ++i) {
    const TransferRecord& r = records_[i];
    if (r.socket == platform::kInvalidSocket || r.file == -1) continue;
    if (r.kind == TransferKind::Download) downloads.push_back(r.download);
    if (r.kind == TransferKind::Upload) ++up;
  }
  // A download fetching from several sources at once is one download.
  std::sort(downloads.begin(), downloads.end());
  uploads_ = up;
  downloads_ =
      static_cast<int>(std::unique(downloads.begin(), downloads.end()) - downloads.begin());
}

void TransferTable::releaseTransfer(Socket socket) {
  if (socket == platform::kInvalidSocket) return;
  for (int i = 1; i <= highWater_; ++i) {
    TransferRecord& r = records_[i];
    if (r.socket != socket) continue;
    r.socket = platform::kInvalidSocket;
    r.active = false;
    if (i == highWater_) --highWater_;
  }
}

}  // namespace qv::http
