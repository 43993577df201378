// Links for a part built on its own: a fixed list of handshaken links, which
// of them speak 0.6 and which are ultrapeers', a record of every descriptor
// queued on each, and the counts each link's row would show.
#pragma once

#include <cstdint>
#include <map>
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
    bool ultrapeer = false;
    std::uint32_t peer = 0;  // the far end's address
    bool leaf = false;       // our leaf
  };
  struct Sent {
    platform::Socket socket = platform::kInvalidSocket;
    std::string bytes;
    net::SendClass what = net::SendClass::Request;
  };
  // A link's row of the connection list.
  struct Counts {
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    std::uint32_t dropped = 0;
    bool operator==(const Counts&) const = default;
  };

  void forEachLink(const std::function<void(platform::Socket)>& fn) const override {
    for (const Link& link : links) fn(link.socket);
  }
  int handshakenLinks() const override { return counted; }
  bool isLink(platform::Socket socket) const override { return find(socket) != nullptr; }
  bool isUltrapeer(platform::Socket socket) const override {
    const Link* link = find(socket);
    return link && link->ultrapeer;
  }
  bool isLeaf(platform::Socket socket) const override {
    const Link* link = find(socket);
    return link && link->leaf;
  }
  bool is06(platform::Socket socket) const override {
    const Link* link = find(socket);
    return link && link->v06;
  }

  std::uint32_t peerAddress(platform::Socket socket) const override {
    const Link* link = find(socket);
    return link ? link->peer : 0;
  }

  bool send(platform::Socket socket, const std::uint8_t* bytes, std::size_t size,
            net::SendClass what) override {
    if (full) return false;
    sent.push_back({socket, std::string(reinterpret_cast<const char*>(bytes), size), what});
    return true;
  }
  // As the link layer does it: every link but `except`, ultrapeers' and
  // leaves' only when asked, each copy taken counted as sent.
  int sendToLinks(platform::Socket except, const std::uint8_t* bytes, std::size_t size,
                  net::SendClass what, bool toUltrapeers, bool toLeaves) override {
    int taken = 0;
    for (const Link& link : links) {
      if (link.socket == except || (link.ultrapeer && !toUltrapeers) || (link.leaf && !toLeaves)) {
        continue;
      }
      if (!send(link.socket, bytes, size, what)) continue;
      countSent(link.socket);
      ++taken;
    }
    return taken;
  }

  void countReceived(platform::Socket socket) override { ++counts[socket].received; }
  void countSent(platform::Socket socket) override { ++counts[socket].sent; }
  void countDropped(platform::Socket socket) override { ++counts[socket].dropped; }

  // What `socket` was sent, in order, as raw descriptors.
  std::vector<std::string> sentTo(platform::Socket socket) const {
    std::vector<std::string> out;
    for (const Sent& s : sent) {
      if (s.socket == socket) out.push_back(s.bytes);
    }
    return out;
  }
  Counts countsOf(platform::Socket socket) const {
    const auto it = counts.find(socket);
    return it == counts.end() ? Counts{} : it->second;
  }

  std::vector<Link> links;
  int counted = 0;    // what handshakenLinks() reports
  bool full = false;  // every send refused, as by a full queue
  std::vector<Sent> sent;
  std::map<platform::Socket, Counts> counts;

 private:
  const Link* find(platform::Socket socket) const {
    for (const Link& link : links) {
      if (link.socket == socket) return &link;
    }
    return nullptr;
  }
};

}  // namespace qv::test
