#include "net/connector.h"

#include "net/host_entry.h"

namespace qv::net {

using platform::kInvalidSocket;
using platform::Socket;

Connector::~Connector() { loop_.detachLookups(this); }

namespace {
// Past this many remembered dials, those older than kRedialMs are forgotten.
constexpr std::size_t kDialMemory = 4096;
}  // namespace

void Connector::keepUp(std::uint32_t target) {
  const LinkCounts& counts = links_.linkCounts();
  if (static_cast<std::uint32_t>(counts.connected + counts.pending) >= target) return;
  for (int tries = 0; tries < kKeepUpTries; ++tries) {
    if (hosts_.size() == 0 || hosts_.entries().front().empty()) return;
    const std::string entry = *hosts_.take(0);
    if (!dials_.allow(entryEndpoint(splitHostEntry(entry)), clock_())) continue;
    connectTo(entry, false);
    return;
  }
}

bool Connector::hasWork(std::uint32_t target) const {
  if (lookups_.pending() != 0) return true;
  const LinkCounts& counts = links_.linkCounts();
  return static_cast<std::uint32_t>(counts.connected + counts.pending) < target &&
         hosts_.size() != 0 && !hosts_.entries().front().empty();
}

bool RecentDials::allow(const platform::Endpoint& remote, std::uint32_t now) {
  const auto old = [now](std::uint32_t since) { return now - since >= kRedialMs; };
  if (endpoints_.size() > kDialMemory) {
    std::erase_if(endpoints_, [&](const auto& dial) { return old(dial.second); });
  }
  if (addresses_.size() > kDialMemory) {
    std::erase_if(addresses_, [&](const auto& dial) { return old(dial.second.since); });
  }
  const std::uint64_t key = std::uint64_t{remote.address} << 16 | remote.port;
  if (const auto last = endpoints_.find(key); last != endpoints_.end() && !old(last->second)) {
    return false;
  }
  // Loopback hosts are taken only by a servent on loopback, whose peers all
  // share one address.
  if ((remote.address & 0xFFu) != 127) {
    Dials& dials = addresses_[remote.address];
    if (dials.count == 0 || old(dials.since)) dials = Dials{now, 0};
    if (dials.count >= kDialsPerAddress) return false;
    ++dials.count;
  }
  endpoints_[key] = now;
  return true;
}

void Connector::connectTo(const std::string& entry, bool resolveNames) {
  if (entry.empty()) return;
  const Socket s = loop_.tcpSocket();
  if (s == kInvalidSocket) return;
  links_.announceAttempt(s, entry);
  HostEntry parts = splitHostEntry(entry);
  if (resolveNames) {
    // A name that cannot be found stays as typed and gives no address.
    std::uint32_t address = 0;
    if (platform::lookupBlocking(parts.host, &address)) {
      parts.host = platform::formatAddress(address);
    }
  }
  links_.connectOutgoing(s, entryEndpoint(parts));
}

void Connector::lookUpAndConnect(const std::string& entry) {
  const HostEntry parts = splitHostEntry(entry);
  const Socket socket = loop_.tcpSocket();
  if (socket == kInvalidSocket) return;
  const platform::LookupHandle task = loop_.lookup(parts.host, this);
  links_.announceAttempt(socket, parts.host);
  if (!lookups_.addLookup({task, socket, parts.host, parts.port})) {
    // No record to wait in: the lookup's end is ignored and the attempt
    // stays announced ("Connecting"). Its socket would never be used, so
    // it is not kept open.
    loop_.close(socket);
  }
}

void Connector::releaseLookups() { lookups_.releaseLookups(loop_); }

void Connector::onLookupDone(platform::LookupHandle handle, int error, std::uint32_t address) {
  std::optional<PendingLookup> record = lookups_.takeLookup(handle);
  if (!record) return;
  // The user removed the waiting attempt (and closed its socket) meanwhile.
  if (!loop_.isOpen(record->socket)) return;
  const std::string host = error == 0 ? platform::formatAddress(address) : record->host;
  links_.connectOutgoing(record->socket, entryEndpoint(HostEntry{host, record->port}));
}

}  // namespace qv::net
