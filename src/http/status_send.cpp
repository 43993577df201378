// Sending the status page: piece by piece as the requester's socket drains,
// a few pieces per turn of the loop, then the socket is closed.
#include "core/servent.h"

namespace qv::core {

namespace {

// Pieces generated per run before the run yields to other events.
constexpr int kPiecesPerRun = 8;

}  // namespace

void Servent::sendStatusPage(Socket socket, std::string_view resource) {
  auto send = std::make_unique<http::StatusPageSend>(
      http::StatusPageSend{http::StatusPage(table_, resource, advertisedAddress()), {}, 0});
  statusPages_[socket] = std::move(send);
  loop_.select(socket, kUploadMask, this);
  continueStatusPage(socket);
}

void Servent::continueStatusPage(Socket socket) {
  auto it = statusPages_.find(socket);
  if (it == statusPages_.end()) return;
  http::StatusPageSend& s = *it->second;
  for (int pieces = 0;;) {
    while (s.sent < s.piece.size()) {
      const int n = loop_.send(socket, s.piece.data() + s.sent, s.piece.size() - s.sent);
      // Full: the socket reports a write event when it drains. An error: the
      // close event follows.
      if (n <= 0) return;
      s.sent += static_cast<std::size_t>(n);
    }
    if (pieces == kPiecesPerRun) {
      loop_.post(socket, platform::kEventWrite);  // the rest after other events
      return;
    }
    s.sent = 0;
    if (!s.page.nextPiece(s.piece)) break;
    ++pieces;
  }
  loop_.close(socket);
  endStatusPage(socket);
}

void Servent::endStatusPage(Socket socket) {
  statusPages_.erase(socket);
  transfers_.releaseTransfer(socket);
}

}  // namespace qv::core
