// What the parts that send descriptors of their own (our pings and pongs,
// our search) need of the links: which links are up, which speak 0.6, and
// sending on one. The link layer provides it through LinkLayerSender; a part
// built on its own is given any other.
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
  // A link that completed the 0.6 handshake.
  virtual bool is06(platform::Socket socket) const = 0;
  // Queues a descriptor on a link, whole or not at all; one queued counts as
  // sent on the link's row. False when nothing was queued.
  virtual bool send(platform::Socket socket, const std::uint8_t* bytes, std::size_t size,
                    net::SendClass what) = 0;

 protected:
  ~LinkSender() = default;
};

class LinkLayerSender final : public LinkSender {
 public:
  explicit LinkLayerSender(net::LinkLayer& links) : links_(links) {}

  void forEachLink(const std::function<void(platform::Socket)>& fn) const override {
    links_.forEachLink(fn);
  }
  int handshakenLinks() const override { return links_.linkCounts().handshaken; }
  bool is06(platform::Socket socket) const override { return links_.is06(socket); }
  bool send(platform::Socket socket, const std::uint8_t* bytes, std::size_t size,
            net::SendClass what) override {
    if (!links_.send(socket, bytes, size, what)) return false;
    links_.connections().countSent(socket);
    return true;
  }

 private:
  net::LinkLayer& links_;
};

}  // namespace qv::gnutella
