// The Gnutella link layer: owns every link's socket from accept or connect
// on, keeps the connection table and its limits, hands each link to its
// greeting (greeting.h) until the handshake ends, then frames the link's
// stream into descriptors, batches what goes out and says Bye on 0.6 links.
// What arrives is handed up through LinkEvents; an HTTP request that arrives
// instead of a handshake is handed over with its socket through HttpHandoff,
// a GIV line through GivHandoff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/connection_table.h"
#include "net/greeting.h"
#include "net/link06.h"
#include "node/counters.h"
#include "platform/event_loop.h"

namespace qv::net {

// Socket event masks of links.
inline constexpr int kIncomingMask = platform::kEventRead | platform::kEventClose;
inline constexpr int kOutgoingMask =
    platform::kEventRead | platform::kEventConnect | platform::kEventClose;

// How a descriptor waits when a link's socket cannot take it at once. Each
// link queues at most kOutputQueueLimit bytes; requests (pings, queries) may
// fill only kRequestQueueLimit of it, so that when a link falls behind its
// requests are dropped before the replies that travel back along it.
inline constexpr std::size_t kOutputQueueLimit = 256 * 1024;
inline constexpr std::size_t kRequestQueueLimit = 192 * 1024;
enum class SendClass { Control, Request, Reply };

// A connection that has not completed its handshake this long after it was
// entered is closed, so that silent or trickling peers cannot hold slots.
inline constexpr std::uint32_t kHandshakeDeadlineMs = 10'000;
// At most this many push proxies offered by our ultrapeers are kept.
inline constexpr std::size_t kPushProxiesKept = 4;
// The most incoming connections one address may hold at once, whatever their
// stage (greeting, open link); more are closed at once, so that one host
// cannot take the slots every other peer needs. Browsers open up to six
// connections to a host, and a request handed to the file server leaves the
// table.
inline constexpr int kLinksPerAddress = 8;
// A link that has sent nothing for kLinkIdleMs is pinged (LinkEvents::
// onLinkIdle); one that still sends nothing for kIdleAnswerMs more is closed,
// and keep-up replaces it. Any byte from the peer counts.
inline constexpr std::uint32_t kLinkIdleMs = 60'000;
inline constexpr std::uint32_t kIdleAnswerMs = 30'000;
// The most bytes read from one link per loop turn. Reads are level-triggered,
// so the rest waits in the socket for the next turn, while every other link,
// the console, the window and the timers get theirs.
inline constexpr std::size_t kReadBudget = 8 * 1024;
// The most room a link's output queue passes on to the next read's batches
// once flushed (see LinkLayer::spare_); a larger one is let go.
inline constexpr std::size_t kBatchRoom = 2 * kReadBudget;

// What the layers above take from the links.
class LinkEvents {
 public:
  // One whole descriptor (`length` = 23 + its payload length) from a
  // handshaken link; the bytes are valid only during the call.
  virtual void onDescriptor(platform::Socket socket, const std::uint8_t* bytes,
                            std::size_t length) = 0;
  // The descriptors of one read have all been handed up (after at least one).
  virtual void onReadEnd() = 0;
  // A link has just completed its handshake.
  virtual void onHandshaken(platform::Socket socket) = 0;
  // A link has sent nothing for kLinkIdleMs: something it must answer is
  // due, or it is closed kIdleAnswerMs later.
  virtual void onLinkIdle(platform::Socket socket) = 0;
  // Hosts the peer at `peer` named during a handshake that completed (X-Try,
  // X-Try-Ultrapeers).
  virtual void onHostsOffered(const platform::Endpoint& peer,
                              const std::vector<platform::Endpoint>& hosts) = 0;
  // Hosts to name to a peer we turn away, as "a.b.c.d:port,..." (at most
  // kTryHostsLimit of them).
  virtual std::string hostsToOffer() = 0;

 protected:
  ~LinkEvents() = default;
};

// The Bye message that ends a 0.6 link: its bytes are the Gnutella layer's.
class ByeFormat {
 public:
  // A whole Bye descriptor with this code and reason.
  virtual std::vector<std::uint8_t> build(std::uint16_t code, std::string_view reason) const = 0;
  // Whether a whole descriptor (`length` bytes) is a Bye.
  virtual bool isBye(const std::uint8_t* descriptor, std::size_t length) const = 0;

 protected:
  ~ByeFormat() = default;
};

// Who takes an HTTP request that arrived on the Gnutella port.
class HttpHandoff {
 public:
  // The socket now belongs to the taker, which must select it for itself
  // (or close it). `request` is the text read so far, ending with a zero
  // byte; it may be changed in place and is valid only during the call.
  virtual void adoptHttpRequest(platform::Socket socket, const platform::Endpoint& peer,
                                char* request) = 0;

 protected:
  ~HttpHandoff() = default;
};

// Who takes a "GIV" line that arrived on the Gnutella port: a servent
// answering one of our pushes, offering the file it was asked for.
class GivHandoff {
 public:
  // The socket now belongs to the taker, as for HttpHandoff. `text` is what
  // was read so far (it starts with "GIV"), valid only during the call.
  virtual void adoptGiv(platform::Socket socket, const platform::Endpoint& peer,
                        std::string_view text) = 0;

 protected:
  ~GivHandoff() = default;
};

class LinkLayer final : public platform::SocketReceiver {
 public:
  // `clock` gives milliseconds (it may wrap).
  LinkLayer(platform::EventLoop& loop, node::TrafficCounters& counters,
            std::function<std::uint32_t()> clock);
  ~LinkLayer();
  LinkLayer(const LinkLayer&) = delete;
  LinkLayer& operator=(const LinkLayer&) = delete;

  void setEvents(LinkEvents* events) { events_ = events; }
  // Who hears of every link's changes (the gnutellaNet page); nullptr: none.
  void setObserver(LinkObserver* observer) { connections_.setObserver(observer); }
  void setHttpHandoff(HttpHandoff* http) { http_ = http; }
  // Who takes GIV lines; without one they go to the HTTP taker too.
  void setGivHandoff(GivHandoff* giv) { giv_ = giv; }
  // How Byes are built and recognised; without one no Bye is sent and none
  // is recognised.
  void setByeFormat(const ByeFormat* bye) { bye_ = bye; }
  // Whether links greet and answer with the 0.6 handshake (on by default;
  // off, a 0.6 greeting is closed at once and every link speaks 0.4), and
  // what the 0.6 headers say about us: the address and port we listen on.
  void set06(bool enabled, std::function<platform::Endpoint()> listenAt) {
    enable06_ = enabled;
    listenAt_ = std::move(listenAt);
  }
  // The most incoming 0.6 links at once; more are turned away with 503.
  void setIncoming06Limit(int limit) { incoming06Limit_ = limit; }
  // Whether we greet as an ultrapeer, taking up to `leaves` 0.6 leaves
  // besides the other links (off by default: we greet as a leaf). Links
  // already open keep the roles their handshakes gave them.
  void setUltrapeer(bool on, int leaves) {
    ultrapeer_ = on;
    leafLimit_ = leaves;
  }
  bool ultrapeer() const { return ultrapeer_; }
  // As an ultrapeer, whether we take leaf guidance from an ultrapeer we
  // dial: with fewer than kStepDownLeaves leaves, its "X-Ultrapeer-Needed:
  // False" makes us its leaf on that link (off by default: an ultrapeer by
  // the user's choice stays one).
  void setMayStepDown(bool on) { mayStepDown_ = on; }
  // Where a leaf of ours is to ask us to pass pushes on to it, for a leaf
  // at `peer` that reached us at `reached` (our end of its connection;
  // nothing when unknown). Without it the offer names where we listen.
  void setPushProxyAt(std::function<platform::Endpoint(std::uint32_t peer,
                                                       std::optional<platform::Endpoint> reached)>
                          at) {
    pushProxyAt_ = std::move(at);
  }
  // Our leaves, and the links to ultrapeers that are not our leaves and
  // whose leaf we are not, with complete handshakes.
  int leafCount() const;
  int ultrapeerLinkCount() const;
  // The most incoming connections one address may hold (kLinksPerAddress
  // unless a load tool that speaks from one address needs more).
  void setLinksPerAddress(int limit) { linksPerAddress_ = limit; }

  // Every slot free (at start).
  void init();
  // An accepted connection becomes a link waiting for its peer's greeting.
  // It is closed at once when no slot is free, or when its address already
  // holds the most incoming connections one address may.
  void adoptIncoming(platform::Socket socket, const platform::Endpoint& peer);
  // Announces an outgoing attempt on `socket` to `host` (as given) whose
  // connection attempt starts now or after a name lookup
  // (LinkChange::Connecting).
  void announceAttempt(platform::Socket socket, const std::string& host);
  // Starts the connection attempt of an outgoing link and enters its slot;
  // with every slot taken the link is dropped at once (and announced gone).
  void connectOutgoing(platform::Socket socket, const platform::Endpoint& remote);
  // Ends a link, a connection attempt or a socket waiting for a lookup (a
  // failed attempt, a peer that closed): the slot goes (announced, slot or
  // not), the socket is closed.
  void remove(platform::Socket socket);
  // The user's Remove: as remove(), after a Bye on a 0.6 link.
  void removeByUser(platform::Socket socket);
  // Closes every link's socket and frees its slot (at shutdown), after a
  // Bye on each 0.6 link.
  void closeAll();
  // Ends every connection (attempts included) whose handshake has not
  // completed kHandshakeDeadlineMs after its slot was entered. An outgoing
  // 0.6 greeting that got no answer is tried again with 0.4.
  void expireHandshakes();
  // Pings the links that have been silent for kLinkIdleMs (once per silence)
  // and closes those silent for kIdleAnswerMs after that.
  void expireIdleLinks();

  // Queues bytes on a link so that they go out whole and in order; false
  // when the link is gone or its queue has no room (then nothing is sent).
  bool send(platform::Socket socket, const std::uint8_t* bytes, std::size_t size, SendClass what);
  // Sends one descriptor to every link whose handshake is complete, in slot
  // order, except `except`, links to ultrapeers unless `toUltrapeers`, and
  // links to our leaves unless `toLeaves`; each copy a link takes counts as
  // sent on it. The links that took it. (As send() and countSent() for
  // each link, without looking one up.)
  int sendToLinks(platform::Socket except, const std::uint8_t* bytes, std::size_t size,
                  SendClass what, bool toUltrapeers, bool toLeaves = true);
  // One read of a link's socket (the bytes are valid only during the call).
  void read(platform::Socket socket, const std::uint8_t* bytes, std::size_t n);
  // A link whose handshake is complete.
  bool isLink(platform::Socket socket) const;
  // A link to a peer that said it is an ultrapeer: we are its leaf.
  bool isUltrapeer(platform::Socket socket) const;
  // A link to our leaf: we greeted as an ultrapeer, the peer as a leaf.
  bool isLeaf(platform::Socket socket) const;
  // A link that completed the 0.6 handshake.
  bool is06(platform::Socket socket) const;
  // The push proxies our ultrapeers offered in their handshakes, for as
  // long as their links last: at most kPushProxiesKept, in slot order,
  // each once.
  std::vector<platform::Endpoint> pushProxies() const;
  // Calls fn(socket) for every link whose handshake is complete, in slot order.
  template <typename Fn>
  void forEachLink(Fn fn) const {
    for (int i = 1; i <= connections_.highestUsed(); ++i) {
      const SocketSlot& slot = connections_.slot(i);
      if (slot.socket != platform::kInvalidSocket && slot.handshaken) fn(slot.socket);
    }
  }

  ConnectionTable& connections() { return connections_; }
  const ConnectionTable& connections() const { return connections_; }
  const LinkCounts& linkCounts() const { return connections_.linkCounts(); }

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  class Port;  // a greeting's view of the link layer, for one link

  void stamp(platform::Socket socket);
  void outgoingHandshake(platform::Socket socket);
  // One read of a link whose greeting runs, and what its end calls for.
  void greet(SocketSlot& slot, const std::uint8_t* bytes, std::size_t n);
  void open(SocketSlot& slot, const GreetingStep& step);
  void handOff(SocketSlot& slot);
  void frame(SocketSlot& slot, const std::uint8_t* bytes, std::size_t n);
  bool incoming06Full() const;
  bool leavesFull() const;
  void retryWith04(platform::Socket socket);
  void sendBye(platform::Socket socket, std::uint16_t code, std::string_view reason);
  bool sendOn(SocketSlot& slot, const std::uint8_t* bytes, std::size_t size, SendClass what);
  bool sendDeflated(SocketSlot& slot, platform::Socket socket, const std::uint8_t* bytes,
                    std::size_t size, SendClass what);
  // Enters a link in the current read's batch.
  void addToBatch(SocketSlot& slot);
  void flush(platform::Socket socket);
  void flushBatch();

  platform::EventLoop& loop_;
  node::TrafficCounters& counters_;
  LinkEvents* events_ = nullptr;
  HttpHandoff* http_ = nullptr;
  GivHandoff* giv_ = nullptr;
  const ByeFormat* bye_ = nullptr;
  ConnectionTable connections_;
  std::function<std::uint32_t()> clock_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // one read's bytes, shared by every link
  // While a read's descriptors are handed up, what they send is only queued
  // and each link written once at the end: one system call per link and
  // read instead of one per descriptor.
  bool batching_ = false;
  std::vector<platform::Socket> batch_;
  // Rooms of output queues emptied at the end of a batch, for the next
  // read's batches: a link's queue takes one when its first copy of a read
  // comes, and gives it back once flushed, so that a flood to many links
  // does not allocate, grow and free a buffer per link and read. At most as
  // many as the last batch had links, each at most kBatchRoom bytes.
  std::vector<std::string> spare_;

  bool enable06_ = true;
  std::function<platform::Endpoint()> listenAt_;
  int incoming06Limit_ = 32;
  bool ultrapeer_ = false;
  int leafLimit_ = 0;
  bool mayStepDown_ = false;
  std::function<platform::Endpoint(std::uint32_t, std::optional<platform::Endpoint>)> pushProxyAt_;
  int linksPerAddress_ = kLinksPerAddress;
  // Hosts that did not answer a 0.6 greeting: greeted with 0.4 from then on.
  std::unordered_set<std::uint64_t> only04_;
  std::vector<std::uint8_t> inflated_;  // one read's bytes, inflated
  std::vector<std::uint8_t> deflated_;  // one send's bytes, deflated
  bool byeRead_ = false;                // the read being framed brought a Bye
};

}  // namespace qv::net
