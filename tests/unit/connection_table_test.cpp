/*
 * Checks ConnectionTable, a fixed array of kSlotCount socket slots in which entry 0 is never used
 * and find() answers 0 for a socket not entered. Slots are taken lowest free index first, and
 * highestUsed() bounds every scan; it falls by one only when the top slot itself is freed, so it
 * can rest on a free slot. The fixture wires the table through a LinkRows observer into a
 * three-column list view, so row changes on connect, remove and refresh can be read back by
 * socket. ScanModel restates the rules with plain loops, and sameAsModel compares every slot and
 * answer against it after each scripted or random step.
 */
#include "net/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "pages/link_rows.h"
#include "platform/event_loop.h"

namespace qv::net {
namespace {

using platform::Endpoint;
using platform::kInvalidSocket;

class ConnectionTableTest : public ::testing::Test {
 protected:
  // Builds a dialog holding one list view; rows_ draws into that control, so the list must exist
  // before rows_ and the observer is attached before init().
  ConnectionTableTest()
      : dialog_(102, "gnutellaNet", "gnutellaNet", 300, 200),
        list_(
            dialog_.add(dialog::ControlKind::ListView, dialog::kNoId, "", {}, 0, "ConnectionList")),
        rows_(list_) {
    table_.setObserver(&rows_);
    // Column 2, "Info (S,R,D)", is the one refreshLinkRows() rewrites and info() reads.
    list_.addColumn("Host", 100);
    list_.addColumn("Status", 100);
    list_.addColumn("Info (S,R,D)", 100);
    table_.init();
  }

  void addRow(Socket socket, std::string info = "") {
    // Rows are keyed by the socket value, which findRow later matches.
    list_.insertRow(list_.rowCount(), socket, {"host", "status", std::move(info)});
  }
  std::string info(Socket socket) const {
    int row = list_.findRow(socket);
    // A missing row reads as "<no row>" so it never compares equal to any real info text.
    return row < 0 ? "<no row>" : list_.cell(row, 2);
  }

  dialog::Dialog dialog_;
  dialog::Control& list_;
  pages::LinkRows rows_;  // the page's rendering of the table's records into list_
  ConnectionTable table_;
};

// Most slots share this peer; tests that need a distinct address give their own.
const Endpoint kPeer{platform::addressFromOctets(127, 0, 0, 1), 6346};

// With sockets 1..3 in slots 1..3, freeing slot 2 then 3 leaves the top at 2 although slot 2 is
// free, while freeing 3 then 2 lowers it twice to 1.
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
      // A freed socket's find() answer is 0, while a socket still entered stays at its own index.
      EXPECT_EQ(table_.find(s), gone ? 0 : s) << "socket " << s;
    }
  }
}

// Socket 20 takes freed slot 2 before any higher index, and the top stays 3.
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
  // The new link lands in slot 2, which is also the top, so operations bounded by highestUsed()
  // must include the top index itself to see it.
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
  // Only once slot 2 is taken does the next link go above the top, raising it to 3.
  EXPECT_EQ(table_.find(31), 3);
  EXPECT_EQ(table_.highestUsed(), 3);
}

// Only indices 1 through kSlotCount - 1 hold links, so the table is full after kSlotCount - 1
// entries.
TEST_F(ConnectionTableTest, FullTableStoresNothingAndEntryZeroIsNeverUsed) {
  for (Socket s = 1; s < kSlotCount; ++s) table_.addSlot(s, SlotKind::Incoming, kPeer);
  ASSERT_EQ(table_.highestUsed(), kSlotCount - 1);
  EXPECT_EQ(table_.find(kSlotCount - 1), kSlotCount - 1);

  table_.addSlot(5000, SlotKind::Outgoing, kPeer);
  // Adding to a full table stores nothing and leaves entry 0 free rather than spilling into it.
  EXPECT_EQ(table_.find(5000), 0);
  EXPECT_EQ(table_.highestUsed(), kSlotCount - 1);
  EXPECT_EQ(table_.slot(0).socket, kInvalidSocket);
  table_.countLinks();
  // No slot is connected, so every one of the kSlotCount - 1 entries counts as pending.
  EXPECT_EQ(table_.linkCounts().pending, kSlotCount - 1);

  // Socket 500 sits in slot 500, so freeing it opens exactly that index for socket 5000.
  table_.removeSlot(500);
  table_.addSlot(5000, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(5000), 500);
  EXPECT_EQ(table_.slot(0).socket, kInvalidSocket);
}

TEST_F(ConnectionTableTest, FreeMarkerIsNeverEnteredNorMatched) {
  // Entering the free marker is ignored and does not raise the top.
  table_.addSlot(kInvalidSocket, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.highestUsed(), 0);
  table_.addSlot(4, SlotKind::Outgoing, kPeer);
  table_.removeSlot(4);
  table_.addSlot(5, SlotKind::Outgoing, kPeer);
  table_.addSlot(6, SlotKind::Outgoing, kPeer);
  // Slot 1 now holds the free marker, inside the scan bounded by slot 2.
  table_.removeSlot(5);  // slot 1 free again, inside the scan
  // Must not match the free slot 1, whose socket equals the marker.
  table_.markConnected(kInvalidSocket);
  EXPECT_FALSE(table_.slot(1).connected);
  EXPECT_EQ(table_.find(kInvalidSocket), 0);
}

// Every flag, buffer and counter left by socket 7 must be reset when socket 8 takes slot 1.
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
  // markConnected deletes the socket's row, so the row is added afterwards for the refresh to
  // fill.
  addRow(8, "Connecting");
  table_.refreshLinkRows();
  // The counters shown are the fresh slot's zeros, not socket 7's.
  EXPECT_EQ(info(8), "OK: 0,0,0");
}

// Only connected slots get their row rewritten, in the form "OK: sent,received,dropped".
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
  // Socket 2 is entered but not connected, so its row keeps its old text.
  EXPECT_EQ(info(2), "old");
  EXPECT_EQ(info(99), "old");
}

TEST_F(ConnectionTableTest, MarkConnectedAndRemoveSlotDeleteTheRowWithOrWithoutASlot) {
  enum class Op { MarkConnected, Remove };
  struct Case {
    Op op;
    bool hasSlot;
  };
  // Each operation is tried on a socket with a slot and on one with only a row, since the row must
  // go either way.
  const Case cases[] = {{Op::MarkConnected, true},
                        {Op::MarkConnected, false},
                        {Op::Remove, true},
                        {Op::Remove, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " slot " << c.hasSlot);
    // Each case starts from an empty table and an empty list so rows from the previous case cannot
    // match.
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
    // Only socket 7's row goes; socket 8's row moves up to index 0 and its slot stays unconnected.
    EXPECT_EQ(list_.rowCount(), 1);
    EXPECT_EQ(list_.findRow(8), 0);
    EXPECT_FALSE(table_.isConnected(8));
  }
}

// Counters and setHandshaken change every slot holding the socket, while lookups and markConnected
// use only the lowest one.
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
  // The address comes from slot 1, so the second entry's port 99 is never returned.
  ASSERT_TRUE(table_.slotAddress(5, &peer));
  EXPECT_EQ(peer, kPeer);

  // Both entries are freed; slot 3 was the top, so highestUsed() falls by one to 2, where socket 6
  // still sits.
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
  // 2 and 1000 were never entered; none may be mistaken for socket 1 or for a free slot.
  for (Socket s : {Socket{0}, Socket{2}, Socket{1000}}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(table_.isConnected(s));
    EXPECT_FALSE(table_.isHandshaken(s));
    EXPECT_EQ(table_.slotFill(s), 0u);
    EXPECT_EQ(table_.slotPartialReads(s), 0u);
    Endpoint peer{123, 45};
    EXPECT_FALSE(table_.slotAddress(s, &peer));
    // A failed lookup must leave the caller's endpoint and text exactly as they were.
    EXPECT_EQ(peer, (Endpoint{123, 45}));
    std::string text = "unchanged";
    EXPECT_FALSE(table_.formatSlotAddress(s, &text));
    EXPECT_EQ(text, "unchanged");
  }
  EXPECT_EQ(table_.slotFill(1), 10u);
}

// The port prints as its plain decimal value, 65535 included.
TEST_F(ConnectionTableTest, FormatSlotAddressIsDottedAddressColonHostOrderPort) {
  table_.addSlot(3, SlotKind::Incoming, {platform::addressFromOctets(10, 0, 0, 5), 6346});
  table_.addSlot(4, SlotKind::Incoming, {platform::addressFromOctets(127, 0, 0, 1), 65535});
  std::string text;
  ASSERT_TRUE(table_.formatSlotAddress(3, &text));
  EXPECT_EQ(text, "10.0.0.5:6346");
  ASSERT_TRUE(table_.formatSlotAddress(4, &text));
  EXPECT_EQ(text, "127.0.0.1:65535");
}

// Only slots that are both connected and handshaken count as handshaken; a handshaken flag without
// a connection still counts as pending, and a freed slot inside the scan is skipped.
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
  // Sockets 2 and 3 are connected; 1, 4 and 6 are pending.
  EXPECT_EQ(table_.linkCounts().connected, 2);
  EXPECT_EQ(table_.linkCounts().handshaken, 1);
  EXPECT_EQ(table_.linkCounts().pending, 3);

  table_.removeSlot(1);
  table_.removeSlot(4);
  table_.countLinks();
  // With 1 and 4 gone only socket 6 is pending, so the counts are recomputed, not added to.
  EXPECT_EQ(table_.linkCounts().pending, 1);
}

// Uses real sockets from the loop so that closing can be observed with isOpen().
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
  // Removing a slot frees it without closing the handle.
  table_.removeSlot(moved);
  EXPECT_TRUE(loop.isOpen(moved));

  // Closes only the handles still entered and frees their slots.
  table_.closeAllSlots(loop);
  EXPECT_FALSE(loop.isOpen(a));
  EXPECT_FALSE(loop.isOpen(b));
  EXPECT_TRUE(loop.isOpen(moved));
  for (Socket s : {a, b}) {
    EXPECT_EQ(table_.find(s), 0);
  }
  // Slots 1 and 3 held a and b; slot 2 was already free.
  EXPECT_EQ(table_.slot(1).socket, kInvalidSocket);
  EXPECT_EQ(table_.slot(3).socket, kInvalidSocket);

  // The freed slots are handed out again, and a later pass closes only what
  // was entered since.
  Socket fresh = loop.tcpSocket();
  table_.addSlot(fresh, SlotKind::Outgoing, kPeer);
  EXPECT_EQ(table_.find(fresh), 1);
  // The second call finds an empty table and closes nothing twice.
  table_.closeAllSlots(loop);
  table_.closeAllSlots(loop);
  EXPECT_FALSE(loop.isOpen(fresh));
  EXPECT_TRUE(loop.isOpen(moved));
  // Closed by hand because the table no longer knows it.
  loop.close(moved);
}

// The table's rules kept by plain scans over bare slots: the model that the
// table's socket index is checked against.
class ScanModel {
 public:
  // Mirrors only the parts of SocketSlot that the compared operations change.
  struct Slot {
    Socket socket = kInvalidSocket;
    bool connected = false;
    bool handshaken = false;
    std::uint32_t counted = 0;  // each of sent, received and dropped
  };

  // Reset to a fresh model, like ConnectionTable::init().
  void init() { *this = ScanModel{}; }
  // Takes the lowest free index from 1 up; when every slot is taken the socket is dropped.
  void add(Socket socket) {
    if (socket == kInvalidSocket) return;
    for (int i = 1; i < kSlotCount; ++i) {
      if (slots[i].socket != kInvalidSocket) continue;
      slots[i] = Slot{socket};
      highest = std::max(highest, i);
      return;
    }
  }
  // Frees every slot holding the socket; the top falls by one only when the slot freed is the top,
  // and the loop then stops at the new top. Example: socket in slots 1 and 3 with top 3 frees both
  // and leaves the top at 2.
  void remove(Socket socket) {
    if (socket == kInvalidSocket) return;
    for (int i = 1; i <= highest; ++i) {
      if (slots[i].socket != socket) continue;
      slots[i].socket = kInvalidSocket;
      if (i == highest) --highest;
    }
  }
  // The lowest slot holding the socket, or 0 when none does or the socket is the free marker.
  int find(Socket socket) const {
    if (socket == kInvalidSocket) return 0;
    for (int i = 1; i <= highest; ++i) {
      if (slots[i].socket == socket) return i;
    }
    return 0;
  }
  // Only the first slot holding the socket is marked, matching the table.
  void markConnected(Socket socket) {
    if (int i = find(socket)) slots[i].connected = true;
  }
  void count(Socket socket) {  // the counters and setHandshaken: every slot holding it
    if (socket == kInvalidSocket) return;
    for (int i = 1; i <= highest; ++i) {
      if (slots[i].socket != socket) continue;
      ++slots[i].counted;
      slots[i].handshaken = true;
    }
  }
  // Frees every slot and resets the top, keeping the old flags and counts, which sameAsModel
  // ignores for free slots.
  void closeAll() {
    for (Slot& s : slots) s.socket = kInvalidSocket;
    highest = 0;
  }
  // Entry 0 is never used, so only indices from 1 count.
  bool full() const {
    return std::none_of(slots.begin() + 1, slots.end(),
                        [](const Slot& s) { return s.socket == kInvalidSocket; });
  }

  std::array<Slot, kSlotCount> slots{};
  int highest = 0;
};

enum class Op { Add, Remove, MarkConnected, Count, Init, CloseAll, Fill };
struct Step {
  Op op;
  Socket socket;  // for Fill: the first of the sockets that fill every free slot
};

// Every slot, and every answer about each socket of `sockets`, as the model has it.
::testing::AssertionResult sameAsModel(ConnectionTable& table, const ScanModel& model,
                                       const std::vector<Socket>& sockets) {
  if (table.highestUsed() != model.highest) {
    return ::testing::AssertionFailure()
           << "highest used " << table.highestUsed() << ", model " << model.highest;
  }
  for (int i = 0; i < kSlotCount; ++i) {
    const SocketSlot& s = table.slot(i);
    const ScanModel::Slot& m = model.slots[i];
    if (s.socket != m.socket) {
      return ::testing::AssertionFailure()
             << "slot " << i << " holds " << s.socket << ", model " << m.socket;
    }
    // A free slot's leftover flags and counts are not part of the rules, so they are not compared.
    if (m.socket == kInvalidSocket) continue;
    if (s.connected != m.connected || s.handshaken != m.handshaken || s.sentCount != m.counted ||
        s.receivedCount != m.counted || s.droppedCount != m.counted) {
      return ::testing::AssertionFailure()
             << "slot " << i << " flags or counts differ: connected " << s.connected
             << " handshaken " << s.handshaken << " sent " << s.sentCount << " received "
             << s.receivedCount << " dropped " << s.droppedCount << "; model " << m.connected << " "
             << m.handshaken << " " << m.counted;
    }
  }
  for (Socket socket : sockets) {
    const int first = model.find(socket);
    if (table.find(socket) != first) {
      return ::testing::AssertionFailure()
             << "find(" << socket << ") " << table.find(socket) << ", the scan " << first;
    }
    // slotFor must return a pointer to the very first slot, not to a copy or another entry.
    const SocketSlot* expected = first != 0 ? &table.slot(first) : nullptr;
    if (table.slotFor(socket) != expected) {
      return ::testing::AssertionFailure() << "slotFor(" << socket << ") is not slot " << first;
    }
    const bool connected = first != 0 && model.slots[first].connected;
    const bool handshaken = first != 0 && model.slots[first].handshaken;
    if (table.isConnected(socket) != connected || table.isHandshaken(socket) != handshaken) {
      return ::testing::AssertionFailure() << "flags of socket " << socket << " differ";
    }
  }
  return ::testing::AssertionSuccess();
}

// Applies one step to the table and the model in the same way, so their states stay comparable.
void apply(ConnectionTable& table, ScanModel& model, platform::EventLoop& loop, Step step) {
  switch (step.op) {
    case Op::Add:
      table.addSlot(step.socket, SlotKind::Outgoing, kPeer);
      model.add(step.socket);
      return;
    case Op::Remove:
      table.removeSlot(step.socket);
      model.remove(step.socket);
      return;
    case Op::MarkConnected:
      table.markConnected(step.socket);
      model.markConnected(step.socket);
      return;
    case Op::Count:
      table.countSent(step.socket);
      table.countReceived(step.socket);
      table.countDropped(step.socket);
      table.setHandshaken(step.socket);
      model.count(step.socket);
      return;
    case Op::Init:
      table.init();
      model.init();
      return;
    case Op::CloseAll:
      table.closeAllSlots(loop);  // no handle here is the loop's: nothing is closed
      model.closeAll();
      return;
    case Op::Fill:
      // The model decides when the table is full, and adds use consecutive sockets from
      // step.socket.
      for (Socket s = step.socket; !model.full(); ++s) {
        table.addSlot(s, SlotKind::Outgoing, kPeer);
        model.add(s);
      }
      return;
  }
}

TEST_F(ConnectionTableTest, SocketIndexAnswersAsTheScanUnderAnyOrderOfChanges) {
  constexpr Op A = Op::Add, R = Op::Remove, M = Op::MarkConnected, C = Op::Count, I = Op::Init,
               X = Op::CloseAll, F = Op::Fill;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Scripted orders aim at duplicated sockets, freed tops, the free marker and a full table, where
  // a socket index most easily drifts from the scan.
  const Case cases[] = {
      {"removed in the order entered", {{A, 1}, {A, 2}, {A, 3}, {R, 1}, {R, 2}, {R, 3}}},
      {"removed top first", {{A, 1}, {A, 2}, {A, 3}, {R, 3}, {R, 2}, {R, 1}, {A, 4}}},
      {"a free slot left at the top of the scan",
       {{A, 1}, {A, 2}, {A, 3}, {R, 2}, {R, 3}, {A, 4}, {C, 4}, {M, 4}, {A, 5}, {R, 1}, {A, 1}}},
      {"freed slots taken lowest first, a removed handle entered again",
       {{A, 1}, {A, 2}, {A, 3}, {A, 4}, {R, 3}, {R, 1}, {A, 5}, {A, 1}, {A, 6}, {R, 4}, {R, 6}}},
      {"a socket entered twice, the second above",
       {{A, 5}, {A, 6}, {A, 5}, {C, 5}, {M, 5}, {R, 6}, {C, 5}, {R, 5}, {A, 5}}},
      {"a socket entered twice, the second below the first",
       {{A, 5}, {A, 6}, {A, 7}, {R, 5}, {A, 7}, {C, 7}, {M, 7}, {R, 7}, {A, 8}}},
      {"a socket entered three times in a row, the top freed last",
       {{A, 7}, {A, 7}, {A, 7}, {C, 7}, {R, 7}, {A, 8}}},
      {"a third entry between the other two",
       {{A, 7}, {A, 8}, {A, 9}, {A, 7}, {R, 8}, {A, 7}, {C, 7}, {R, 9}, {C, 7}, {R, 7}}},
      {"the top holder of a twice-entered socket freed first",
       {{A, 1}, {A, 2}, {A, 1}, {R, 2}, {A, 3}, {R, 1}, {A, 3}, {C, 3}, {R, 3}}},
      {"init and close-all forget every socket",
       {{A, 1},
        {A, 2},
        {A, 1},
        {C, 1},
        {I, 0},
        {C, 1},
        {A, 2},
        {A, 3},
        {X, 0},
        {C, 3},
        {A, 3},
        {M, 3},
        {A, 2},
        {R, 3}}},
      {"the free marker and sockets never entered",
       {{A, kInvalidSocket},
        {R, 99},
        {C, 99},
        {M, 99},
        {A, 1},
        {A, 2},
        {R, 1},
        {R, kInvalidSocket},
        {C, kInvalidSocket},
        {M, kInvalidSocket},
        {A, 0},
        {C, 0},
        {R, 0}}},
      {"a full table stores nothing more, then a freed slot takes a second entry",
       {{A, 7},
        {F, 1000},
        {A, 5000},
        {A, 7},
        {R, 1500},
        {A, 7},
        {C, 7},
        {R, 7},
        {A, 5000},
        {R, 1997},
        {R, 5000}}},
  };
  platform::EventLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts empty, since the fixture's table is shared across cases.
    table_.init();
    ScanModel model;
    // The free marker, socket 0 and 12345 are checked in every case along with each socket the
    // steps name.
    std::vector<Socket> sockets{kInvalidSocket, 0, 12345};
    for (const Step& step : c.steps) sockets.push_back(step.socket);
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      const Step& step = c.steps[n];
      apply(table_, model, loop, step);
      if (step.op == Op::Fill) {
        // A fill adds at most kSlotCount - 1 sockets, so this range covers every one it entered.
        for (Socket s = step.socket; s < step.socket + kSlotCount; ++s) sockets.push_back(s);
      }
      // Checked after every step, so a failure points at the first step that broke agreement.
      ASSERT_TRUE(sameAsModel(table_, model, sockets)) << "after step " << n;
    }
  }
}

TEST_F(ConnectionTableTest, SocketIndexAnswersAsTheScanUnderLongRandomRuns) {
  // Few sockets, so that they are entered several times and freed out of
  // order often; fixed seeds, so that a failure repeats.
  struct Run {
    unsigned seed;
    Socket sockets;
  };
  platform::EventLoop loop;
  for (const Run run : {Run{1, 3}, Run{2, 8}, Run{3, 24}}) {
    SCOPED_TRACE(::testing::Message() << "seed " << run.seed << ", " << run.sockets << " sockets");
    // The free marker is checked too, though it is never picked.
    std::vector<Socket> sockets{kInvalidSocket};
    for (Socket s = 0; s < run.sockets; ++s) sockets.push_back(s);
    std::mt19937 random(run.seed);
    // Socket 0 is among the picked values.
    std::uniform_int_distribution<Socket> pickSocket(0, run.sockets - 1);
    std::uniform_int_distribution<int> pickOp(0, 99);
    table_.init();
    ScanModel model;
    for (int n = 0; n < 3000; ++n) {
      const int r = pickOp(random);
      // About 45% adds, 30% removes, 13% counts, 11% connects and 1% resets, where the step parity
      // alternates between init and close-all.
      const Op op = r < 45   ? Op::Add
                    : r < 75 ? Op::Remove
                    : r < 88 ? Op::Count
                    : r < 99 ? Op::MarkConnected
                    : n % 2  ? Op::Init
                             : Op::CloseAll;
      apply(table_, model, loop, {op, pickSocket(random)});
      ASSERT_TRUE(sameAsModel(table_, model, sockets)) << "after step " << n;
    }
  }
}

}  // namespace
}  // namespace qv::net
