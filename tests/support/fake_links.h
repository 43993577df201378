// Links for a part built on its own: a fixed list of handshaken links, which
// of them speak 0.6, and a record of every descriptor sent on each.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gnutella/link_sender.h"

namespace qv::test {

class FakeLinks final : public gnutella::LinkSender {
 public:
  struct Link {
    platform::Socket socket = platform::kInvalidSocket;
    bool v06 = false;
  };
  struct Sent {
    platform::Socket socket = platform::kInvalidSocket;
    std::string bytes;
    net::SendClass what = net::SendClass::Request;
  };

  void forEachLink(const std::function<void(platform::Socket)>& fn) const override {
    for (const Link& link : links) fn(link.socket);
  }
  int handshakenLinks() const override { return counted; }
  bool is06(platform::Socket socket) const override {
    for (const Link& link : links) {
      if (link.socket == socket) return link.v06;
    }
    return false;
  }
  bool send(platform::Socket socket, const std::uint8_t* bytes, std::size_t size,
            net::SendClass what) override {
    if (full) return false;
    sent.push_back({socket, std::string(reinterpret_cast<const char*>(bytes), size), what});
    return true;
  }

  std::vector<Link> links;
  int counted = 0;    // what handshakenLinks() reports
  bool full = false;  // every send refused, as by a full queue
  std::vector<Sent> sent;
};

}  // namespace qv::test
