#include "net/handshake.h"

#include <algorithm>

namespace qv::net {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number of 1 to `maxDigits` digits making up all of `text`.
std::optional<int> number(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "major.minor", each of one to three digits.
bool parseVersion(std::string_view text, HandshakeBlock& block) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const auto major = number(text.substr(0, dot), 3);
  const auto minor = number(text.substr(dot + 1), 3);
  if (!major || !minor) return false;
  block.majorVersion = *major;
  block.minorVersion = *minor;
  return true;
}

bool parseFirstLine(std::string_view line, HandshakeBlock& block) {
  line = trim(line);
  constexpr std::string_view kConnectPrefix = "GNUTELLA CONNECT/";
  constexpr std::string_view kStatusPrefix = "GNUTELLA/";
  if (startsWithIgnoringCase(line, kConnectPrefix)) {
    block.isConnect = true;
    return parseVersion(line.substr(kConnectPrefix.size()), block);
  }
  if (!startsWithIgnoringCase(line, kStatusPrefix)) return false;
  line.remove_prefix(kStatusPrefix.size());
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || !parseVersion(line.substr(0, blank), block)) return false;
  line = trim(line.substr(blank + 1));
  const std::size_t codeEnd = std::min(line.find(' '), line.size());
  const auto code = number(line.substr(0, codeEnd), 3);
  if (!code || codeEnd != 3 || *code < 100) return false;
  block.status = *code;
  block.reason = std::string(trim(line.substr(codeEnd)));
  return true;
}

// True when a header called `name` lists `token` in its comma list.
bool listsToken(const HandshakeHeaders& headers, std::string_view name, std::string_view token) {
  for (const HandshakeHeader& header : headers) {
    if (!equalsIgnoringCase(header.name, name)) continue;
    std::string_view rest = header.value;
    while (true) {
      const std::size_t comma = rest.find(',');
      if (equalsIgnoringCase(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Four decimal octets, nothing else.
std::optional<std::uint32_t> dottedQuad(std::string_view text) {
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto octet = number(text.substr(0, dot), 3);
    if (!octet || *octet > 255) return std::nullopt;
    address |= static_cast<std::uint32_t>(*octet) << (8 * i);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return address;
}

std::optional<platform::Endpoint> hostEntry(std::string_view entry) {
  entry = trim(entry);
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = dottedQuad(entry.substr(0, colon));
  const auto port = number(entry.substr(colon + 1), 5);
  if (!address || *address == 0 || !port || *port == 0 || *port > 65535) return std::nullopt;
  return platform::Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

// Whether the last header called `name` says `value` (blanks around it and
// case aside).
bool lastSays(const HandshakeHeaders& headers, std::string_view name, std::string_view value) {
  const HandshakeHeader* last = nullptr;
  for (const HandshakeHeader& header : headers) {
    if (equalsIgnoringCase(header.name, name)) last = &header;
  }
  return last != nullptr && equalsIgnoringCase(trim(last->value), value);
}

}  // namespace

std::optional<std::string_view> findHeader(const HandshakeHeaders& headers, std::string_view name) {
  for (const HandshakeHeader& header : headers) {
    if (equalsIgnoringCase(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

HandshakeFeed HandshakeParser::feed(const std::uint8_t* bytes, std::size_t n) {
  if (state_ != HandshakeState::NeedMore) return {state_, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(bytes[i]);
    // A handshake is text: a zero byte, or a block that outgrows the limit,
    // is something else.
    if (c == '\0' || text_.size() >= kHandshakeBlockLimit) {
      state_ = HandshakeState::Bad;
      return {state_, 0};
    }
    text_.push_back(c);
    if (c != '\n') continue;
    std::string_view line(text_.data() + lineStart_, text_.size() - 1 - lineStart_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart_ = text_.size();
    if (line.empty() && lines_ > 0) {
      state_ = HandshakeState::Complete;
      return {state_, i + 1};
    }
    if (!takeLine(line)) {
      state_ = HandshakeState::Bad;
      return {state_, 0};
    }
  }
  return {state_, n};
}

bool HandshakeParser::takeLine(std::string_view line) {
  if (lines_++ == 0) return parseFirstLine(line, block_);
  if (lines_ - 1 > kHandshakeLineLimit) return false;
  if (isBlank(line.front())) {
    // A continuation of the header before it.
    if (block_.headers.empty()) return false;
    const std::string_view more = trim(line);
    std::string& value = block_.headers.back().value;
    if (!more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = trim(line.substr(0, colon));
  if (name.empty()) return false;
  for (const char c : name) {
    if (isBlank(c)) return false;
  }
  block_.headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
  return true;
}

void HandshakeParser::reset() { *this = HandshakeParser{}; }

std::vector<platform::Endpoint> parseHostList(std::string_view value, std::size_t limit) {
  std::vector<platform::Endpoint> hosts;
  while (hosts.size() < limit && !value.empty()) {
    const std::size_t comma = value.find(',');
    if (const auto host = hostEntry(value.substr(0, comma))) hosts.push_back(*host);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return hosts;
}

std::string statusLine(int status, std::string_view reason) {
  std::string line = "GNUTELLA/0.6 " + std::to_string(status);
  if (!reason.empty()) {
    line.push_back(' ');
    line.append(reason);
  }
  return line;
}

std::string buildHandshakeBlock(std::string_view firstLine, const HandshakeHeaders& headers) {
  std::string block(firstLine);
  block.append("\r\n");
  for (const HandshakeHeader& header : headers) {
    block.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  block.append("\r\n");
  return block;
}

std::optional<platform::Endpoint> pushProxyOffer(const HandshakeHeaders& peer,
                                                 std::uint32_t peerAddress) {
  std::optional<std::string_view> offer = findHeader(peer, "X-Push-Proxy");
  if (!offer) offer = findHeader(peer, "X-Push-Proxies");
  if (!offer) return std::nullopt;
  const std::vector<platform::Endpoint> named = parseHostList(*offer, 1);
  if (!named.empty()) return named.front();
  // An offer without an address: the peer itself, at the port it listens on.
  const std::optional<std::string_view> listen = findHeader(peer, "Listen-IP");
  if (!listen || peerAddress == 0) return std::nullopt;
  const std::vector<platform::Endpoint> at = parseHostList(*listen, 1);
  if (at.empty()) return std::nullopt;
  return platform::Endpoint{peerAddress, at.front().port};
}

LinkEncoding decideEncoding(const HandshakeHeaders& peer, const HandshakeHeaders& ours) {
  LinkEncoding encoding;
  encoding.deflateOutgoing = listsToken(peer, "Accept-Encoding", "deflate") &&
                             listsToken(ours, "Content-Encoding", "deflate");
  encoding.inflateIncoming = listsToken(peer, "Content-Encoding", "deflate");
  encoding.peerIsUltrapeer = lastSays(peer, "X-Ultrapeer", "true");
  encoding.peerIsLeaf =
      lastSays(ours, "X-Ultrapeer", "true") && lastSays(peer, "X-Ultrapeer", "false");
  encoding.weAreLeaf = !lastSays(ours, "X-Ultrapeer", "true");
  return encoding;
}

bool claimsLeaf(const HandshakeHeaders& peer) { return lastSays(peer, "X-Ultrapeer", "false"); }

bool claimsUltrapeer(const HandshakeHeaders& headers) {
  return lastSays(headers, "X-Ultrapeer", "true");
}

std::optional<bool> ultrapeerNeededSaid(const HandshakeHeaders& peer) {
  if (lastSays(peer, "X-Ultrapeer-Needed", "true")) return true;
  if (lastSays(peer, "X-Ultrapeer-Needed", "false")) return false;
  return std::nullopt;
}

}  // namespace qv::net
