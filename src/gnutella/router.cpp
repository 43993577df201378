#include "gnutella/router.h"

#include <cstring>

#include "gnutella/query.h"

namespace qv::gnutella {

using platform::Socket;

void Router::forward(Socket source, const DescriptorHeader& header, const std::uint8_t* payload) {
  const bool request = header.function == kPing || header.function == kQuery;
  // A leaf answers its ultrapeers' requests but carries none of them on.
  if (request && links_.isUltrapeer(source)) return;
  // A reply's id is looked up once: whether it answers a request of ours,
  // and otherwise the link its request came in on, if that still is one.
  ReplyRoute back;
  if (!request) back = routes_.replyRoute(header.id, [this](Socket s) { return links_.isLink(s); });
  // A reply to a request of ours (a late one: the current search and ping
  // take theirs before) ends here; sent back, it would bounce between
  // servents until its TTL ran out.
  if (back.own) {
    node::count(counters_.droppedMessages);
    links_.countDropped(source);
    return;
  }
  relay(source, header, payload, request ? platform::kInvalidSocket : back.socket);
}

void Router::forwardPush(Socket source, const DescriptorHeader& header, const std::uint8_t* payload,
                         const platform::Guid& target) {
  const Socket link = pushRoutes_.linkTo(target);
  if (link == platform::kInvalidSocket || link == source || !links_.isLink(link)) {
    node::count(counters_.droppedMessages);
    links_.countDropped(source);
    return;
  }
  relay(source, header, payload, link);
}

void Router::relay(Socket source, const DescriptorHeader& header, const std::uint8_t* payload,
                   Socket target) {
  const bool request = header.function == kPing || header.function == kQuery;
  const std::int32_t maxttl = settings_.maxttl2;
  if (header.hops > maxttl) return;
  // A query's last hop to our leaves costs it no TTL of its own.
  if (header.function == kQuery) toLeaves(source, header, payload);
  if (header.ttl <= 1) {
    node::count(counters_.droppedMessages);
    links_.countDropped(source);
    return;
  }
  DescriptorHeader out = header;
  out.ttl = static_cast<std::uint8_t>(header.ttl - 1);
  if (out.ttl > maxttl) out.ttl = static_cast<std::uint8_t>(maxttl);
  out.hops = static_cast<std::uint8_t>(header.hops + 1);

  // The copy is built once and written to every target.
  const std::size_t size = kHeaderSize + header.payloadLength;
  copy_.resize(size);
  writeHeader(out, copy_.data());
  if (header.payloadLength) std::memcpy(copy_.data() + kHeaderSize, payload, header.payloadLength);

  if (header.function == kQuery && out.ttl == 1 && neighbourTables_ != nullptr &&
      neighbourTables_->leafCount() != 0) {
    lastHop(source, payload, header.payloadLength);
    return;
  }
  if (request) {
    // Only links whose handshake is complete: bytes sent earlier would land
    // in the middle of the handshake. Never to an ultrapeer: what a leaf
    // sends it is its own. Never to our leaves: queries reached them above.
    links_.sendToLinks(source, copy_.data(), size, net::SendClass::Request, false, false);
    return;
  }
  // Replies and pushes go to the one link their route names, if it still is one.
  if (target != platform::kInvalidSocket) {
    links_.send(target, copy_.data(), size, net::SendClass::Reply);
  }
}

void Router::toLeaves(Socket source, const DescriptorHeader& header, const std::uint8_t* payload) {
  words_.reset();  // a new query: its words are hashed when first needed
  // No table, no leaf to reach: a leaf, or an ultrapeer whose leaves sent
  // none yet, pays nothing per query here.
  if (leafTables_ != nullptr && leafTables_->leafCount() == 0) return;
  bool built = false;
  links_.forEachLink([&](Socket leaf) {
    if (leaf == source || !links_.isLeaf(leaf)) return;
    if (leafTables_ != nullptr &&
        !leafTables_->mayMatch(leaf, words(payload, header.payloadLength)))
      return;
    if (!built) {
      DescriptorHeader out = header;
      out.ttl = 1;
      out.hops = static_cast<std::uint8_t>(header.hops + 1);
      leafCopy_.resize(kHeaderSize + header.payloadLength);
      writeHeader(out, leafCopy_.data());
      if (header.payloadLength) {
        std::memcpy(leafCopy_.data() + kHeaderSize, payload, header.payloadLength);
      }
      built = true;
    }
    links_.sendCounted(leaf, leafCopy_.data(), leafCopy_.size(), net::SendClass::Request);
  });
}

void Router::lastHop(Socket source, const std::uint8_t* payload, std::size_t length) {
  links_.forEachLink([&](Socket s) {
    if (s == source || links_.isLeaf(s) || links_.isUltrapeer(s)) return;
    if (neighbourTables_->hasTable(s) && !neighbourTables_->mayMatch(s, words(payload, length))) {
      return;
    }
    links_.sendCounted(s, copy_.data(), kHeaderSize + length, net::SendClass::Request);
  });
}

const QueryWords& Router::words(const std::uint8_t* payload, std::size_t length) {
  if (!words_) words_.emplace(readQueryTerms(payload, length).text);
  return *words_;
}

}  // namespace qv::gnutella
