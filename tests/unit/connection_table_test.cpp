#include "net/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "ui/model/dialog.h"

namespace qv::net {
namespace {

using platform::Endpoint;
using platform::kInvalidSocket;

class ConnectionTableTest : public ::testing::Test {
 protected:
  ConnectionTableTest()
      : dialog_(102, "gnutellaNet", "gnutellaNet", 300, 200),
        list_(dialog_.add(ui::ControlKind::ListView, ui::kNoId, "", {}, 0, "ConnectionList")),
        table_(list_) {
    list_.addColumn("Host", 100);
    list_.addColumn("Status", 100);
    list_.addColumn("Info (S,R,D)", 100);
    table_.init();
  }

  void addRow(Socket socket, std::string info = "") {
    list_.insertRow(list_.rowCount(), socket, {"host", "status", std::move(info)});
  }
  std::string info(Socket socket) const {
    int row = list_.findRow(socket);
    return row < 0 ? "<no row>" : list_.cell(row, 2);
  }

  ui::Dialog dialog_;
  ui::Control& list_;
  ConnectionTable table_;
};

const Endpoint kPeer{platform::addressFromOctets(127, 0, 0, 1), 6346};

TEST_F(ConnectionTableTest, HighestUsedIndexFallsByOneOnlyWhenTheTopSlotIsFreed) {
  struct Case {
    std::vector<int> removed;  // indices of slots 1..3, in removal order
    int highest;
  };
  const Case cases[] = {
      {{3}, 2},       {{2}, 3},       {{2, 3}, 2},    {{3, 2}, 1},
      {{1, 2, 3}, 2}, {{3, 2, 1}, 0}, {{2, 3, 1}, 2}, {{1, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.removed));
    table_.init();
    for (Socket s = 1; s <= 3; ++s) table_.addSlot(s, SlotKind::Outgoing, kPeer);
    ASSERT_EQ(table_.highestUsed(), 3);
    for (int index : c.removed) table_.removeSlot(index);  // slot i holds socket i
    EXPECT_EQ(table_.highestUsed(), c.highest);
    for (Socket s = 1; s <= 3; ++s) {
      bool gone = std::find(c.removed.begin(), c.removed.end(), s) != c.removed.end();
      EXPECT_EQ(table_.find(s), gone ? 0 : s) << "socket " << s;
    }
  }
}

TEST_F(ConnectionTableTest, FreedIndexIsReusedBeforeHigherOnesAndStaysInTheScan) {
  for (Socket s = 1; s <= 3; ++s) table_.addSlot(s, SlotKind::Incoming, kPeer);
  table_.removeSlot(2);
  table_.addSlot(20, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(20), 2);
  EXPECT_EQ(table_.highestUsed(), 3);

  // Slots 2 and 3 freed leave the top at 2; the next link lands in slot 2 and
  // every scan-bounded operation still reaches it.
  table_.removeSlot(20);
  table_.removeSlot(3);
  ASSERT_EQ(table_.highestUsed(), 2);
  table_.addSlot(30, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(30), 2);
  EXPECT_EQ(table_.highestUsed(), 2);
  table_.markConnected(30);
  table_.setHandshaken(30);
  table_.slotFor(30)->input.bytes.assign(7, 'x');
  EXPECT_TRUE(table_.isConnected(30));
  EXPECT_TRUE(table_.isHandshaken(30));
  EXPECT_EQ(table_.slotFill(30), 7u);
  table_.addSlot(31, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(31), 3);
  EXPECT_EQ(table_.highestUsed(), 3);
}

TEST_F(ConnectionTableTest, FullTableStoresNothingAndEntryZeroIsNeverUsed) {
  for (Socket s = 1; s < kSlotCount; ++s) table_.addSlot(s, SlotKind::Incoming, kPeer);
  ASSERT_EQ(table_.highestUsed(), kSlotCount - 1);
  EXPECT_EQ(table_.find(kSlotCount - 1), kSlotCount - 1);

  table_.addSlot(5000, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(5000), 0);
  EXPECT_EQ(table_.highestUsed(), kSlotCount - 1);
  EXPECT_EQ(table_.slot(0).socket, kInvalidSocket);
  table_.countLinks();
  EXPECT_EQ(table_.linkCounts().pending, kSlotCount - 1);

  table_.removeSlot(500);
  table_.addSlot(5000, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(5000), 500);
  EXPECT_EQ(table_.slot(0).socket, kInvalidSocket);
}

TEST_F(ConnectionTableTest, FreeMarkerIsNeverEnteredNorMatched) {
  table_.addSlot(kInvalidSocket, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.highestUsed(), 0);
  table_.addSlot(4, SlotKind::Outgoing, kPeer);
  table_.removeSlot(4);
  table_.addSlot(5, SlotKind::Outgoing, kPeer);
  table_.addSlot(6, SlotKind::Outgoing, kPeer);
  table_.removeSlot(5);  // slot 1 free again, inside the scan
  table_.markConnected(kInvalidSocket);
  EXPECT_FALSE(table_.slot(1).connected);
  EXPECT_EQ(table_.find(kInvalidSocket), 0);
}

TEST_F(ConnectionTableTest, ReusedSlotStartsClean) {
  table_.addSlot(7, SlotKind::Outgoing, kPeer);
  table_.markConnected(7);
  table_.setHandshaken(7);
  table_.slotFor(7)->input.bytes.assign(100, 'x');
  table_.slotFor(7)->input.partialReads = 3;
  table_.countSent(7);
  table_.countReceived(7);
  table_.countDropped(7);
  table_.removeSlot(7);

  table_.addSlot(8, SlotKind::Incoming, {platform::addressFromOctets(127, 0, 0, 1), 1});
  ASSERT_EQ(table_.find(8), 1);
  const SocketSlot& s = table_.slot(1);
  EXPECT_EQ(s.kind, SlotKind::Incoming);
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.handshaken);
  EXPECT_TRUE(s.input.bytes.empty());
  EXPECT_EQ(s.input.partialReads, 0u);
  EXPECT_EQ(s.sentCount + s.receivedCount + s.droppedCount, 0u);

  table_.markConnected(8);
  addRow(8, "Connecting");
  table_.refreshLinkRows();
  EXPECT_EQ(info(8), "OK: 0,0,0");
}

TEST_F(ConnectionTableTest, RefreshLinkRowsShowsSentReceivedDroppedOfConnectedLinks) {
  table_.addSlot(1, SlotKind::Outgoing, kPeer);  // connected, with traffic
  table_.addSlot(2, SlotKind::Outgoing, kPeer);  // still connecting
  table_.markConnected(1);
  for (int i = 0; i < 3; ++i) table_.countSent(1);
  for (int i = 0; i < 2; ++i) table_.countReceived(1);
  table_.countDropped(1);
  table_.countSent(2);
  table_.countSent(99);  // no slot: changes nothing
  addRow(1, "old");
  addRow(2, "old");
  addRow(99, "old");

  table_.refreshLinkRows();
  EXPECT_EQ(info(1), "OK: 3,2,1");
  EXPECT_EQ(info(2), "old");
  EXPECT_EQ(info(99), "old");
}

TEST_F(ConnectionTableTest, MarkConnectedAndRemoveSlotDeleteTheRowWithOrWithoutASlot) {
  enum class Op { MarkConnected, Remove };
  struct Case {
    Op op;
    bool hasSlot;
  };
  const Case cases[] = {{Op::MarkConnected, true},
                        {Op::MarkConnected, false},
                        {Op::Remove, true},
                        {Op::Remove, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " slot " << c.hasSlot);
    table_.init();
    list_.clearRows();
    if (c.hasSlot) table_.addSlot(7, SlotKind::Outgoing, kPeer);
    table_.addSlot(8, SlotKind::Outgoing, kPeer);
    addRow(8);
    addRow(7);
    if (c.op == Op::MarkConnected) {
      table_.markConnected(7);
      EXPECT_EQ(table_.isConnected(7), c.hasSlot);
    } else {
      table_.removeSlot(7);
      EXPECT_EQ(table_.find(7), 0);
    }
    EXPECT_EQ(list_.findRow(7), -1);
    EXPECT_EQ(list_.rowCount(), 1);
    EXPECT_EQ(list_.findRow(8), 0);
    EXPECT_FALSE(table_.isConnected(8));
  }
}

TEST_F(ConnectionTableTest, GettersUseTheFirstSlotAndSettersEverySlotOfTheSocket) {
  // The same socket entered twice (slots 1 and 3), another link between.
  table_.addSlot(5, SlotKind::Outgoing, kPeer);
  table_.addSlot(6, SlotKind::Outgoing, kPeer);
  table_.addSlot(5, SlotKind::Incoming, {platform::addressFromOctets(127, 0, 0, 1), 99});
  table_.countReceived(5);
  table_.countSent(5);
  table_.countDropped(5);
  table_.setHandshaken(5);
  for (int i : {1, 3}) {
    SCOPED_TRACE(i);
    const SocketSlot& s = table_.slot(i);
    EXPECT_EQ(s.receivedCount, 1u);
    EXPECT_EQ(s.sentCount, 1u);
    EXPECT_EQ(s.droppedCount, 1u);
    EXPECT_TRUE(s.handshaken);
  }
  const SocketSlot& other = table_.slot(2);
  EXPECT_EQ(other.receivedCount, 0u);
  EXPECT_FALSE(other.handshaken);

  table_.markConnected(5);  // first slot only
  EXPECT_TRUE(table_.slot(1).connected);
  EXPECT_FALSE(table_.slot(3).connected);
  Endpoint peer;
  ASSERT_TRUE(table_.slotAddress(5, &peer));
  EXPECT_EQ(peer, kPeer);

  table_.removeSlot(5);  // frees both
  EXPECT_EQ(table_.find(5), 0);
  EXPECT_EQ(table_.slot(3).socket, kInvalidSocket);
  EXPECT_EQ(table_.highestUsed(), 2);
}

TEST_F(ConnectionTableTest, UnknownSocketGivesNothingAndLeavesOutputsUntouched) {
  table_.addSlot(1, SlotKind::Outgoing, kPeer);
  table_.markConnected(1);
  table_.setHandshaken(1);
  table_.slotFor(1)->input.bytes.assign(10, 'x');
  for (Socket s : {Socket{0}, Socket{2}, Socket{1000}}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(table_.isConnected(s));
    EXPECT_FALSE(table_.isHandshaken(s));
    EXPECT_EQ(table_.slotFill(s), 0u);
    EXPECT_EQ(table_.slotPartialReads(s), 0u);
    Endpoint peer{123, 45};
    EXPECT_FALSE(table_.slotAddress(s, &peer));
    EXPECT_EQ(peer, (Endpoint{123, 45}));
    std::string text = "unchanged";
    EXPECT_FALSE(table_.formatSlotAddress(s, &text));
    EXPECT_EQ(text, "unchanged");
  }
  EXPECT_EQ(table_.slotFill(1), 10u);
}

TEST_F(ConnectionTableTest, FormatSlotAddressIsDottedAddressColonHostOrderPort) {
  table_.addSlot(3, SlotKind::Incoming, {platform::addressFromOctets(10, 0, 0, 5), 6346});
  table_.addSlot(4, SlotKind::Incoming, {platform::addressFromOctets(127, 0, 0, 1), 65535});
  std::string text;
  ASSERT_TRUE(table_.formatSlotAddress(3, &text));
  EXPECT_EQ(text, "10.0.0.5:6346");
  ASSERT_TRUE(table_.formatSlotAddress(4, &text));
  EXPECT_EQ(text, "127.0.0.1:65535");
}

TEST_F(ConnectionTableTest, CountLinksClassifiesEnteredSlots) {
  table_.addSlot(1, SlotKind::Outgoing, kPeer);  // pending
  table_.addSlot(2, SlotKind::Incoming, kPeer);  // connected
  table_.addSlot(3, SlotKind::Outgoing, kPeer);  // connected + handshaken
  table_.addSlot(4, SlotKind::Outgoing, kPeer);  // handshaken flag, not connected: pending
  table_.addSlot(5, SlotKind::Outgoing, kPeer);  // connected, then freed: skipped
  table_.addSlot(6, SlotKind::Outgoing, kPeer);  // keeps slot 5 inside the scan
  table_.markConnected(2);
  table_.markConnected(3);
  table_.setHandshaken(3);
  table_.setHandshaken(4);
  table_.markConnected(5);
  table_.removeSlot(5);

  table_.countLinks();
  EXPECT_EQ(table_.linkCounts().connected, 2);
  EXPECT_EQ(table_.linkCounts().handshaken, 1);
  EXPECT_EQ(table_.linkCounts().pending, 3);

  table_.removeSlot(1);
  table_.removeSlot(4);
  table_.countLinks();
  EXPECT_EQ(table_.linkCounts().pending, 1);
}

TEST_F(ConnectionTableTest, CloseAllSlotsClosesEachLinkOnceAndFreesTheTable) {
  platform::EventLoop loop;
  Socket a = loop.tcpSocket();
  Socket b = loop.tcpSocket();
  Socket moved = loop.tcpSocket();  // left the table without being closed
  ASSERT_NE(a, kInvalidSocket);
  ASSERT_NE(b, kInvalidSocket);
  ASSERT_NE(moved, kInvalidSocket);
  table_.addSlot(a, SlotKind::Outgoing, kPeer);
  table_.addSlot(moved, SlotKind::Incoming, kPeer);
  table_.addSlot(b, SlotKind::Incoming, kPeer);
  table_.removeSlot(moved);
  EXPECT_TRUE(loop.isOpen(moved));

  table_.closeAllSlots(loop);
  EXPECT_FALSE(loop.isOpen(a));
  EXPECT_FALSE(loop.isOpen(b));
  EXPECT_TRUE(loop.isOpen(moved));
  for (Socket s : {a, b}) {
    EXPECT_EQ(table_.find(s), 0);
  }
  EXPECT_EQ(table_.slot(1).socket, kInvalidSocket);
  EXPECT_EQ(table_.slot(3).socket, kInvalidSocket);

  // The freed slots are handed out again, and a later pass closes only what
  // was entered since.
  Socket fresh = loop.tcpSocket();
  table_.addSlot(fresh, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(fresh), 1);
  table_.closeAllSlots(loop);
  table_.closeAllSlots(loop);
  EXPECT_FALSE(loop.isOpen(fresh));
  EXPECT_TRUE(loop.isOpen(moved));
  loop.close(moved);
}

}  // namespace
}  // namespace qv::net
