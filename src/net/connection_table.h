// The fixed table of Gnutella links, found by socket handle.
//
// Entry 0 is never used; a socket of kInvalidSocket marks a free slot. Scans
// run from 1 to the highest used index, which rises on insertion and falls by
// exactly one only when the slot at it is freed. Inserting into a full table
// stores nothing. Questions about a socket that no slot holds give false, 0
// or nothing; setters and counters then change nothing.
//
// Every question about a socket is answered through an index from socket to
// the slots holding it, never by a scan, so that the cost of forwarding a
// copy does not grow with the number of links. A socket entered twice is in
// the index with each of its slots, lowest first: the first slot of the scan
// answers the getters, and setters reach every one. Only the table changes a
// slot's socket; callers must not write it through slotFor().
//
// The table keeps the rows of the connection list view in step: every row
// carries its link's socket as item data and is found by it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/framing.h"
#include "net/link06.h"
#include "net/output_queue.h"
#include "platform/event_loop.h"
#include "platform/inet.h"
#include "ui/model/dialog.h"

namespace qv::net {

using platform::Socket;

enum class SlotKind : std::int32_t { None = 0, Incoming = 1, Outgoing = 2 };

inline constexpr int kSlotCount = 1000;
// The longest descriptor a link holds while it arrives; a longer one is
// discarded.
inline constexpr std::size_t kReceiveBufferSize = 65535;

struct SocketSlot {
  Socket socket = platform::kInvalidSocket;
  platform::Endpoint peer;
  SlotKind kind = SlotKind::None;
  bool connected = false;
  bool handshaken = false;
  std::uint32_t receivedCount = 0;
  std::uint32_t sentCount = 0;
  std::uint32_t droppedCount = 0;
  std::uint32_t since = 0;  // clock reading when the slot was entered
  HeldInput input;          // bytes of an unfinished handshake or descriptor
  // Bytes the socket has not taken yet; descriptors are only ever queued whole.
  OutputQueue output;
  bool inBatch = false;         // queued bytes wait for the end of the current read
  std::unique_ptr<Link06> v06;  // a link greeted or answered with 0.6
};

struct LinkCounts {
  int connected = 0;   // slots with the connected flag
  int handshaken = 0;  // slots with both flags
  int pending = 0;     // outgoing attempts still waiting for their connect event
};

class ConnectionTable {
 public:
  // `connectionList` is the list view whose rows mirror the links.
  explicit ConnectionTable(ui::Control& connectionList);

  void init();  // every slot free
  void addSlot(Socket socket, SlotKind kind, const platform::Endpoint& peer);
  void markConnected(Socket socket);
  void removeSlot(Socket socket);  // never closes the socket

  bool isConnected(Socket socket) const;
  bool isHandshaken(Socket socket) const;
  // Bytes held between reads, and the reads in a row that completed nothing.
  std::uint32_t slotFill(Socket socket) const;
  std::uint32_t slotPartialReads(Socket socket) const;
  bool slotAddress(Socket socket, platform::Endpoint* out) const;
  bool formatSlotAddress(Socket socket, std::string* out) const;  // "10.0.0.5:6346"
  void countReceived(Socket socket);
  void countSent(Socket socket);
  void countDropped(Socket socket);
  void setHandshaken(Socket socket);  // every slot of the scan holding the socket

  void countLinks();
  const LinkCounts& linkCounts() const { return counts_; }
  void refreshLinkRows();
  // Connections still in their handshake from `address`; `used` is set to
  // the slots in use.
  int handshakingFrom(std::uint32_t address, int* used) const;
  // Closes every link's socket and frees what it holds.
  void closeAllSlots(platform::EventLoop& loop);

  int highestUsed() const { return highest_; }
  const SocketSlot& slot(int index) const { return slots_[index]; }
  // Index of the first slot of the scan holding the socket, 0 when none.
  int find(Socket socket) const;
  SocketSlot* slotFor(Socket socket);  // the first slot of the scan, or nullptr

 private:
  void deleteRow(Socket socket);
  // Applies `fn` to every slot holding the socket, in slot order.
  template <typename Fn>
  void forEachHolding(Socket socket, Fn fn) {
    for (int i = find(socket); i != 0; i = nextHolding_[i]) fn(slots_[i]);
  }
  // Frees a slot: the socket handle, the flags and what it holds.
  static void release(SocketSlot& slot);

  ui::Control& list_;
  std::array<SocketSlot, kSlotCount> slots_;
  int highest_ = 0;
  // The lowest slot holding each entered socket; from it, nextHolding_ leads
  // through the other slots holding the same socket in rising order (0 ends
  // the chain). A socket leaves the index when its slots are freed.
  std::unordered_map<Socket, int> first_;
  std::array<std::int16_t, kSlotCount> nextHolding_{};
  LinkCounts counts_;
};

}  // namespace qv::net
