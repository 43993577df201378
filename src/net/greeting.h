// A link's greeting: the handshake objects that read and answer the peer
// from the moment a connection is up until it ends in exactly one of
//   Open         the link carries descriptors from now on (0.4 or 0.6),
//   HttpHandoff  an HTTP request arrived instead (the upload server takes it),
//   Refuse       we turned the peer away (the refusal is queued): close,
//   Close        not a peer we can talk to, or it refused us: close.
// The greeting decides; the link layer does what the end says. Wire bytes:
//   0.4 incoming: "GNUTELLA CONNECT/0.4\n\n" answered "GNUTELLA OK\n";
//   0.4 outgoing: our connect line, then the peer's "GNUTELLA OK\n";
//   0.6 incoming: the peer's connect block, our 200 (or 503 when full),
//                 the peer's 200;
//   0.6 outgoing: our connect block, the peer's 200 (or a 0.4 "GNUTELLA
//                 OK"), our 200.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/handshake.h"
#include "net/link.h"
#include "platform/inet.h"

namespace qv::net {

// What a greeting needs of the link layer, for the one link it runs on.
class GreetingPort {
 public:
  // Queues handshake text on the link, ahead of anything else.
  virtual void send(std::string_view text) = 0;
  // Hosts the peer named (X-Try, X-Try-Ultrapeers).
  virtual void hostsOffered(const std::vector<platform::Endpoint>& hosts) = 0;
  // Hosts to name to a peer we turn away, as "a.b.c.d:port,...".
  virtual std::string hostsToOffer() = 0;
  // Whether links answer the 0.6 handshake at all.
  virtual bool speaks06() = 0;
  // Whether the incoming 0.6 links (those still in their handshake
  // included) are already as many as we take; as an ultrapeer, the links
  // that are not our leaves.
  virtual bool incoming06Full() = 0;
  // Whether we greet as an ultrapeer (else as a leaf).
  virtual bool ultrapeer() { return false; }
  // As an ultrapeer: whether we hold as many leaves as we take (those
  // still in their handshake included).
  virtual bool leavesFull() { return true; }
  // As an ultrapeer: the ultrapeer links we keep, as X-Degree says.
  virtual int degree() { return 0; }
  // As an ultrapeer: where a leaf of ours is to ask us to pass pushes on
  // to it, as our "X-Push-Proxy" offer names it; nothing: no offer.
  virtual std::optional<platform::Endpoint> pushProxyAt() { return std::nullopt; }
  // As an ultrapeer: what our "X-Ultrapeer-Needed" tells an ultrapeer that
  // dials us (see ultrapeerNeeded() in link06.h); nothing: no such header.
  virtual std::optional<bool> ultrapeerNeeded() { return std::nullopt; }
  // As an ultrapeer: whether we become the leaf of an ultrapeer we dial
  // when it answers "X-Ultrapeer-Needed: False".
  virtual bool mayStepDown() { return false; }
  // Where we listen, as our 0.6 headers say.
  virtual platform::Endpoint listenAt() = 0;

 protected:
  ~GreetingPort() = default;
};

enum class GreetingEnd { Pending, Open, HttpHandoff, Refuse, Close };

class Greeting;

struct GreetingStep {
  GreetingEnd end = GreetingEnd::Pending;
  // Open: the protocol, whether it was the peer that asked for the link
  // (we accepted) rather than we, and the encoding both sides agreed on.
  ProtocolVersion version = ProtocolVersion::Undecided;
  bool accepted = false;
  LinkEncoding encoding;
  // Open, 0.6, with an ultrapeer whose leaf we are: where it offered to be
  // our push proxy.
  std::optional<platform::Endpoint> pushProxy;
  // Open: bytes that followed the greeting in the same read, the first of
  // the stream (valid as long as the bytes given to read()).
  const std::uint8_t* rest = nullptr;
  std::size_t restSize = 0;
  // Pending: the greeting goes on as this one, to be fed what the link
  // holds (a 0.4 read that met a later version's connect line).
  std::unique_ptr<Greeting> next;
};

class Greeting {
 public:
  virtual ~Greeting() = default;
  // One read of the link's socket (the bytes are valid only during the call).
  virtual GreetingStep read(GreetingPort& port, Link& link, const std::uint8_t* bytes,
                            std::size_t n) = 0;
  // The protocol the link is committed to so far.
  virtual ProtocolVersion version() const = 0;
  // An outgoing 0.6 greeting still waiting for the peer's answer: if the
  // peer closes or stays silent, the host is tried again with 0.4.
  virtual bool unanswered06() const { return false; }
};

// The 0.4 greeting, read with the handshake lines of framing.h (what came
// with a handshake line in the same read is dropped). Incoming, it also
// recognises HTTP requests and a later version's connect line, with which
// it goes on as Greeting06In (or closes when 0.6 is off); outgoing, it
// waits for "GNUTELLA OK". Either way a connect line is answered.
class Greeting04 final : public Greeting {
 public:
  Greeting04(bool outgoing, std::uint32_t peerAddress)
      : outgoing_(outgoing), peerAddress_(peerAddress) {}
  // An outgoing greeting's first words: the connect line.
  void start(GreetingPort& port);

  GreetingStep read(GreetingPort& port, Link& link, const std::uint8_t* bytes,
                    std::size_t n) override;
  ProtocolVersion version() const override {
    return outgoing_ ? ProtocolVersion::V04 : ProtocolVersion::Undecided;
  }

 private:
  bool outgoing_;
  std::uint32_t peerAddress_;
};

// The 0.6 greeting of a link the peer asked for: its connect block, our 200
// with our headers, as a leaf or an ultrapeer (503 with hosts to try when
// full: as an ultrapeer, full of leaves for a leaf, of other links for
// any other peer), its 200. As an ultrapeer we offer a leaf to be its push
// proxy, and guide an ultrapeer (X-Ultrapeer-Needed); one that answers
// "X-Ultrapeer: False" in its 200 comes as our leaf when we asked it to
// (offered to be its push proxy too), and is closed otherwise.
class Greeting06In final : public Greeting {
 public:
  explicit Greeting06In(std::uint32_t peerAddress) : peerAddress_(peerAddress) {}

  GreetingStep read(GreetingPort& port, Link& link, const std::uint8_t* bytes,
                    std::size_t n) override;
  // Committed once our 200 went out.
  ProtocolVersion version() const override {
    return answered_ ? ProtocolVersion::V06 : ProtocolVersion::Undecided;
  }

 private:
  std::uint32_t peerAddress_;
  bool answered_ = false;     // our 200 sent: the peer's final block is next
  bool asUltrapeer_ = false;  // we answered as an ultrapeer
  bool askedAsLeaf_ = false;  // the peer's connect block said it is a leaf
  bool invited_ = false;      // we told the ultrapeer to come as our leaf
  HandshakeParser parser_;    // the block being read
  HandshakeHeaders ours_;     // every header we sent
  HandshakeHeaders peer_;     // every header the peer sent
};

// The 0.6 greeting of a link we asked for: our connect block, the peer's
// answer (a 0.4 "GNUTELLA OK" opens a 0.4 link), our 200. As an ultrapeer
// that may step down, an ultrapeer's "X-Ultrapeer-Needed: False" is taken:
// our 200 says "X-Ultrapeer: False" and the link opens with us its leaf.
class Greeting06Out final : public Greeting {
 public:
  explicit Greeting06Out(std::uint32_t peerAddress) : peerAddress_(peerAddress) {}
  // Sends our connect block.
  void start(GreetingPort& port);

  GreetingStep read(GreetingPort& port, Link& link, const std::uint8_t* bytes,
                    std::size_t n) override;
  ProtocolVersion version() const override { return ProtocolVersion::V06; }
  bool unanswered06() const override { return true; }

 private:
  std::uint32_t peerAddress_;
  HandshakeParser parser_;
  HandshakeHeaders ours_;
};

}  // namespace qv::net
