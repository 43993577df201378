// What the descriptor layer needs of the links: which links are up and what
// they are (0.6, an ultrapeer's), sending on one or on all of them, and the
// per-link counts of the connection list. The link layer provides it through
// LinkLayerSender; a part built on its own (a test) is given any other.
//
// Each call is one operation of the link layer, so that the forwarding path
// pays one indirect call per step and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/link_layer.h"
#include "platform/event_loop.h"

namespace qv::gnutella {

class LinkSender {
 public:
  // Calls fn(socket) for every link whose handshake is complete, in order.
  virtual void forEachLink(const std::function<void(platform::Socket)>& fn) const = 0;
  // The handshaken links as the last tick counted them.
  virtual int handshakenLinks() const = 0;
  // A link whose handshake is complete.
  virtual bool isLink(platform::Socket socket) const = 0;
  // A link to a peer that said it is an ultrapeer: we are its leaf.
  virtual bool isUltrapeer(platform::Socket socket) const = 0;
  // A link to our leaf (we are an ultrapeer).
  virtual bool isLeaf(platform::Socket socket) const = 0;
  // A link that completed the 0.6 handshake.
  virtual bool is06(platform::Socket socket) const = 0;
  // The address of the peer at the link's far end (0 when unknown).
  virtual std::uint32_t peerAddress(platform::Socket socket) const = 0;

  // Queues a descriptor on a link, whole or not at all; nothing is counted
  // (see sendCounted). False when nothing was queued.
  virtual bool send(platform::Socket socket, const std::uint8_t* bytes, std::size_t size,
                    net::SendClass what) = 0;
  // Sends one descriptor to every handshaken link except `except`, those
  // to ultrapeers unless `toUltrapeers` and those to our leaves unless
  // `toLeaves`; each copy a link takes counts as sent on it. The number of
  // links that took it.
  virtual int sendToLinks(platform::Socket except, const std::uint8_t* bytes, std::size_t size,
                          net::SendClass what, bool toUltrapeers, bool toLeaves) = 0;

  // The counts on a link's row of the connection list.
  virtual void countReceived(platform::Socket socket) = 0;
  virtual void countSent(platform::Socket socket) = 0;
  virtual void countDropped(platform::Socket socket) = 0;

  // A descriptor of our own on a link: queued as send() does and, when
  // taken, counted as sent on the link's row.
  bool sendCounted(platform::Socket socket, const std::uint8_t* bytes, std::size_t size,
                   net::SendClass what) {
    if (!send(socket, bytes, size, what)) return false;
    countSent(socket);
    return true;
  }

 protected:
  ~LinkSender() = default;
};

class LinkLayerSender final : public LinkSender {
 public:
  explicit LinkLayerSender(net::LinkLayer& links) : links_(links) {}

  void forEachLink(const std::function<void(platform::Socket)>& fn) const override {
    links_.forEachLink([&fn](platform::Socket socket) { fn(socket); });  // fn not copied
  }
  int handshakenLinks() const override { return links_.linkCounts().handshaken; }
  bool isLink(platform::Socket socket) const override { return links_.isLink(socket); }
  bool isUltrapeer(platform::Socket socket) const override { return links_.isUltrapeer(socket); }
  bool isLeaf(platform::Socket socket) const override { return links_.isLeaf(socket); }
  bool is06(platform::Socket socket) const override { return links_.is06(socket); }
  std::uint32_t peerAddress(platform::Socket socket) const override {
    return links_.connections().record(socket).peer.address;
  }

  bool send(platform::Socket socket, const std::uint8_t* bytes, std::size_t size,
            net::SendClass what) override {
    return links_.send(socket, bytes, size, what);
  }
  int sendToLinks(platform::Socket except, const std::uint8_t* bytes, std::size_t size,
                  net::SendClass what, bool toUltrapeers, bool toLeaves) override {
    return links_.sendToLinks(except, bytes, size, what, toUltrapeers, toLeaves);
  }

  void countReceived(platform::Socket socket) override {
    links_.connections().countReceived(socket);
  }
  void countSent(platform::Socket socket) override { links_.connections().countSent(socket); }
  void countDropped(platform::Socket socket) override { links_.connections().countDropped(socket); }

 private:
  net::LinkLayer& links_;
};

}  // namespace qv::gnutella
