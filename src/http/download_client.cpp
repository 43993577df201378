#include "http/download_client.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "http/download_list.h"
#include "http/download_request.h"
#include "http/giv.h"
#include "http/partial_file.h"
#include "http/request.h"
#include "net/connection_table.h"
#include "net/host_rules.h"
#include "node/identity.h"
#include "platform/profile_file.h"

namespace qv::http {

using platform::kInvalidSocket;
using platform::Socket;

namespace {

// How many names a file whose hash did not match may be moved aside to.
constexpr int kMovedAsideNames = 999;
// How many numbered names a download may take beside its own.
constexpr int kNumberedNames = 999;

// Nothing at all is at `path`, not even a link that leads nowhere.
bool vacant(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() ==
         std::filesystem::file_type::not_found;
}

// Moves the file at `path` to the first free name of "PATH.mismatch",
// "PATH.mismatch.2", ... (no longer ending in the file's extension, the copy
// is taken for the file by no player or scan); true when nothing is left at
// `path`.
bool moveAside(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return true;
  if (error || status.type() != fs::file_type::regular) return false;
  for (int n = 1; n <= kMovedAsideNames; ++n) {
    std::string name = path + ".mismatch";
    if (n > 1) {
      name += '.';
      name += std::to_string(n);
    }
    // (A name that is not there reports not_found along with an error code.)
    if (fs::symlink_status(name, error).type() != fs::file_type::not_found) continue;
    fs::rename(path, name, error);
    return !error;
  }
  return false;
}

// Whole: nothing is left to fetch, and the next start leaves it alone.
bool finished(DownloadStatus status) {
  return status == DownloadStatus::Complete || status == DownloadStatus::HashMismatch;
}

bool sameResult(const gnutella::SearchResult& a, const gnutella::SearchResult& b) {
  return a.hostAddress == b.hostAddress && a.hostPort == b.hostPort && a.fileIndex == b.fileIndex &&
         a.fileSize == b.fileSize && a.fileName == b.fileName && a.hasSha1 == b.hasSha1 &&
         (!a.hasSha1 || a.sha1 == b.sha1);
}

}  // namespace

DownloadClient::DownloadClient(platform::EventLoop& loop, const node::Settings& settings,
                               node::TrafficCounters& counters, TransferTable& transfers,
                               std::function<std::uint32_t()> clock)
    : loop_(loop),
      settings_(settings),
      counters_(counters),
      transfers_(transfers),
      clock_(std::move(clock)),
      scratch_(new std::uint8_t[net::kReceiveBufferSize]) {}

DownloadClient::~DownloadClient() {
  closeAll();
  loop_.detach(this);
}

// --- sources ----------------------------------------------------------------------

std::int64_t DownloadClient::keyOf(const gnutella::SearchResult& result) const {
  for (const auto& [key, d] : downloads_) {
    if (sameResult(d.result, result)) return key;
  }
  // The same content from another servent is the same download while that
  // one is still to be finished.
  return fetching(result);
}

std::int64_t DownloadClient::fetching(const gnutella::SearchResult& result) const {
  if (!result.hasSha1) return 0;
  for (const auto& [key, d] : downloads_) {
    if (d.result.hasSha1 && d.result.sha1 == result.sha1 && d.result.fileSize == result.fileSize &&
        !d.aborted && !finished(d.state.status)) {
      return key;
    }
  }
  return 0;
}

bool DownloadClient::addSource(std::int64_t key, const gnutella::SearchResult& result) {
  Download& d = downloads_.at(key);
  // One servent is one source, however it named the file.
  const bool known = std::any_of(d.sources.begin(), d.sources.end(), [&](const Source& s) {
    return s.result.hostAddress == result.hostAddress && s.result.hostPort == result.hostPort;
  });
  if (known || d.sources.size() > kSpareSources) return false;
  d.sources.push_back(Source{result});
  listChanged();
  return true;
}

gnutella::SearchResult DownloadClient::sourceAt(const gnutella::SearchResult& result,
                                                const platform::Endpoint& source) {
  gnutella::SearchResult other = result;
  other.hostAddress = source.address;
  other.hostPort = source.port;
  other.fileIndex = 0;
  other.servent = {};
  other.trailer.reset();
  other.pushProxies.clear();
  other.link = kInvalidSocket;
  return other;
}

bool DownloadClient::askable(const Source& source, std::uint32_t t) {
  return !source.dropped &&
         (source.failures == 0 || static_cast<std::int32_t>(t - source.retryAt) >= 0);
}

void DownloadClient::sourceFailed(std::int64_t key, std::size_t i, DownloadStatus failure) {
  Download& d = downloads_.at(key);
  Source& source = d.sources.at(i);
  d.failure = failure;
  ++source.failures;
  // A source without the file will not have it in a moment.
  if (source.failures >= kSourceTries || failure == DownloadStatus::NotFound) {
    source.dropped = true;
  } else {
    source.retryAt = now() + (kRetryFirstMs << (source.failures - 1));
  }
  if (altLocs_ && d.result.hasSha1) {
    altLocs_->removeFailed(d.result.sha1, {source.result.hostAddress, source.result.hostPort});
  }
}

// --- starting -------------------------------------------------------------------

void DownloadClient::startDownload(const gnutella::SearchResult& result) {
  std::int64_t key = keyOf(result);
  if (key == 0) {
    key = nextKey_++;
    Download& d = downloads_[key];
    d.result = result;
    d.sources.push_back(Source{result});
  } else {
    addSource(key, result);
  }
  if (active(key)) return;  // running: a new source is used from the next tick
  if (std::find(queue_.begin(), queue_.end(), key) != queue_.end()) return;
  Download& d = downloads_[key];
  if (d.verifying) return;  // whole already
  d.aborted = false;
  if ((limit_ != 0 && static_cast<std::uint32_t>(running()) >= limit_) || fileBusy(key) ||
      !launch(key)) {
    enqueue(key);
  }
  listChanged();
}

void DownloadClient::offerSource(const gnutella::SearchResult& result) {
  if (const std::int64_t key = fetching(result)) addSource(key, result);
}

void DownloadClient::enqueue(std::int64_t key) {
  queue_.push_back(key);
  if (observer_) observer_->downloadQueued(key, downloads_.at(key).result);
}

bool DownloadClient::launch(std::int64_t key) {
  if (transfers_.isFull()) return false;
  Download& d = downloads_.at(key);
  // A run tries every source again, by urn first.
  for (Source& source : d.sources) source = Source{std::move(source.result)};
  d.prepared = false;
  d.halted = false;
  d.counted = false;
  d.receiving = false;
  d.runBytes = 0;
  d.runStart = 0;
  d.failure = DownloadStatus::Error;
  if (fill(key) == 0) return false;
  d.launched = true;
  d.state = DownloadState{pushWaits_.contains(key) && connectionsOf(key).empty()
                              ? DownloadStatus::WaitingForPush
                              : DownloadStatus::Connecting};
  d.state.sourcesInUse = static_cast<std::uint32_t>(
      std::count_if(d.sources.begin(), d.sources.end(), [](const Source& s) { return s.inUse; }));
  d.state.sourcesKnown = static_cast<std::uint32_t>(d.sources.size());
  if (observer_) observer_->downloadLaunched(key, d.result, d.state);
  return true;
}

int DownloadClient::fill(std::int64_t key) {
  Download& d = downloads_.at(key);
  if (d.verifying || d.halted) return 0;
  const auto perDownload = std::max<std::uint32_t>(1, settings_.downloadsources);
  const auto total = std::max<std::uint32_t>(1, settings_.downloadconnections);
  int started = 0;
  for (;;) {
    const std::vector<Socket> mine = connectionsOf(key);
    const std::size_t used = mine.size() + (pushWaits_.contains(key) ? 1 : 0);
    if (used >= perDownload || transfers_.isFull()) break;
    if (used > 0 && extraConnections() >= total) break;
    // A connection that has not asked yet holds a stretch to be chosen: the
    // next one waits to see what is left. So does the first, until the run
    // has read what its file holds.
    if (std::any_of(mine.begin(), mine.end(),
                    [&](Socket s) { return !connections_.at(s).requested; })) {
      break;
    }
    if (d.prepared ? !planRange(key, false) : used > 0) break;
    const std::uint32_t t = now();
    const bool pushFree = !pushWaits_.contains(key);
    std::size_t i = 0;
    for (; i < d.sources.size(); ++i) {
      const Source& source = d.sources[i];
      if (source.inUse || !askable(source, t)) continue;
      // One source at a time waits for a push.
      if (!pushFree && needsPush(source.result)) continue;
      break;
    }
    if (i == d.sources.size() || !startSource(key, i)) break;
    ++started;
  }
  return started;
}

bool DownloadClient::startSource(std::int64_t key, std::size_t i) {
  Download& d = downloads_.at(key);
  Source& source = d.sources.at(i);
  source.pushed = false;
  // A source that cannot take connections is asked to connect to us; when
  // no push can be sent it is tried directly all the same.
  if (needsPush(source.result) && !pushWaits_.contains(key) && waitForPush(key, i)) return true;
  const Socket s = loop_.tcpSocket();
  if (s == kInvalidSocket) return false;
  const platform::Endpoint peer{source.result.hostAddress, source.result.hostPort};
  if (!attach(key, i, s, peer)) return false;
  loop_.connect(s, peer);
  return true;
}

bool DownloadClient::attach(std::int64_t key, std::size_t i, Socket s,
                            const platform::Endpoint& peer) {
  transfers_.addTransfer(s, TransferKind::Download, peer);
  const int at = transfers_.find(s);
  if (at == 0) {
    loop_.close(s);
    return false;
  }
  loop_.select(s, kDownloadMask, this);
  TransferRecord& r = transfers_.record(at);
  r.active = false;
  r.download = key;
  r.file = platform::kNoFile;
  r.windowBytes = 0;
  r.baseOffset = 0;
  r.lastPercent = -1.0;
  r.startTick = 0;
  Connection& c = connections_[s];
  c = Connection{};
  c.key = key;
  c.source = i;
  c.lastHeard = now();
  c.windowStart = c.lastHeard;
  Download& d = downloads_.at(key);
  d.sources.at(i).inUse = true;
  if (d.open++ == 0) ++openDownloads_;
  return true;
}

std::optional<ByteSpan> DownloadClient::planRange(std::int64_t key, bool take) {
  const Download& d = downloads_.at(key);
  const std::uint64_t size = d.result.fileSize;
  ByteRanges covered = d.done;
  Connection* largest = nullptr;
  Connection* slowest = nullptr;
  double slowestLeft = 0.0;
  std::map<std::uint64_t, int>
      fetchers;  // connections per stretch end, to fetch each at most twice
  for (auto& [s, c] : connections_) {
    if (c.key != key || !c.requested || c.position >= c.end) continue;
    covered.add(c.position, c.end);
    ++fetchers[c.end];
    if (largest == nullptr || c.end - c.position > largest->end - largest->position) largest = &c;
  }
  if (const std::optional<ByteSpan> gap = covered.firstGap(0, size)) return gap;
  if (largest != nullptr && largest->end - largest->position >= 2 * kMinPiece) {
    const std::uint64_t middle = largest->position + (largest->end - largest->position) / 2;
    const ByteSpan back{middle, largest->end};
    if (take) largest->end = middle;
    return back;
  }
  // The slow tail: a stretch whose connection would need long to finish.
  const std::uint32_t t = now();
  for (auto& [s, c] : connections_) {
    if (c.key != key || !c.body || c.position >= c.end || fetchers[c.end] > 1) continue;
    const std::uint32_t elapsed = t - c.bodyStart;
    const double left = static_cast<double>(c.end - c.position);
    const double needs = c.bodyBytes == 0 ? (elapsed >= kSlowTailMs ? 1e18 : 0.0)
                                          : left * elapsed / static_cast<double>(c.bodyBytes);
    if (needs > kSlowTailMs && needs > slowestLeft) {
      slowest = &c;
      slowestLeft = needs;
    }
  }
  if (slowest == nullptr) return std::nullopt;
  return ByteSpan{slowest->position, slowest->end};
}

// --- by push --------------------------------------------------------------------

bool DownloadClient::needsPush(const gnutella::SearchResult& result) const {
  if (result.trailer && result.trailer->push.value_or(false)) return true;
  const std::uint32_t local = localAddress_ ? localAddress_() : 0;
  return node::isPrivate(result.hostAddress) && node::isOutside(result.hostAddress, local);
}

bool DownloadClient::waitForPush(std::int64_t key, std::size_t i) {
  Download& d = downloads_.at(key);
  Source& source = d.sources.at(i);
  if (!requestPush_) return false;
  // Proxies a hit names are dialled only where a servent can be.
  std::vector<platform::Endpoint> proxies = source.result.pushProxies;
  std::erase_if(proxies, [](const platform::Endpoint& proxy) {
    return proxy.port == 0 || net::isSpecialPurpose(proxy.address);
  });
  const bool viaProxies =
      !proxies.empty() && self_ &&
      proxies_.ask(key, proxies, source.result.servent, source.result.fileIndex, self_(),
                   [this, key](bool forwarded) { proxiesAnswered(key, forwarded); });
  if (!viaProxies && !sendPush(source.result)) return false;
  source.pushed = true;
  source.inUse = true;
  pushWaits_[key] = PushWait{now(), i};
  return true;
}

bool DownloadClient::sendPush(const gnutella::SearchResult& result) const {
  return requestPush_ && result.link != kInvalidSocket && requestPush_(result);
}

void DownloadClient::proxiesAnswered(std::int64_t key, bool forwarded) {
  const auto it = pushWaits_.find(key);
  if (it == pushWaits_.end()) return;
  if (forwarded || sendPush(downloads_.at(key).sources.at(it->second.source).result)) {
    it->second.since = now();
    return;
  }
  pushFailed(key);
}

bool DownloadClient::stopPushWait(std::int64_t key) {
  proxies_.cancel(key);
  const auto it = pushWaits_.find(key);
  if (it == pushWaits_.end()) return false;
  downloads_.at(key).sources.at(it->second.source).inUse = false;
  pushWaits_.erase(it);
  return true;
}

void DownloadClient::pushFailed(std::int64_t key) {
  const std::size_t source = pushWaits_.at(key).source;
  stopPushWait(key);
  sourceFailed(key, source, DownloadStatus::Error);
  advance(key);
}

void DownloadClient::adoptGiv(Socket socket, const platform::Endpoint& peer,
                              std::string_view text) {
  givs_[socket] = PendingGiv{peer, std::string(text.substr(0, kGivLimit + 1)), now()};
  loop_.select(socket, platform::kEventRead | platform::kEventClose, this);
  if (givComplete(givs_[socket].text)) matchGiv(socket);
}

void DownloadClient::readGiv(Socket socket) {
  PendingGiv& giv = givs_.at(socket);
  const int n = loop_.recv(socket, scratch_.get(), kGivLimit + 1);
  if (n <= 0) return;  // an end or error comes as the close event
  giv.text.append(reinterpret_cast<const char*>(scratch_.get()), static_cast<std::size_t>(n));
  if (givComplete(giv.text)) {
    matchGiv(socket);
  } else if (giv.text.size() > kGivLimit) {
    loop_.close(socket);
    givs_.erase(socket);
  }
}

void DownloadClient::matchGiv(Socket socket) {
  const PendingGiv giv = std::move(givs_.at(socket));
  givs_.erase(socket);
  const std::optional<Giv> parsed = parseGiv(giv.text);
  std::int64_t key = 0;
  if (parsed) {
    for (const auto& [waiting, wait] : pushWaits_) {
      const gnutella::SearchResult& result = downloads_.at(waiting).sources.at(wait.source).result;
      if (result.servent == parsed->servent && result.fileIndex == parsed->fileIndex) {
        key = waiting;
        break;
      }
    }
  }
  if (key == 0) {
    loop_.close(socket);
    return;
  }
  const std::size_t source = pushWaits_.at(key).source;
  stopPushWait(key);
  if (!attach(key, source, socket, giv.peer)) {  // closed there
    sourceFailed(key, source, DownloadStatus::Error);
    advance(key);
    return;
  }
  sendDownloadRequest(socket);
}

void DownloadClient::endPushWaits() {
  const std::uint32_t t = now();
  std::vector<std::int64_t> expired;
  for (const auto& [key, wait] : pushWaits_) {
    if (t - wait.since >= kPushWaitMs) expired.push_back(key);
  }
  // Each goes on from its next source (which may wait for a push again).
  for (const std::int64_t key : expired) pushFailed(key);
  for (auto it = givs_.begin(); it != givs_.end();) {
    if (t - it->second.since < kGivReadMs) {
      ++it;
      continue;
    }
    loop_.close(it->first);
    it = givs_.erase(it);
  }
}

// --- requesting -----------------------------------------------------------------

bool DownloadClient::prepareFile(std::int64_t key) {
  Download& d = downloads_.at(key);
  if (d.prepared) return true;
  const std::string path = choosePath(key);
  if (path.empty()) return false;  // a name that cannot be saved, or no free one
  // What the file holds is known here for the file this program opened,
  // else its marker says (nothing for a file that is not there).
  bool known = path == d.path && d.file && platform::regularFileId(path) == d.file;
  if (path != d.path) {  // another file than the last run's
    d.path = path;
    d.file.reset();
    d.mismatched = false;
  }
  // A file whose hash did not match is no start for another try: it is kept
  // under a name of its own and the download starts again from byte 0.
  if (d.mismatched) {
    if (!moveAside(path)) return false;
    d.mismatched = false;
    d.file.reset();
    known = false;
  }
  if (!known) {
    d.done = partialBytes(path, d.result).value_or(ByteRanges{});
    d.marked = d.done;
  }
  d.done.clip(platform::regularFileSize(path));
  d.prepared = true;
  return true;
}

void DownloadClient::sendDownloadRequest(Socket socket) {
  const auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  const std::int64_t key = c.key;
  Download& d = downloads_.at(key);
  if (!prepareFile(key)) {  // nothing can be saved: no source helps
    halt(key, DownloadStatus::Error);
    return;
  }
  const std::optional<ByteSpan> range = planRange(key, true);
  if (!range) {  // nothing left for it, or the file is whole
    endConnection(socket, Outcome::Quiet);
    return;
  }
  c.first = c.position = range->first;
  c.end = range->end;
  const Source& source = d.sources.at(c.source);
  c.byUrn = source.result.hasSha1 && !source.classicOnly;
  const std::uint64_t size = d.result.fileSize;
  const std::optional<std::uint64_t> last =
      c.end >= size ? std::nullopt : std::optional<std::uint64_t>(c.end - 1);
  const std::string request = withHeaderLines(
      c.byUrn ? downloadRequestByUrn(source.result.sha1, c.first, last)
              : downloadRequest(source.result.fileIndex, source.result.fileName, c.first, last),
      meshLines(d, source));
  if (loop_.send(socket, request.data(), request.size()) != static_cast<int>(request.size())) {
    // A fresh connection that does not take a request this small is broken.
    endConnection(socket, Outcome::Failed);
    return;
  }
  if (!d.counted) node::count(counters_.downloadsStarted);
  d.counted = true;
  c.requested = true;
  const int at = transfers_.find(socket);
  if (at != 0) transfers_.record(at).active = true;
  refresh(key);
  fill(key);  // the next connection may see what is left
}

// --- receiving ------------------------------------------------------------------

void DownloadClient::onSocketEvent(Socket socket, int event, int error) {
  if (givs_.contains(socket)) {
    if (event == platform::kEventRead) {
      readGiv(socket);
    } else if (event == platform::kEventClose) {
      loop_.close(socket);
      givs_.erase(socket);
    }
    return;
  }
  const auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  switch (event) {
    case platform::kEventConnect:
      if (error == 0) {
        sendDownloadRequest(socket);
        return;
      }
      {
        // A source we could not reach may still reach us: asked by push.
        const std::int64_t key = c.key;
        const std::size_t i = c.source;
        if (downloads_.at(key).sources.at(i).pushed || pushWaits_.contains(key)) {
          endConnection(socket, Outcome::Failed);
          return;
        }
        loop_.close(socket);
        releaseConnection(socket);
        if (waitForPush(key, i)) {
          refresh(key);
          return;
        }
        sourceFailed(key, i, DownloadStatus::Error);
        advance(key);
      }
      return;
    case platform::kEventRead: {
      const int n = loop_.recv(socket, scratch_.get(), net::kReceiveBufferSize);
      if (n > 0) receiveDownloadData(socket, scratch_.get(), static_cast<std::size_t>(n));
      return;
    }
    case platform::kEventClose: {
      loop_.close(socket);
      // An answer that ended inside its head is judged on the status line that came.
      const int code = c.body ? 0 : readResponseHead(c.head).statusCode;
      if (c.byUrn && refusesUrn(code)) {
        finishConnection(socket, Outcome::RetryByName);
        return;
      }
      finishConnection(socket, Outcome::Failed,
                       code == 404 ? DownloadStatus::NotFound : DownloadStatus::Error);
      return;
    }
    default:
      return;
  }
}

void DownloadClient::receiveDownloadData(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  const auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  c.lastHeard = now();
  c.windowBytes += n;
  if (c.body) {
    storeBody(socket, c, bytes, n);
    return;
  }
  c.head.append(reinterpret_cast<const char*>(bytes), n);
  readHead(socket, c);
}

bool DownloadClient::readHead(Socket socket, Connection& c) {
  const ResponseHead head = readResponseHead(c.head);
  if (!head.complete) {
    if (c.head.size() <= kResponseHeadLimit) return true;  // the rest of the head to come
    endConnection(socket, Outcome::Failed);
    return false;
  }
  const std::int64_t key = c.key;
  Download& d = downloads_.at(key);
  readMesh(key, std::string_view(c.head).substr(0, head.length));
  if (!head.success) {
    if (c.byUrn && refusesUrn(head.statusCode)) {
      endConnection(socket, Outcome::RetryByName);
      return false;
    }
    endConnection(socket, Outcome::Failed,
                  head.statusCode == 404 ? DownloadStatus::NotFound : DownloadStatus::Error);
    return false;
  }
  // The body must be placed in the file: a whole file sent again skips to
  // the range; one the head does not place at the range's start or at 0
  // (or that is not this file's size) is not written. Asked by urn, such an
  // answer (a web page, another file) says nothing of the request by index
  // and name, which is made instead.
  const std::optional<std::uint64_t> skip = bodySkip(head, c.first, d.result.fileSize);
  const bool shortRange = skip == 0 && head.hasRange && head.rangeLast && *head.rangeLast < c.first;
  if (!skip || shortRange) {
    endConnection(socket, c.byUrn ? Outcome::RetryByName : Outcome::Failed);
    return false;
  }
  // A server may send less of the range than was asked: the rest is left
  // to the next connection.
  if (*skip == 0 && head.hasRange && head.rangeLast) {
    c.end = std::min(c.end, *head.rangeLast + 1);
  }
  c.skip = *skip;
  if (d.handle == platform::kNoFile) {
    platform::makeFolders(settings_.downloadpath);
    d.handle = platform::openForWriting(d.path);
    if (d.handle == platform::kNoFile) {
      halt(key, DownloadStatus::Error);
      return false;
    }
    // From its first byte on the file is marked as this download's.
    d.file = platform::fileIdOf(d.handle);
    d.marked.reset();
    mark(d);
  }
  const int at = transfers_.find(socket);
  if (at != 0) {
    transfers_.record(at).file = d.handle;
    transfers_.record(at).startTick = now();
  }
  // A source that sends this file is one the mesh may name to others.
  const Source& source = d.sources.at(c.source);
  if (altLocs_ && d.result.hasSha1) {
    altLocs_->addTrusted(d.result.sha1, {source.result.hostAddress, source.result.hostPort});
  }
  if (!d.receiving) {
    d.receiving = true;
    d.runStart = now();
  }
  c.bodyStart = now();
  c.body = true;
  c.chunked = head.coding == ResponseHead::Coding::Chunked;
  c.decoder = ChunkedDecoder();
  const std::string rest = c.head.substr(head.length);
  std::string().swap(c.head);
  return storeBody(socket, c, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
}

bool DownloadClient::storeBody(Socket socket, Connection& c, const std::uint8_t* bytes,
                               std::size_t n) {
  if (!c.chunked) return storeData(socket, c, bytes, n);
  decoded_.clear();
  const ChunkedDecoder::State state = c.decoder.feed(bytes, n, decoded_);
  if (!storeData(socket, c, reinterpret_cast<const std::uint8_t*>(decoded_.data()),
                 decoded_.size())) {
    return false;
  }
  if (state == ChunkedDecoder::State::Body) return true;
  // The last chunk came short of the range's end, or the framing broke.
  endConnection(socket, Outcome::Failed);
  return false;
}

bool DownloadClient::storeData(Socket socket, Connection& c, const std::uint8_t* bytes,
                               std::size_t n) {
  if (c.skip > 0) {
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(c.skip, n));
    c.skip -= skipped;
    bytes += skipped;
    n -= skipped;
  }
  const std::int64_t key = c.key;
  Download& d = downloads_.at(key);
  // Never past the range: what lies beyond is another connection's or no byte of the file.
  const std::uint64_t take =
      c.position >= c.end ? 0 : std::min<std::uint64_t>(n, c.end - c.position);
  const std::uint64_t stop = c.position + take;
  // Only bytes the file does not hold yet are written (a stretch fetched
  // twice is written once), and each is marked held once it is written.
  for (std::uint64_t at = c.position; at < stop;) {
    const std::optional<ByteSpan> gap = d.done.firstGap(at, stop);
    if (!gap) break;
    const std::size_t written =
        platform::writeAt(d.handle, bytes + (gap->first - c.position),
                          static_cast<std::size_t>(gap->size()), gap->first);
    d.done.add(gap->first, gap->first + written);
    d.runBytes += written;
    if (written < gap->size()) {
      halt(key, DownloadStatus::Error);  // the disk, not the source
      return false;
    }
    at = gap->end;
  }
  c.position = stop;
  c.bodyBytes += take;
  refresh(key);
  if (d.done.total() >= d.result.fileSize) {  // whole: nothing more is wanted
    closeConnections(key);
    advance(key);
    return false;
  }
  if (c.position >= c.end || d.done.contains(c.position, c.end)) {
    endConnection(socket, c.position >= c.end ? Outcome::RangeDone : Outcome::Quiet);
    return false;
  }
  return true;
}

// --- ending ---------------------------------------------------------------------

void DownloadClient::endConnection(Socket socket, Outcome outcome, DownloadStatus failure) {
  loop_.close(socket);
  finishConnection(socket, outcome, failure);
}

DownloadClient::Connection DownloadClient::releaseConnection(Socket socket) {
  const auto it = connections_.find(socket);
  Connection c = std::move(it->second);
  connections_.erase(it);
  const int at = transfers_.find(socket);
  if (at != 0) {
    // The file is the download's, closed with it.
    transfers_.record(at) = TransferRecord{};
    transfers_.record(at).socket = socket;
    transfers_.releaseTransfer(socket);
  }
  Download& d = downloads_.at(c.key);
  d.sources.at(c.source).inUse = false;
  if (--d.open == 0) --openDownloads_;
  return c;
}

void DownloadClient::finishConnection(Socket socket, Outcome outcome, DownloadStatus failure) {
  if (!connections_.contains(socket)) return;
  const Connection c = releaseConnection(socket);
  Download& d = downloads_.at(c.key);
  Source& source = d.sources.at(c.source);
  switch (outcome) {
    case Outcome::RangeDone:
      source.failures = 0;
      break;
    case Outcome::Quiet:
      break;
    case Outcome::Failed:
      sourceFailed(c.key, c.source, failure);
      break;
    case Outcome::RetryByName:
      source.classicOnly = true;
      break;
  }
  // Each range's end is a moment to write down what the file holds.
  mark(d);
  advance(c.key);
}

void DownloadClient::closeConnections(std::int64_t key) {
  for (const Socket s : connectionsOf(key)) {
    loop_.close(s);
    releaseConnection(s);
  }
  stopPushWait(key);
}

void DownloadClient::halt(std::int64_t key, DownloadStatus failure) {
  Download& d = downloads_.at(key);
  d.halted = true;
  d.failure = failure;
  closeConnections(key);
  advance(key);
}

void DownloadClient::advance(std::int64_t key) {
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return;
  Download& d = it->second;
  const bool whole = d.prepared && d.done.total() >= d.result.fileSize;
  if (whole) {
    closeConnections(key);
    complete(key);
    startWaiting();
    return;
  }
  fill(key);
  if (active(key)) {
    refresh(key);
    return;
  }
  closeFile(d);
  // Only a lack of records or sockets stopped a source that could be
  // asked now: the download waits its turn.
  const std::uint32_t t = now();
  const bool waits = !d.halted && std::any_of(d.sources.begin(), d.sources.end(),
                                              [&](const Source& s) { return askable(s, t); });
  if (waits && transfers_.isFull()) {
    enqueue(key);
  } else {
    setStatus(key, d.failure);
  }
  startWaiting();
}

void DownloadClient::complete(std::int64_t key) {
  Download& d = downloads_.at(key);
  // The file is closed before it is hashed: every byte written is in it.
  closeFile(d);
  // An empty file has no byte to write: it is made here.
  if (d.result.fileSize == 0 && vacant(d.path)) {
    platform::makeFolders(settings_.downloadpath);
    platform::closeFile(platform::openForWriting(d.path));
  }
  if (d.result.hasSha1) {
    // The whole file, resumed parts included, against the hash of the result.
    d.verifying = true;
    setStatus(key, DownloadStatus::Verifying);
    hasher_.hash(
        d.path, [this, key](std::optional<platform::Sha1Digest> digest) { verified(key, digest); });
    return;
  }
  unmarkPartial(d.path);
  setStatus(key, DownloadStatus::Complete);
}

void DownloadClient::closeFile(Download& d) {
  if (d.handle == platform::kNoFile) return;
  mark(d);
  platform::closeFile(d.handle);
  d.handle = platform::kNoFile;
}

void DownloadClient::mark(Download& d) {
  if (d.handle == platform::kNoFile || d.marked == d.done) return;
  // A marker that cannot be written is tried again at the next change.
  if (markPartial(d.path, d.result, d.done)) d.marked = d.done;
  d.markedAt = now();
}

void DownloadClient::verified(std::int64_t key, const std::optional<platform::Sha1Digest>& digest) {
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return;  // forgotten meanwhile
  Download& d = it->second;
  d.verifying = false;
  if (!digest) {
    setStatus(key, DownloadStatus::Error);
  } else {
    d.mismatched = *digest != d.result.sha1;
    if (!d.mismatched) unmarkPartial(d.path);
    setStatus(key, d.mismatched ? DownloadStatus::HashMismatch : DownloadStatus::Complete);
  }
}

void DownloadClient::startWaiting() {
  // The first waiting download whose file is free starts, while the limit
  // allows; one whose file another download is filling keeps its place.
  // A download that finds no record or socket goes to the end of the queue,
  // and the rest wait for the next tick.
  for (std::size_t at = 0; at < queue_.size();) {
    if (limit_ != 0 && static_cast<std::uint32_t>(running()) >= limit_) return;
    if (transfers_.isFull()) return;
    const std::int64_t key = queue_[at];
    if (fileBusy(key)) {
      ++at;
      continue;
    }
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
    if (observer_) observer_->downloadDequeued(key);
    if (!launch(key)) {
      enqueue(key);
      return;
    }
  }
}

std::size_t DownloadClient::extraConnections() const {
  return connections_.size() - openDownloads_;
}

bool DownloadClient::active(std::int64_t key) const {
  if (pushWaits_.contains(key)) return true;
  const auto it = downloads_.find(key);
  return it != downloads_.end() && it->second.open > 0;
}

std::vector<Socket> DownloadClient::connectionsOf(std::int64_t key) const {
  std::vector<Socket> out;
  for (const auto& [s, c] : connections_) {
    if (c.key == key) out.push_back(s);
  }
  return out;
}

bool DownloadClient::fileBusy(std::int64_t key) const {
  // By the name it is offered under and by the file its last run filled.
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return false;
  const std::string name = localPath(it->second.result);
  for (const auto& [other, d] : downloads_) {
    if (other == key || !active(other)) continue;
    const std::string otherName = localPath(d.result);
    for (const std::string* mine : {&name, &it->second.path}) {
      if (!mine->empty() && (*mine == otherName || *mine == d.path)) return true;
    }
  }
  return false;
}

bool DownloadClient::pathInUse(const std::string& path, std::int64_t key) const {
  for (const auto& [other, d] : downloads_) {
    if (other != key && d.path == path && active(other)) return true;
  }
  return false;
}

std::string DownloadClient::choosePath(std::int64_t key) const {
  const Download& d = downloads_.at(key);
  if (!d.path.empty() && !pathInUse(d.path, key)) {
    const std::optional<platform::FileId> id = platform::regularFileId(d.path);
    if (vacant(d.path) || (id && d.file && *id == *d.file) || isPartialOf(d.path, d.result)) {
      return d.path;
    }
  }
  const std::string name = localPath(d.result);
  if (name.empty()) return {};
  for (int n = 0; n <= kNumberedNames; ++n) {
    const std::string path = n == 0 ? name : numberedPath(name, n);
    if (pathInUse(path, key)) continue;
    if (vacant(path) || isPartialOf(path, d.result)) return path;
  }
  return {};
}

void DownloadClient::tick() {
  const std::uint32_t t = now();
  std::vector<Socket> silent;
  for (auto& [s, c] : connections_) {
    bool tooSlow = false;
    if (t - c.windowStart >= kDownloadRateWindowMs) {
      tooSlow = c.windowBytes < kDownloadMinWindowBytes;
      c.windowStart = t;
      c.windowBytes = 0;
    }
    if (tooSlow || t - c.lastHeard >= kDownloadSilenceMs) silent.push_back(s);
  }
  for (const Socket s : silent) {
    // (An earlier one's end may have ended its whole download.)
    if (connections_.contains(s)) endConnection(s, Outcome::Failed);
  }
  proxies_.tick();
  if (!pushWaits_.empty() || !givs_.empty()) endPushWaits();
  // Running downloads take up sources back from their pause or new ones,
  // and write down what their files hold now and then.
  std::vector<std::int64_t> live;
  for (const auto& [key, d] : downloads_) {
    if (active(key)) live.push_back(key);
  }
  for (const std::int64_t key : live) {
    const auto it = downloads_.find(key);
    if (it == downloads_.end()) continue;
    fill(key);
    if (t - it->second.markedAt >= kMarkIntervalMs) mark(it->second);
  }
  if (!queue_.empty()) startWaiting();  // the limit may have been raised
}

std::string DownloadClient::meshLines(const Download& d, const Source& source) const {
  if (!altLocs_ || !d.result.hasSha1) return {};
  std::string lines;
  const std::vector<platform::Endpoint> good =
      altLocs_->trusted(d.result.sha1, kAltLocsInAnswer, source.result.hostAddress);
  if (!good.empty()) lines += "X-Alt: " + formatAltLocs(good) + "\r\n";
  std::vector<platform::Endpoint> bad;
  for (const Source& other : d.sources) {
    if (bad.size() == kAltLocsInAnswer) break;
    if (other.failures > 0 || other.dropped) {
      bad.push_back({other.result.hostAddress, other.result.hostPort});
    }
  }
  if (!bad.empty()) lines += "X-NAlt: " + formatAltLocs(bad) + "\r\n";
  return lines;
}

void DownloadClient::readMesh(std::int64_t key, std::string_view head) {
  Download& d = downloads_.at(key);
  if (!altLocs_ || !d.result.hasSha1) return;
  const AltLocHeaders named = findAltLocHeaders(head);
  const platform::Endpoint self = self_ ? self_() : platform::Endpoint{};
  for (const platform::Endpoint& source : named.alt) {
    if (source == self) continue;
    altLocs_->addHeard(d.result.sha1, source);
    addSource(key, sourceAt(d.result, source));
  }
  for (const platform::Endpoint& gone : named.nalt) {
    altLocs_->removeFailed(d.result.sha1, gone);
    // Not asked in this run unless it is at work for us now.
    for (Source& source : d.sources) {
      if (!source.inUse && source.result.hostAddress == gone.address &&
          source.result.hostPort == gone.port) {
        source.dropped = true;
      }
    }
  }
}

void DownloadClient::closeAll() {
  for (auto& [key, d] : downloads_) {
    if (!active(key)) continue;
    closeConnections(key);
    closeFile(d);
  }
  queue_.clear();
  for (const auto& [key, wait] : pushWaits_) proxies_.cancel(key);
  pushWaits_.clear();
  for (const auto& [socket, giv] : givs_) loop_.close(socket);
  givs_.clear();
}

// --- by key ---------------------------------------------------------------------

const gnutella::SearchResult* DownloadClient::resultOf(std::int64_t key) const {
  const auto it = downloads_.find(key);
  return it == downloads_.end() ? nullptr : &it->second.result;
}

void DownloadClient::resume(std::int64_t key) {
  const auto it = downloads_.find(key);
  if (it != downloads_.end()) startDownload(it->second.result);
}

void DownloadClient::abort(std::int64_t key) {
  const auto it = downloads_.find(key);
  if (it == downloads_.end() || !active(key)) return;
  it->second.aborted = true;
  listChanged();
  halt(key, DownloadStatus::Error);
}

void DownloadClient::forget(std::int64_t key) {
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return;
  if (active(key) || std::find(queue_.begin(), queue_.end(), key) != queue_.end()) {
    it->second.launched = false;
    return;
  }
  downloads_.erase(it);
  listChanged();
}

void DownloadClient::removeFromQueue(std::int64_t key) {
  const auto it = std::find(queue_.begin(), queue_.end(), key);
  if (it == queue_.end()) return;
  queue_.erase(it);
  if (observer_) observer_->downloadDequeued(key);
  // One that has not run since it was asked for (or forgotten) is shown
  // nowhere now: nothing is left to resume it from.
  const auto d = downloads_.find(key);
  if (d != downloads_.end()) {
    d->second.aborted = true;
    if (!d->second.launched) downloads_.erase(d);
  }
  listChanged();
}

Socket DownloadClient::downloadSocketOf(std::int64_t key) const {
  for (const auto& [s, c] : connections_) {
    if (c.key == key && key != 0) return s;
  }
  return kInvalidSocket;
}

int DownloadClient::running() const {
  int n = 0;
  for (const auto& [key, d] : downloads_) n += active(key) ? 1 : 0;
  return n;
}

void DownloadClient::refresh(std::int64_t key) {
  Download& d = downloads_.at(key);
  DownloadState state;
  bool body = false;
  bool requested = false;
  bool connected = false;
  for (const auto& [s, c] : connections_) {
    if (c.key != key) continue;
    connected = true;
    requested = requested || c.requested;
    body = body || c.body;
  }
  if (body) {
    const std::uint32_t size = d.result.fileSize;
    state.status = DownloadStatus::Receiving;
    state.percent = size ? static_cast<double>(d.done.total()) * 100.0 / size : 100.0;
    const std::uint32_t elapsed = now() - d.runStart;
    state.rate = elapsed ? static_cast<double>(d.runBytes) / elapsed : 0.0;
  } else if (requested) {
    state.status = DownloadStatus::Requesting;
  } else if (connected) {
    state.status = DownloadStatus::Connecting;
  } else if (pushWaits_.contains(key)) {
    state.status = DownloadStatus::WaitingForPush;
  } else {
    return;  // the run's end is set where it ends
  }
  state.sourcesInUse = static_cast<std::uint32_t>(
      std::count_if(d.sources.begin(), d.sources.end(), [](const Source& s) { return s.inUse; }));
  state.sourcesKnown = static_cast<std::uint32_t>(d.sources.size());
  const DownloadState& was = d.state;
  // The rate alone changes at every read: it is shown with the next percent.
  if (state.status == was.status && state.percent == was.percent &&
      state.sourcesInUse == was.sourcesInUse && state.sourcesKnown == was.sourcesKnown) {
    return;
  }
  setState(key, state);
}

void DownloadClient::setStatus(std::int64_t key, DownloadStatus status) {
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return;
  DownloadState state{status};
  state.sourcesKnown = static_cast<std::uint32_t>(it->second.sources.size());
  setState(key, state);
}

void DownloadClient::setState(std::int64_t key, DownloadState state) {
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return;
  const bool wasFinished = finished(it->second.state.status);
  it->second.state = state;
  if (observer_) observer_->downloadChanged(key, state);
  if (finished(state.status) != wasFinished) listChanged();
}

// --- the list kept for the next start ------------------------------------------

std::vector<SavedDownload> DownloadClient::unfinished() const {
  std::vector<SavedDownload> out;
  for (const auto& [key, d] : downloads_) {
    if (d.aborted || finished(d.state.status)) continue;
    SavedDownload& saved = out.emplace_back(SavedDownload{d.result, {}});
    for (const Source& source : d.sources) {
      const platform::Endpoint at{source.result.hostAddress, source.result.hostPort};
      if (at != platform::Endpoint{d.result.hostAddress, d.result.hostPort}) {
        saved.spares.push_back(at);
      }
    }
  }
  return out;
}

void DownloadClient::listChanged() {
  if (listPath_.empty() || restoring_) return;
  std::string text = formatDownloadList(unfinished());
  if (text == savedList_) return;
  // Left as it was when it cannot be written: the next change tries again,
  // and the shutdown's save reports it.
  if (platform::writeFileAtomically(listPath_, text)) savedList_ = std::move(text);
}

bool DownloadClient::saveList() {
  if (listPath_.empty()) return true;
  std::string text = formatDownloadList(unfinished());
  if (!platform::writeFileAtomically(listPath_, text)) return false;
  savedList_ = std::move(text);
  return true;
}

void DownloadClient::restoreList() {
  if (listPath_.empty()) return;
  const std::vector<SavedDownload> saved = loadDownloadList(listPath_);
  restoring_ = true;
  for (const SavedDownload& download : saved) {
    startDownload(download.result);
    const std::int64_t key = keyOf(download.result);
    for (const platform::Endpoint& spare : download.spares) {
      addSource(key, sourceAt(download.result, spare));
    }
  }
  restoring_ = false;
  savedList_ = formatDownloadList(saved);
  listChanged();
}

std::string DownloadClient::localPath(const gnutella::SearchResult& result) const {
  const std::optional<std::string> name = localFileName(result.fileName);
  if (!name) return {};
  std::string path = settings_.downloadpath;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + *name;
}

}  // namespace qv::http
