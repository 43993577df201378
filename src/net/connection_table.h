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
// slot's socket; callers must not write it through slotFor() or slotAt().
//
// The table is the record of every link: its address, direction, stage and
// counts. Whoever shows the links (the gnutellaNet page's connection list)
// hears each change through a LinkObserver, keyed by socket, and renders
// from the records; the table itself knows no view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/framing.h"
#include "net/greeting.h"
#include "net/link.h"
#include "platform/event_loop.h"
#include "platform/inet.h"

namespace qv::net {

using platform::Socket;

enum class SlotKind : std::int32_t { None = 0, Incoming = 1, Outgoing = 2 };

inline constexpr int kSlotCount = 1000;
// The longest descriptor a link holds while it arrives; a longer one is
// discarded.
inline constexpr std::size_t kReceiveBufferSize = 65535;

// The stage of a link's life, as it shows: an outgoing attempt whose
// connection is not up yet, a connection whose greeting runs, an open link.
enum class LinkState : std::uint8_t { Connecting, Handshaking, Open };

// The counts of descriptors a link sent, received and dropped.
struct LinkTraffic {
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;
  bool operator==(const LinkTraffic&) const = default;
};

// What is known of a link, as one value: a snapshot of its slot.
struct LinkRecord {
  Socket socket = platform::kInvalidSocket;
  platform::Endpoint peer;  // nothing before an attempt's address is known
  SlotKind kind = SlotKind::None;
  LinkState state = LinkState::Connecting;
  // Its counts as of the last refresh (refreshLinkRows()); zero before the
  // first one that found it connected.
  LinkTraffic traffic;
};

// A change of one link, announced as it happens.
struct LinkChange {
  enum class Kind {
    // An outgoing attempt begins, perhaps before its name lookup: `host` is
    // the host as given, and the record holds the socket alone.
    Connecting,
    // The connection of `socket` is up (an outgoing one connected, an
    // incoming one accepted): its Connecting stage is over. Announced for a
    // socket in no slot too.
    Connected,
    // An outgoing link's connection is up and its greeting sent.
    Greeted,
    // A link completed its handshake: the peer accepted our request.
    Opened,
    // A link completed its handshake: we accepted the peer's request (an
    // incoming link; or an outgoing 0.4 one the peer greeted as well).
    Accepted,
    // A connected link's counts changed since they were last announced
    // (announced by refreshLinkRows()).
    Traffic,
    // The link, the attempt or its lookup is gone (announced for a socket
    // in no slot too). Not announced for the links closed at shutdown.
    Removed,
  };
  Kind kind = Kind::Removed;
  // The link as it is after the change; for a socket in no slot, only
  // `socket` is set (and `kind` Outgoing for Connecting).
  LinkRecord record;
  std::string_view host;  // Connecting only; valid during the call
};

class LinkObserver {
 public:
  virtual void linkChanged(const LinkChange& change) = 0;

 protected:
  ~LinkObserver() = default;
};

// A slot: the link itself (its socket, buffers and streams) and its record.
struct SocketSlot : Link {
  platform::Endpoint peer;
  SlotKind kind = SlotKind::None;
  bool connected = false;
  bool handshaken = false;
  std::uint32_t receivedCount = 0;
  std::uint32_t sentCount = 0;
  std::uint32_t droppedCount = 0;
  std::uint32_t since = 0;  // clock reading when the slot was entered
  // Clock reading of the open link's last bytes (before: of its entry).
  std::uint32_t heardAt = 0;
  bool idlePinged = false;  // asked for an answer in the current silence
  bool inBatch = false;     // queued bytes wait for the end of the current read
  bool shared = false;      // another slot holds the same socket
  ProtocolVersion version = ProtocolVersion::Undecided;
  // The peer said in its 0.6 handshake that it is an ultrapeer, and we
  // greeted as a leaf: we are its leaf.
  bool ultrapeer = false;
  bool leaf = false;  // we greeted as an ultrapeer and the peer as a leaf
  // We and the peer both said we are ultrapeers: neither is the other's leaf.
  bool betweenUltrapeers = false;
  // The ultrapeer offered to be our push proxy there (for this link's life).
  std::optional<platform::Endpoint> pushProxy;
  // While the handshake runs: what reads and answers the peer.
  std::unique_ptr<Greeting> greeting;
  // The counts as of the last refresh that found the link connected, so
  // that a refresh announces only changes.
  LinkTraffic announced;
  bool announcedOnce = false;

  LinkState state() const {
    return handshaken  ? LinkState::Open
           : connected ? LinkState::Handshaking
                       : LinkState::Connecting;
  }
  LinkTraffic traffic() const { return {sentCount, receivedCount, droppedCount}; }
};

struct LinkCounts {
  int connected = 0;   // slots with the connected flag
  int handshaken = 0;  // slots with both flags
  int pending = 0;     // outgoing attempts still waiting for their connect event
};

class ConnectionTable {
 public:
  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Who hears of every change (one observer; nullptr: none).
  void setObserver(LinkObserver* observer) { observer_ = observer; }
  // Tells the observer of a change (the link layer announces the stages the
  // table does not see).
  void announce(const LinkChange& change) const {
    if (observer_) observer_->linkChanged(change);
  }
  // The record of the first slot of the scan holding the socket; only the
  // socket when none does.
  LinkRecord record(Socket socket) const;
  static LinkRecord recordOf(const SocketSlot& slot);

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
  // Announces the counts of every connected link whose counts changed since
  // they were last announced (LinkChange::Traffic), in slot order.
  void refreshLinkRows();
  // Whether any slot holds a connection, at any stage.
  bool anyInUse() const;
  // Incoming connections from `address`, whatever their stage.
  int incomingFrom(std::uint32_t address) const;
  // Closes every link's socket and frees what it holds.
  void closeAllSlots(platform::EventLoop& loop);

  int highestUsed() const { return highest_; }
  const SocketSlot& slot(int index) const { return slots_[index]; }
  SocketSlot& slotAt(int index) { return slots_[index]; }
  // Index of the first slot of the scan holding the socket, 0 when none.
  int find(Socket socket) const;
  SocketSlot* slotFor(Socket socket);  // the first slot of the scan, or nullptr

 private:
  void announce(LinkChange::Kind kind, Socket socket) const;
  // Applies `fn` to every slot holding the socket, in slot order.
  template <typename Fn>
  void forEachHolding(Socket socket, Fn fn) {
    for (int i = find(socket); i != 0; i = nextHolding_[i]) fn(slots_[i]);
  }
  // Frees a slot: the socket handle, the flags and what it holds.
  static void release(SocketSlot& slot);

  LinkObserver* observer_ = nullptr;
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
