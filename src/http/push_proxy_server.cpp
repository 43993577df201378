/*
 * Serves push proxy requests as an ultrapeer. parsePushProxyAsk() reads the servent id and file
 * index from the resource, and pushRequester() finds the endpoint to push to in the X-Node header.
 * LeafPushProxy::forward() sends a TTL-1 push over the servent's link when that link is a leaf's.
 * pushProxyAnswer() turns the result into a complete bodiless answer. The path, header and answer
 * steps are separate functions, and the caller joins them.
 */
#include "http/push_proxy_server.h"

#include <optional>
#include <vector>

#include "net/handshake.h"
#include "platform/base32.h"
#include "platform/guid.h"
#include "platform/number_format.h"

namespace qv::http {

namespace {

// A trailing CR is stripped too, so CR LF header lines compare like bare LF ones.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The id must decode to exactly a Guid's size. A short, long or undecodable value gives no id.
std::optional<platform::Guid> fromBase32(std::string_view text) {
  // 16 bytes are 26 characters; some clients pad them to 32 with '='.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const std::optional<std::vector<std::uint8_t>> bytes = platform::base32Decode(text);
  if (!bytes || bytes->size() != platform::Guid{}.size()) return std::nullopt;
  platform::Guid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = (*bytes)[i];
  return id;
}

}  // namespace

// Example: "/gnet/push-proxy?guid=<32 hex digits>&file=7" gives Asked with fileIndex 7.
// "/gnutella/push-proxy" without '?' gives Malformed, and "/get/1/a" gives None.
PushProxyAsk parsePushProxyAsk(std::string_view resource) {
  PushProxyAsk ask;
  const std::size_t mark = resource.find('?');
  // Without '?', mark is npos, so the whole resource is compared as the path.
  const std::string_view path = resource.substr(0, mark);
  if (!net::equalsIgnoringCase(path, "/gnutella/push-proxy") &&
      !net::equalsIgnoringCase(path, "/gnet/push-proxy")) {
    return ask;
  }
  // From here every early return reports Malformed, because the path did name a push proxy.
  ask.kind = PushProxyAsk::Kind::Malformed;
  if (mark == std::string_view::npos) return ask;
  std::string_view rest = resource.substr(mark + 1);
  std::optional<std::string_view> id32, id16, file;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Pairs without '=' are ignored, and so is an empty pair from "&&".
    if (eq == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    if (net::equalsIgnoringCase(name, "serverid")) {
      if (!id32) id32 = value;
    } else if (net::equalsIgnoringCase(name, "guid")) {
      if (!id16) id16 = value;
    } else if (net::equalsIgnoringCase(name, "file")) {
      if (!file) file = value;
    }
  }
  // Whichever the path, the id is read in the encoding its name says.
  std::optional<platform::Guid> servent;
  // When both names appear, the base32 ServerId wins over the hex guid.
  if (id32) {
    servent = fromBase32(*id32);
  } else if (id16) {
    servent = platform::guidFromHex(*id16);
  }
  if (!servent) return ask;
  // Without a file parameter, fileIndex stays 0. A file value that does not parse makes the whole
  // ask Malformed.
  if (file) {
    const std::optional<std::uint32_t> index = platform::parseDecimal32(*file);
    if (!index) return ask;
    ask.fileIndex = *index;
  }
  ask.servent = *servent;
  ask.kind = PushProxyAsk::Kind::Asked;
  return ask;
}

platform::Endpoint pushRequester(std::string_view head, std::uint32_t peerAddress) {
  const platform::Endpoint fallback{peerAddress, kDefaultRequesterPort};
  // The header lines: after the request line, up to the empty line.
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    const std::string_view line =
        head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    // The blank line that ends the head stops the search, so body text cannot supply an X-Node.
    if (trim(line).empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !net::equalsIgnoringCase(trim(line.substr(0, colon)), "X-Node")) {
      continue;
    }
    std::string value(trim(line.substr(colon + 1)));
    if (value.find(':') == std::string::npos) value += ":" + std::to_string(kDefaultRequesterPort);
    const std::vector<platform::Endpoint> named = net::parseHostList(value, 1);
    // Only the first X-Node line counts. If it is unreadable, the peer's address is used and later
    // X-Node lines are not tried.
    return named.empty() ? fallback : named.front();
  }
  return fallback;
}

std::string pushProxyAnswer(int status) {
  // Any status other than 202 or 400 is answered as 404.
  const char* line = status == 202   ? "202 Accepted"
                     : status == 400 ? "400 Bad Request"
                                     : "404 Not Found";
  return std::string("HTTP/1.1 ") + line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

bool LeafPushProxy::forward(const PushProxyAsk& ask, const platform::Endpoint& requester) {
  const platform::Socket link = routes_.linkTo(ask.servent);
  // The servent must be routed over a link, and that link must be a leaf's. Other routes are
  // refused so that no push is sent to a neighbour ultrapeer.
  if (link == platform::kInvalidSocket || !links_.isLeaf(link)) return false;
  gnutella::PushRequest request;
  request.servent = ask.servent;
  request.fileIndex = ask.fileIndex;
  request.address = requester.address;
  request.port = requester.port;
  // One hop: the leaf is our neighbour, and nobody is to pass it on.
  const auto push = gnutella::makePush(platform::makeGuid(), 1, request);
  // The result is what the link sender reports. False means the link took nothing.
  return links_.sendCounted(link, push.data(), push.size(), net::SendClass::Reply);
}

}  // namespace qv::http
