// The fixed table of HTTP transfer sockets (uploads and downloads share it), with the
// same rules as the connection table: entry 0 unused, kInvalidSocket marks a
// free record, lookups scan 1 to the highest index ever taken.
#pragma once

#include <array>
#include <cstdint>

#include "platform/event_loop.h"
#include "platform/inet.h"

namespace qv::http {

using platform::Socket;

enum class TransferKind : std::int32_t { None = 0, Download = 1, Upload = 2 };

inline constexpr int kTransferCount = 1000;

struct TransferRecord {
  Socket socket = platform::kInvalidSocket;
  platform::Endpoint peer;
  TransferKind kind = TransferKind::None;
  bool active = false;
  int file = -1;  // open file handle, -1 = none
  // An upload's measuring window: `windowBytes` sent since `startTick`, from
  // file position `baseOffset`, under the limit `lastLimit`. So baseOffset +
  // windowBytes is the file position of the next byte to send.
  float lastLimit = 0.0f;
  std::uint32_t windowBytes = 0;
  std::uint32_t baseOffset = 0;
  std::uint32_t fileSize = 0;
  // An upload sends the file's bytes [spanFirst, spanEnd), the range its
  // head announced; its percentage is of that span. A span whose
  // first byte is at or past its end sends nothing, and ends "Complete"
  // only when the two meet.
  std::uint32_t spanFirst = 0;
  std::uint32_t spanEnd = 0;
  double lastPercent = 0.0;  // the percentage last shown
  std::uint32_t startTick = 0;
  std::int64_t download = 0;  // the download's key in its client (0: none)
  // An upload or status page whose socket takes nothing: since when (valid
  // while `blocked`).
  bool blocked = false;
  std::uint32_t blockedSince = 0;
  // An upload's or status page's window for the lowest rate: the bytes its
  // socket took since `paceSince`, and whether our own throttle held bytes
  // back meanwhile (such a window is not judged).
  std::uint32_t paceSince = 0;
  std::uint32_t paceBytes = 0;
  bool paceHeld = false;
};

class TransferTable {
 public:
  void init();  // every record free
  // First free record among 1 to 999, every field but those given as a
  // fresh record has them; a full table stores nothing.
  void addTransfer(Socket socket, TransferKind kind, const platform::Endpoint& peer);
  bool isDownloadSocket(Socket socket) const;
  bool isUploadSocket(Socket socket) const;
  // Index of the first record of the scan holding the socket, 0 when none.
  int find(Socket socket) const;
  // Records of `kind` that hold a socket for a peer at `address` (platform
  // convention), up to the high-water mark.
  int countFrom(TransferKind kind, std::uint32_t address) const;
  TransferRecord& record(int index) { return records_[index]; }
  const TransferRecord& record(int index) const { return records_[index]; }

  // Frees the records holding the socket (closing nothing); the high-water
  // mark falls by one when the freed record is at it.
  void releaseTransfer(Socket socket);

  // Whether any record holds a connection (a transfer, a status page or a
  // request still arriving).
  bool anyInUse() const;
  // Recounts active transfers: records of each kind with a file open, the
  // records of one download (its connections to several sources) as one.
  void countTransfers();
  int activeUploads() const { return uploads_; }
  // No free record: a new upload (or download) would find no room.
  bool isFull() const;
  int activeDownloads() const { return downloads_; }
  int highWater() const { return highWater_; }
  void setHighWater(int index) { highWater_ = index; }

 private:
  std::array<TransferRecord, kTransferCount> records_;
  int highWater_ = 0;
  int uploads_ = 0;
  int downloads_ = 0;
};

}  // namespace qv::http
