// Our side of push proxies as an ultrapeer: a leaf of ours that cannot take
// connections names us in its hits as the one to ask, and a downloader asks
// us on the Gnutella port with
//   GET /gnutella/push-proxy?ServerId=<servent id in base32>[&file=N]
//   GET /gnet/push-proxy?guid=<servent id in hex>[&file=N]
// (parameter names in any case) and "X-Node: a.b.c.d:port", where the leaf
// is to connect. When the servent is one of our leaves we send the leaf a
// push (TTL 1) on its link and answer 202; 404 for any other servent, 400
// for a request we cannot read. The upload server asks only while we are an
// ultrapeer; otherwise the path is answered as it always was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gnutella/link_sender.h"
#include "gnutella/push.h"
#include "platform/guid.h"
#include "platform/inet.h"

namespace qv::http {

// The port a requester that names none in X-Node is taken to listen on.
inline constexpr std::uint16_t kDefaultRequesterPort = 6346;

struct PushProxyAsk {
  enum class Kind {
    None,       // not a push proxy path: the request is something else
    Malformed,  // a push proxy path without a readable servent id or file
    Asked,
  };
  Kind kind = Kind::None;
  platform::Guid servent{};
  std::uint32_t fileIndex = 0;  // 0 when the request names none
};

// What a request's resource (the text between the method and " HTTP", see
// HttpRequest::resource) asks of a push proxy. The path is matched without
// regard to case and ends at '?'; the parameters are '&'-separated
// "name=value" pairs, names in any case ("ServerId", "ServerID", "guid",
// "file"), unknown ones skipped, the first of a name taken. A base32 id may
// carry '=' padding; a hex id is 32 digits of either case; the file index is
// 1 to 10 decimal digits within 32 bits.
PushProxyAsk parsePushProxyAsk(std::string_view resource);

// Where the asked push is to send the leaf: the address and port of the
// request's "X-Node" header (`head`: the request's head, its first line
// included; "a.b.c.d:port", or "a.b.c.d" for kDefaultRequesterPort); without
// a readable one, `peerAddress` (the connection's far end) at
// kDefaultRequesterPort.
platform::Endpoint pushRequester(std::string_view head, std::uint32_t peerAddress);

// The whole answer for `status` (202, 400 or 404): no body, and the
// connection closes.
std::string pushProxyAnswer(int status);

// Passes asked pushes on to our leaves: a leaf is known by the push routes
// the hits it sent taught (a hit from a servent is learnt on the link it
// came in on, so the link must be a leaf's).
class LeafPushProxy {
 public:
  LeafPushProxy(gnutella::LinkSender& links, const gnutella::PushRoutes& routes)
      : links_(links), routes_(routes) {}

  // Sends the leaf `ask.servent` a push (fresh id, TTL 1, hops 0) for
  // `ask.fileIndex` to `requester`, counted on its link; false when that
  // servent is no leaf of ours or its link took nothing.
  bool forward(const PushProxyAsk& ask, const platform::Endpoint& requester);

 private:
  gnutella::LinkSender& links_;
  const gnutella::PushRoutes& routes_;
};

}  // namespace qv::http
