#include "net/greeting.h"

#include "net/link06.h"
#include "node/product.h"

namespace qv::net {

namespace {

// The peer's host lists, at most kTakenHostsLimit hosts in all, handed on
// only once the link opens: a greeting we refuse or that never completes
// costs its sender nothing, and teaches us nothing.
void offerHosts(GreetingPort& port, const HandshakeHeaders& headers) {
  std::vector<platform::Endpoint> hosts;
  for (const char* name : {"X-Try", "X-Try-Ultrapeers"}) {
    if (const auto list = findHeader(headers, name)) {
      const auto more = parseHostList(*list, kTakenHostsLimit - hosts.size());
      hosts.insert(hosts.end(), more.begin(), more.end());
    }
  }
  if (!hosts.empty()) port.hostsOffered(hosts);
}

GreetingStep ended(GreetingEnd end) {
  GreetingStep step;
  step.end = end;
  return step;
}

GreetingStep opened(ProtocolVersion version, bool accepted, LinkEncoding encoding = {},
                    const std::uint8_t* rest = nullptr, std::size_t restSize = 0) {
  GreetingStep step;
  step.end = GreetingEnd::Open;
  step.version = version;
  step.accepted = accepted;
  step.encoding = encoding;
  step.rest = rest;
  step.restSize = restSize;
  return step;
}

}  // namespace

// --- 0.4 ---------------------------------------------------------------------

void Greeting04::start(GreetingPort& port) { port.send(kConnectLine); }

GreetingStep Greeting04::read(GreetingPort& port, Link& link, const std::uint8_t* bytes,
                              std::size_t n) {
  // Before the handshake nothing is framed: no descriptor, no hold limit.
  const LinkReadResult result = readLink(link.input, 0, false, bytes, n, {});
  switch (result.input) {
    case LinkInput::Connect:
      port.send(kOkLine);
      return opened(ProtocolVersion::V04, true);
    case LinkInput::Connect06: {
      // A peer that speaks only 0.6 finds no partner in an outgoing link,
      // nor when 0.6 is off.
      if (outgoing_ || !port.speaks06()) return ended(GreetingEnd::Close);
      GreetingStep step;
      step.next = std::make_unique<Greeting06In>(peerAddress_);
      return step;
    }
    case LinkInput::Ok:
      // The answer to our connect line: only an outgoing link has sent one.
      // On an incoming link it would open a link the user never saw listed.
      return outgoing_ ? opened(ProtocolVersion::V04, false) : GreetingStep{};
    case LinkInput::Get:
    case LinkInput::Giv:
      return ended(GreetingEnd::HttpHandoff);
    case LinkInput::Overlong:
      return ended(GreetingEnd::Close);
    case LinkInput::Descriptors:
    case LinkInput::Nothing:
      return {};
  }
  return {};
}

// --- 0.6, the peer asked -----------------------------------------------------

GreetingStep Greeting06In::read(GreetingPort& port, Link&, const std::uint8_t* bytes,
                                std::size_t n) {
  const HandshakeFeed feed = parser_.feed(bytes, n);
  if (feed.state == HandshakeState::NeedMore) return {};
  if (feed.state == HandshakeState::Bad) return ended(GreetingEnd::Close);
  const HandshakeBlock block = parser_.block();
  parser_.reset();
  peer_.insert(peer_.end(), block.headers.begin(), block.headers.end());
  if (!answered_) {
    if (!block.isConnect) return ended(GreetingEnd::Close);
    asUltrapeer_ = port.ultrapeer();
    askedAsLeaf_ = claimsLeaf(peer_);
    if (asUltrapeer_ && askedAsLeaf_ ? port.leavesFull() : port.incoming06Full()) {
      HandshakeHeaders refusal{{"User-Agent", node::kProductName}};
      const std::string hosts = port.hostsToOffer();
      if (!hosts.empty()) refusal.push_back({"X-Try-Ultrapeers", hosts});
      port.send(buildHandshakeBlock(statusLine(503, "Full"), refusal));
      return ended(GreetingEnd::Refuse);
    }
    const platform::Endpoint us = port.listenAt();
    if (asUltrapeer_) {
      ours_ =
          ultrapeerHeaders(us.address, us.port, peerAddress_, acceptsDeflate(peer_), port.degree());
      // A leaf, or an ultrapeer we ask to come as one, may use us as its
      // push proxy.
      bool offer = askedAsLeaf_;
      if (!askedAsLeaf_ && claimsUltrapeer(peer_)) {
        if (const std::optional<bool> needed = port.ultrapeerNeeded()) {
          ours_.push_back({"X-Ultrapeer-Needed", *needed ? "True" : "False"});
          invited_ = offer = !*needed;
        }
      }
      if (offer) {
        if (const std::optional<platform::Endpoint> at = port.pushProxyAt()) {
          ours_.push_back({"X-Push-Proxy", platform::formatEndpoint(*at)});
        }
      }
    } else {
      ours_ = leafHeaders(us.address, us.port, peerAddress_, acceptsDeflate(peer_));
    }
    port.send(buildHandshakeBlock(statusLine(200, kOk06Reason), ours_));
    answered_ = true;
    // What followed the connect block in the same read is not read.
    return {};
  }
  if (block.isConnect || block.status != 200) return ended(GreetingEnd::Close);
  // An ultrapeer comes as our leaf only when we asked it to: the leaf
  // slots were counted then (ultrapeerNeeded() asks only while half of them
  // are free), not when it answered.
  if (asUltrapeer_ && !askedAsLeaf_ && claimsLeaf(block.headers) && !invited_) {
    return ended(GreetingEnd::Close);
  }
  offerHosts(port, peer_);
  GreetingStep step = opened(ProtocolVersion::V06, true, decideEncoding(peer_, ours_),
                             bytes + feed.consumed, n - feed.consumed);
  // Only a leaf takes an ultrapeer's offer to pass pushes on.
  if (step.encoding.peerIsUltrapeer && step.encoding.weAreLeaf) {
    step.pushProxy = pushProxyOffer(peer_, peerAddress_);
  }
  return step;
}

// --- 0.6, we asked -----------------------------------------------------------

void Greeting06Out::start(GreetingPort& port) {
  const platform::Endpoint us = port.listenAt();
  ours_ = port.ultrapeer()
              ? ultrapeerHeaders(us.address, us.port, peerAddress_, false, port.degree())
              : leafHeaders(us.address, us.port, peerAddress_, false);
  port.send(buildHandshakeBlock(kConnect06Line, ours_));
}

GreetingStep Greeting06Out::read(GreetingPort& port, Link&, const std::uint8_t* bytes,
                                 std::size_t n) {
  const HandshakeFeed feed = parser_.feed(bytes, n);
  if (feed.state == HandshakeState::NeedMore) return {};
  if (feed.state == HandshakeState::Bad) {
    // A 0.4 servent may answer our 0.6 greeting the 0.4 way: a 0.4 link.
    const std::string_view text(reinterpret_cast<const char*>(bytes), n);
    if (text.starts_with(kOkLine.substr(0, 11))) return opened(ProtocolVersion::V04, false);
    return ended(GreetingEnd::Close);
  }
  const HandshakeBlock block = parser_.block();
  parser_.reset();
  if (block.isConnect || block.status != 200) return ended(GreetingEnd::Close);
  offerHosts(port, block.headers);
  HandshakeHeaders final;
  if (acceptsDeflate(block.headers)) final.push_back({"Content-Encoding", "deflate"});
  // Leaf guidance: an ultrapeer with ultrapeers enough asks us to come as
  // its leaf; we do when we have few leaves of our own to lose.
  if (claimsUltrapeer(ours_) && claimsUltrapeer(block.headers) &&
      ultrapeerNeededSaid(block.headers) == false && port.mayStepDown()) {
    final.push_back({"X-Ultrapeer", "False"});
  }
  ours_.insert(ours_.end(), final.begin(), final.end());
  port.send(buildHandshakeBlock(statusLine(200, kOk06Reason), final));
  GreetingStep step = opened(ProtocolVersion::V06, false, decideEncoding(block.headers, ours_),
                             bytes + feed.consumed, n - feed.consumed);
  if (step.encoding.peerIsUltrapeer && step.encoding.weAreLeaf) {
    step.pushProxy = pushProxyOffer(block.headers, peerAddress_);
  }
  return step;
}

}  // namespace qv::net
