// The Gnutella 0.6 handshake, as pure functions of bytes: reading one header
// block as it arrives over several reads, looking headers up, splitting the
// host lists peers offer, writing the blocks we send, and deciding from both
// sides' headers how the link is encoded once the handshake is done.
//
// A block is a first line, then "Name: value" header lines, then an empty
// line. Lines end with CRLF; a bare LF is taken too. Examples of first lines:
//   GNUTELLA CONNECT/0.6
//   GNUTELLA/0.6 200 OK
//   GNUTELLA/0.6 503 Full
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inet.h"

namespace qv::net {

// A block longer than this, or with more header lines than this (continuation
// lines included), is no handshake we answer: the parser reports it bad.
inline constexpr std::size_t kHandshakeBlockLimit = 4096;
inline constexpr std::size_t kHandshakeLineLimit = 64;

inline constexpr std::string_view kConnect06Line = "GNUTELLA CONNECT/0.6";

struct HandshakeHeader {
  std::string name;   // as the peer spelled it
  std::string value;  // blanks around it removed; continuation lines joined by one blank
};

using HandshakeHeaders = std::vector<HandshakeHeader>;

// Two ASCII texts equal but for the case of their letters, as header
// names and HTTP tokens are compared; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The value of the first header called `name`, compared without regard to
// ASCII case; nothing when there is none.
std::optional<std::string_view> findHeader(const HandshakeHeaders& headers, std::string_view name);

struct HandshakeBlock {
  bool isConnect = false;  // "GNUTELLA CONNECT/x.y" rather than a status line
  int majorVersion = 0;
  int minorVersion = 0;
  int status = 0;            // the three-digit code of a status line; 0 for a connect line
  std::string reason;        // the text after the code, blanks around it removed
  HandshakeHeaders headers;  // in the order received

  std::optional<std::string_view> find(std::string_view name) const {
    return findHeader(headers, name);
  }
};

enum class HandshakeState {
  NeedMore,  // no empty line yet: feed the next read
  Complete,  // block() holds the block
  Bad,       // not a handshake block, or over a limit: close the link
};

struct HandshakeFeed {
  HandshakeState state = HandshakeState::NeedMore;
  // How many of the bytes given to this feed() belong to the block. On
  // Complete the rest of them follow the block on the link (they may be the
  // first, possibly compressed, descriptors) and are the caller's to keep.
  // On NeedMore it is all of them; on Bad it means nothing.
  std::size_t consumed = 0;
};

// Gathers one block over any number of reads. It keeps at most
// kHandshakeBlockLimit bytes. Once it has said Complete or Bad it keeps
// saying so, consuming nothing; reset() starts a new block.
class HandshakeParser {
 public:
  HandshakeFeed feed(const std::uint8_t* bytes, std::size_t n);
  HandshakeFeed feed(std::string_view text) {
    return feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  // Valid once feed() has said Complete.
  const HandshakeBlock& block() const { return block_; }
  void reset();

 private:
  bool takeLine(std::string_view line);

  HandshakeState state_ = HandshakeState::NeedMore;
  std::string text_;           // the block so far, up to the last line end seen
  std::size_t lineStart_ = 0;  // where in text_ the unfinished line starts
  std::size_t lines_ = 0;      // lines taken, the first line included
  HandshakeBlock block_;
};

// Endpoints from a host list such as X-Try or X-Try-Ultrapeers:
// "1.2.3.4:6346,5.6.7.8:6347". Entries are split at commas and trimmed; an
// entry that is not a dotted-quad address (no zero address) with a port from 1
// to 65535 is skipped. At most `limit` endpoints come back, in list order.
std::vector<platform::Endpoint> parseHostList(std::string_view value, std::size_t limit);

// "GNUTELLA/0.6 <status> <reason>".
std::string statusLine(int status, std::string_view reason);

// A block as sent: `firstLine`, each header as "Name: value", each line ended
// by CRLF, then the empty line.
std::string buildHandshakeBlock(std::string_view firstLine, const HandshakeHeaders& headers);

// How a link carries its stream once the handshake is done.
struct LinkEncoding {
  bool deflateOutgoing = false;  // compress what we send
  bool inflateIncoming = false;  // decompress what we receive
  bool peerIsUltrapeer = false;
  // We said we are an ultrapeer and the peer said it is not: it is our leaf.
  bool peerIsLeaf = false;
  // We did not say we are an ultrapeer (or said so and then "False"): on
  // this link we are a leaf (of the peer, when it is an ultrapeer).
  bool weAreLeaf = false;
};

// `peer` holds every header the peer sent during the handshake (the side that
// accepted a link passes those of its connect block and of its final block
// together), `ours` every header we sent. We compress what we send when the
// peer said "Accept-Encoding: deflate" and we said "Content-Encoding:
// deflate"; we inflate what we receive when the peer said "Content-Encoding:
// deflate". Encoding values are comma lists compared without regard to case.
// The peer is an ultrapeer when it said "X-Ultrapeer: True" (any case), our
// leaf when we said "True" and it said "False"; we are a leaf unless we
// said "True". A side that said X-Ultrapeer more than once (an ultrapeer that
// stepped down in its final block, as leaf guidance asks) is taken at its
// last word.
LinkEncoding decideEncoding(const HandshakeHeaders& peer, const HandshakeHeaders& ours);

// Whether a peer's headers say "X-Ultrapeer: False" (any case; the last
// X-Ultrapeer header counts): a leaf.
bool claimsLeaf(const HandshakeHeaders& peer);
// Whether headers say "X-Ultrapeer: True" (any case; the last one counts).
bool claimsUltrapeer(const HandshakeHeaders& headers);

// What a peer's "X-Ultrapeer-Needed" header says (its last one): true or
// false (any case); nothing without the header or with any other value.
std::optional<bool> ultrapeerNeededSaid(const HandshakeHeaders& peer);

// Where an ultrapeer at `peerAddress` offers to pass pushes on to us, its
// leaf (a push proxy), from its headers: the first address of an
// "X-Push-Proxy" or "X-Push-Proxies" header (see parseHostList); for such a
// header that names none, the peer's own address with the port its
// "Listen-IP" header gives. Nothing without either header, or when no port
// can be read.
std::optional<platform::Endpoint> pushProxyOffer(const HandshakeHeaders& peer,
                                                 std::uint32_t peerAddress);

}  // namespace qv::net
