#include "http/transfer_table.h"

#include <gtest/gtest.h>

namespace qv::http {
namespace {

using platform::Endpoint;
using platform::kInvalidSocket;

const Endpoint kPeer{platform::addressFromOctets(127, 0, 0, 1), 6346};

class TransferTableTest : public ::testing::Test {
 protected:
  TransferTableTest() { table_.init(); }
  TransferTable table_;
};

TEST_F(TransferTableTest, AddTransferTakesFirstFreeRecordAndRaisesHighWater) {
  table_.addTransfer(11, TransferKind::Upload, kPeer);
  table_.addTransfer(12, TransferKind::Download, {platform::addressFromOctets(127, 0, 0, 1), 80});
  EXPECT_EQ(table_.find(11), 1);
  EXPECT_EQ(table_.find(12), 2);
  EXPECT_EQ(table_.highWater(), 2);
  const TransferRecord& r = table_.record(2);
  EXPECT_EQ(r.kind, TransferKind::Download);
  EXPECT_EQ(r.peer.port, 80);
  EXPECT_TRUE(r.active);
  EXPECT_EQ(table_.record(0).socket, kInvalidSocket);

  // A record freed below the high-water mark is taken first; the mark stays.
  table_.record(1).socket = kInvalidSocket;
  table_.addTransfer(13, TransferKind::Upload, kPeer);
  EXPECT_EQ(table_.find(13), 1);
  EXPECT_EQ(table_.highWater(), 2);

  // The free search covers the whole table, not only up to the mark.
  table_.setHighWater(0);
  table_.addTransfer(14, TransferKind::Upload, kPeer);
  EXPECT_EQ(table_.find(14), 3);
  EXPECT_EQ(table_.highWater(), 3);

  table_.addTransfer(kInvalidSocket, TransferKind::Upload, kPeer);
  EXPECT_EQ(table_.highWater(), 3);
  EXPECT_EQ(table_.record(4).kind, TransferKind::None);
}

// A freed record taken again starts as a fresh one: nothing its last
// transfer left (a stall, a rate window, a file) carries over.
TEST_F(TransferTableTest, ARecordTakenAgainKeepsNothingOfItsLastTransfer) {
  table_.addTransfer(11, TransferKind::Upload, kPeer);
  TransferRecord& r = table_.record(1);
  r.file = 7;
  r.blocked = true;
  r.blockedSince = 5;
  r.paceSince = 6;
  r.paceBytes = 100;
  r.paceHeld = true;
  r.spanEnd = 9;
  table_.releaseTransfer(11);
  table_.addTransfer(12, TransferKind::Upload, kPeer);
  ASSERT_EQ(table_.find(12), 1);
  EXPECT_EQ(r.file, -1);
  EXPECT_FALSE(r.blocked);
  EXPECT_EQ(r.blockedSince, 0u);
  EXPECT_EQ(r.paceSince, 0u);
  EXPECT_EQ(r.paceBytes, 0u);
  EXPECT_FALSE(r.paceHeld);
  EXPECT_EQ(r.spanEnd, 0u);
  EXPECT_TRUE(r.active);
}

// One address's share: records of one kind held for it, whatever their
// ports, and none freed, of another kind or from another address.
TEST_F(TransferTableTest, CountFromCountsHeldRecordsOfOneKindForOneAddress) {
  const std::uint32_t a = platform::addressFromOctets(127, 0, 0, 2);
  const std::uint32_t b = platform::addressFromOctets(127, 0, 0, 3);
  table_.addTransfer(1, TransferKind::Upload, {a, 1000});
  table_.addTransfer(2, TransferKind::Upload, {a, 1001});
  table_.addTransfer(3, TransferKind::Download, {a, 6346});
  table_.addTransfer(4, TransferKind::Upload, {b, 1000});
  table_.addTransfer(5, TransferKind::Upload, {a, 1002});
  table_.addTransfer(6, TransferKind::Upload, {a, 1003});
  table_.releaseTransfer(2);
  struct Case {
    TransferKind kind;
    std::uint32_t address;
    int count;
  };
  const Case cases[] = {
      {TransferKind::Upload, a, 3},
      {TransferKind::Download, a, 1},
      {TransferKind::Upload, b, 1},
      {TransferKind::Download, b, 0},
      {TransferKind::Upload, kPeer.address, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::formatAddress(c.address));
    EXPECT_EQ(table_.countFrom(c.kind, c.address), c.count);
  }
  table_.addTransfer(7, TransferKind::Upload, {a, 1004});  // takes the freed record 2
  EXPECT_EQ(table_.countFrom(TransferKind::Upload, a), 4);
}

TEST_F(TransferTableTest, FullTableStoresNothing) {
  for (Socket s = 1; s < kTransferCount; ++s) table_.addTransfer(s, TransferKind::Upload, kPeer);
  ASSERT_EQ(table_.highWater(), kTransferCount - 1);
  table_.addTransfer(5000, TransferKind::Download, kPeer);
  EXPECT_EQ(table_.find(5000), 0);
  EXPECT_FALSE(table_.isDownloadSocket(5000));
  EXPECT_EQ(table_.record(0).socket, kInvalidSocket);
  EXPECT_EQ(table_.record(0).kind, TransferKind::None);
  EXPECT_FALSE(table_.record(0).active);
}

TEST_F(TransferTableTest, KindPredicatesLookOnlyAtTheFirstRecordUpToHighWater) {
  table_.addTransfer(1, TransferKind::Download, kPeer);
  table_.addTransfer(2, TransferKind::Upload, kPeer);
  table_.addTransfer(1, TransferKind::Upload, kPeer);  // same socket again, later record
  table_.addTransfer(3, TransferKind::Download, kPeer);
  table_.setHighWater(3);  // record 4 (socket 3) falls outside the scan

  struct Case {
    Socket socket;
    bool download, upload;
  };
  const Case cases[] = {
      {1, true, false},  {2, false, true},  {3, false, false},
      {9, false, false}, {0, false, false}, {kInvalidSocket, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    EXPECT_EQ(table_.isDownloadSocket(c.socket), c.download);
    EXPECT_EQ(table_.isUploadSocket(c.socket), c.upload);
  }
}

TEST_F(TransferTableTest, CountTransfersCountsRecordsWithAFileOpen) {
  struct Entry {
    Socket socket;
    TransferKind kind;
    int file;
    bool freed;
    std::int64_t download;  // the download a download record fetches for
  };
  const Entry entries[] = {
      {1, TransferKind::Upload, 10, false, 0},   {2, TransferKind::Upload, -1, false, 0},
      {3, TransferKind::Download, 11, false, 1}, {4, TransferKind::Download, 12, false, 2},
      {5, TransferKind::Upload, 13, true, 0},    {6, TransferKind::Download, -1, false, 3},
      {7, TransferKind::Upload, 14, false, 0},   {8, TransferKind::Download, 15, false, 4},
      {9, TransferKind::Download, 12, false, 2}, {10, TransferKind::Download, 12, false, 2},
  };
  for (const Entry& e : entries) table_.addTransfer(e.socket, e.kind, kPeer);
  for (const Entry& e : entries) {
    TransferRecord& r = table_.record(e.socket);  // record i holds socket i
    r.file = e.file;
    r.download = e.download;
    if (e.freed) r.socket = kInvalidSocket;  // freed records keep their other fields
  }
  table_.countTransfers();
  EXPECT_EQ(table_.activeUploads(), 2);    // 1, 7
  EXPECT_EQ(table_.activeDownloads(), 3);  // 3, 4 with 9 and 10 (one download), 8

  table_.setHighWater(6);  // records 7 to 10 leave the scan
  table_.countTransfers();
  EXPECT_EQ(table_.activeUploads(), 1);
  EXPECT_EQ(table_.activeDownloads(), 2);

  table_.init();
  table_.countTransfers();
  EXPECT_EQ(table_.activeUploads(), 0);
  EXPECT_EQ(table_.activeDownloads(), 0);
  EXPECT_EQ(table_.highWater(), 0);
}

}  // namespace
}  // namespace qv::http
