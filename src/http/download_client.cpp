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
    const std::string name = path + ".mismatch" + (n == 1 ? "" : "." + std::to_string(n));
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

// --- starting -------------------------------------------------------------------

std::int64_t DownloadClient::keyOf(const gnutella::SearchResult& result) const {
  for (const auto& [key, d] : downloads_) {
    if (sameResult(d.result, result)) return key;
  }
  // The same content from another servent is the same download while that
  // one is still to be finished.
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
  const auto same = [&](const gnutella::SearchResult& known) {
    return known.hostAddress == result.hostAddress && known.hostPort == result.hostPort;
  };
  if (same(d.result) || std::any_of(d.spare.begin(), d.spare.end(), same) ||
      std::any_of(d.failed.begin(), d.failed.end(), same)) {
    return false;
  }
  if (d.spare.size() + d.failed.size() >= kSpareSources) return false;
  d.spare.push_back(result);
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

bool DownloadClient::nextSource(std::int64_t key) {
  Download& d = downloads_.at(key);
  if (d.aborted) return false;
  if (altLocs_ && d.result.hasSha1) {
    altLocs_->removeFailed(d.result.sha1, {d.result.hostAddress, d.result.hostPort});
  }
  if (d.spare.empty()) {
    // Every source failed: the next start tries them all again.
    for (gnutella::SearchResult& failed : d.failed) d.spare.push_back(std::move(failed));
    d.failed.clear();
    listChanged();
    return false;
  }
  d.failed.push_back(std::move(d.result));
  d.result = std::move(d.spare.front());
  d.spare.pop_front();
  d.classicOnly = false;
  listChanged();
  if (!launch(key)) enqueue(key);
  return true;
}

DownloadClient::Download* DownloadClient::downloadOf(const TransferRecord& r) {
  if (r.kind != TransferKind::Download || r.socket == kInvalidSocket) return nullptr;
  const auto it = downloads_.find(r.download);
  return it == downloads_.end() ? nullptr : &it->second;
}

void DownloadClient::startDownload(const gnutella::SearchResult& result) {
  std::int64_t key = keyOf(result);
  if (key == 0) {
    key = nextKey_++;
    downloads_[key].result = result;
  } else {
    addSource(key, result);
  }
  if (downloadSocketOf(key) != kInvalidSocket || pushWaits_.contains(key)) return;  // running
  if (std::find(queue_.begin(), queue_.end(), key) != queue_.end()) return;
  Download& d = downloads_[key];
  if (d.verifying) return;  // whole already
  d.classicOnly = false;    // a new start asks by urn again
  d.aborted = false;
  if ((limit_ != 0 && static_cast<std::uint32_t>(running()) >= limit_) || fileBusy(key) ||
      !launch(key)) {
    enqueue(key);
  }
  listChanged();
}

void DownloadClient::enqueue(std::int64_t key) {
  queue_.push_back(key);
  if (observer_) observer_->downloadQueued(key, downloads_.at(key).result);
}

bool DownloadClient::launch(std::int64_t key) {
  if (transfers_.isFull()) return false;
  Download& d = downloads_.at(key);
  d.pushed = false;
  // A source that cannot take connections is asked to connect to us; when
  // no push can be sent it is tried directly all the same.
  if (needsPush(d.result) && waitForPush(key, true)) return true;
  const Socket s = loop_.tcpSocket();
  if (s == kInvalidSocket) return false;
  const platform::Endpoint peer{d.result.hostAddress, d.result.hostPort};
  if (!attach(key, s, peer)) return false;
  loop_.connect(s, peer);
  d.state = DownloadState{DownloadStatus::Connecting};
  if (observer_) observer_->downloadLaunched(key, d.result, d.state);
  return true;
}

bool DownloadClient::attach(std::int64_t key, Socket s, const platform::Endpoint& peer) {
  transfers_.addTransfer(s, TransferKind::Download, peer);
  const int i = transfers_.find(s);
  if (i == 0) {
    loop_.close(s);
    return false;
  }
  loop_.select(s, kDownloadMask, this);
  TransferRecord& r = transfers_.record(i);
  r.active = false;
  r.download = key;
  r.file = platform::kNoFile;
  r.windowBytes = 0;
  r.baseOffset = 0;
  r.lastPercent = -1.0;
  r.startTick = 0;
  beginRun(downloads_.at(key));
  return true;
}

void DownloadClient::beginRun(Download& d) {
  d.head.clear();
  d.body = false;
  d.skip = 0;
  d.lastHeard = now();
  d.windowStart = d.lastHeard;
  d.windowBytes = 0;
  d.chunked = false;
  d.launched = true;
}

// --- by push --------------------------------------------------------------------

bool DownloadClient::needsPush(const gnutella::SearchResult& result) const {
  if (result.trailer && result.trailer->push.value_or(false)) return true;
  const std::uint32_t local = localAddress_ ? localAddress_() : 0;
  return node::isPrivate(result.hostAddress) && node::isOutside(result.hostAddress, local);
}

bool DownloadClient::waitForPush(std::int64_t key, bool fresh) {
  Download& d = downloads_.at(key);
  if (!requestPush_) return false;
  // Proxies a hit names are dialled only where a servent can be.
  std::vector<platform::Endpoint> proxies = d.result.pushProxies;
  std::erase_if(proxies, [](const platform::Endpoint& proxy) {
    return proxy.port == 0 || net::isSpecialPurpose(proxy.address);
  });
  const bool viaProxies =
      !proxies.empty() && self_ &&
      proxies_.ask(key, proxies, d.result.servent, d.result.fileIndex, self_(),
                   [this, key](bool forwarded) { proxiesAnswered(key, forwarded); });
  if (!viaProxies && !sendPush(d.result)) return false;
  d.pushed = true;
  pushWaits_[key] = now();
  beginRun(d);
  if (!fresh) {  // the run goes on, by push now
    setStatus(key, DownloadStatus::WaitingForPush);
    return true;
  }
  d.state = DownloadState{DownloadStatus::WaitingForPush};
  if (observer_) observer_->downloadLaunched(key, d.result, d.state);
  return true;
}

bool DownloadClient::sendPush(const gnutella::SearchResult& result) const {
  return requestPush_ && result.link != kInvalidSocket && requestPush_(result);
}

void DownloadClient::proxiesAnswered(std::int64_t key, bool forwarded) {
  if (!pushWaits_.contains(key)) return;
  if (forwarded || sendPush(downloads_.at(key).result)) {
    pushWaits_[key] = now();
    return;
  }
  pushWaits_.erase(key);
  if (!nextSource(key)) setStatus(key, DownloadStatus::Error);
  startWaiting();
}

bool DownloadClient::stopPushWait(std::int64_t key) {
  proxies_.cancel(key);
  return pushWaits_.erase(key) != 0;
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
    for (const auto& [waiting, since] : pushWaits_) {
      const gnutella::SearchResult& result = downloads_.at(waiting).result;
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
  if (!attach(key, socket, giv.peer)) return;  // closed there: it ends as the wait expires
  stopPushWait(key);
  sendDownloadRequest(socket);
}

void DownloadClient::endPushWaits() {
  const std::uint32_t t = now();
  std::vector<std::int64_t> expired;
  for (auto it = pushWaits_.begin(); it != pushWaits_.end();) {
    if (t - it->second < kPushWaitMs) {
      ++it;
      continue;
    }
    proxies_.cancel(it->first);
    expired.push_back(it->first);
    it = pushWaits_.erase(it);
  }
  // Each goes on from its next source (which may wait for a push again).
  for (const std::int64_t key : expired) {
    if (!nextSource(key)) setStatus(key, DownloadStatus::Error);
  }
  for (auto it = givs_.begin(); it != givs_.end();) {
    if (t - it->second.since < kGivReadMs) {
      ++it;
      continue;
    }
    loop_.close(it->first);
    it = givs_.erase(it);
  }
}

std::pair<TransferRecord*, DownloadClient::Download*> DownloadClient::downloadFor(Socket socket) {
  const int i = transfers_.find(socket);
  if (i == 0) return {nullptr, nullptr};
  TransferRecord& r = transfers_.record(i);
  Download* d = downloadOf(r);
  return {d == nullptr ? nullptr : &r, d};
}

void DownloadClient::sendDownloadRequest(Socket socket) {
  const auto [record, d] = downloadFor(socket);
  if (d == nullptr) return;
  TransferRecord& r = *record;
  const gnutella::SearchResult& result = d->result;
  setStatus(r.download, DownloadStatus::Requesting);
  const std::string path = choosePath(r.download);
  if (path.empty()) {  // a name that cannot be saved, or no free one
    endDownload(socket);
    return;
  }
  if (path != d->path) {  // another file than the last run's
    d->path = path;
    d->file.reset();
    d->mismatched = false;
  }
  // A file whose hash did not match is no start for another try: it is kept
  // under a name of its own and the download starts again from byte 0.
  if (d->mismatched) {
    if (!moveAside(path)) {
      endDownload(socket);
      return;
    }
    d->mismatched = false;
  }
  // The bytes already here are not asked for again.
  const std::uint64_t have = platform::regularFileSize(path);
  r.baseOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(have, UINT32_MAX));
  d->byUrn = result.hasSha1 && !d->classicOnly;
  const std::string request =
      withHeaderLines(d->byUrn ? downloadRequestByUrn(result.sha1, r.baseOffset)
                               : downloadRequest(result.fileIndex, result.fileName, r.baseOffset),
                      meshLines(*d));
  if (loop_.send(socket, request.data(), request.size()) != static_cast<int>(request.size())) {
    // A fresh connection that does not take a request this small is broken.
    endDownload(socket);
    return;
  }
  node::count(counters_.downloadsStarted);
  r.active = true;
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
  switch (event) {
    case platform::kEventConnect:
      if (error != 0) {
        // A source we could not reach may still reach us: asked by push.
        const auto [record, d] = downloadFor(socket);
        if (d != nullptr && !d->pushed && waitForPush(record->download, false)) {
          loop_.close(socket);
          releaseRecord(socket, *record);
          return;
        }
        endDownload(socket);
      } else {
        sendDownloadRequest(socket);
      }
      return;
    case platform::kEventRead: {
      const int n = loop_.recv(socket, scratch_.get(), net::kReceiveBufferSize);
      if (n > 0) receiveDownloadData(socket, scratch_.get(), static_cast<std::size_t>(n));
      return;
    }
    case platform::kEventClose: {
      loop_.close(socket);
      const Download* d = downloadFor(socket).second;
      if (d == nullptr) return;
      // An answer that ended inside its head is judged on the status line that came.
      const int code = d->body ? 0 : readResponseHead(d->head).statusCode;
      if (d->byUrn && refusesUrn(code)) {
        retryByName(socket);
        return;
      }
      finishDownload(socket, code == 404 ? DownloadStatus::NotFound : DownloadStatus::Error);
      return;
    }
    default:
      return;
  }
}

void DownloadClient::receiveDownloadData(Socket socket, const std::uint8_t* bytes, std::size_t n) {
  const auto [record, d] = downloadFor(socket);
  if (d == nullptr) return;
  TransferRecord& r = *record;
  d->lastHeard = now();
  d->windowBytes += n;
  if (d->body) {
    storeBody(socket, r, *d, bytes, n);
    return;
  }
  d->head.append(reinterpret_cast<const char*>(bytes), n);
  readHead(socket, r, *d);
}

bool DownloadClient::readHead(Socket socket, TransferRecord& r, Download& d) {
  const ResponseHead head = readResponseHead(d.head);
  if (!head.complete) {
    if (d.head.size() <= kResponseHeadLimit) return true;  // the rest of the head to come
    endDownload(socket);
    return false;
  }
  readMesh(r.download, std::string_view(d.head).substr(0, head.length));
  if (!head.success) {
    if (d.byUrn && refusesUrn(head.statusCode)) {
      loop_.close(socket);
      retryByName(socket);
      return false;
    }
    endDownload(socket, head.statusCode == 404 ? DownloadStatus::NotFound : DownloadStatus::Error);
    return false;
  }
  // The body must continue the local file: a whole file sent again skips
  // what is here already; one the head does not place at either point (or
  // that is not this file's size) is not written. Asked by urn, such an
  // answer (a web page, another file) says nothing of the request by index
  // and name, which is made instead.
  const std::optional<std::uint64_t> skip = bodySkip(head, r.baseOffset, d.result.fileSize);
  if (!skip) {
    loop_.close(socket);
    if (d.byUrn) {
      retryByName(socket);
    } else {
      finishDownload(socket);
    }
    return false;
  }
  d.skip = *skip;
  platform::makeFolders(settings_.downloadpath);
  r.file = platform::openForAppending(d.path);
  if (r.file == platform::kNoFile) {
    endDownload(socket);
    return false;
  }
  // From its first byte on the file is marked as this download's start.
  d.file = platform::fileIdOf(r.file);
  markPartial(d.path, d.result);
  // A source that sends this file is one the mesh may name to others.
  if (altLocs_ && d.result.hasSha1) {
    altLocs_->addTrusted(d.result.sha1, {d.result.hostAddress, d.result.hostPort});
  }
  r.startTick = now();
  d.body = true;
  d.chunked = head.coding == ResponseHead::Coding::Chunked;
  d.decoder = ChunkedDecoder();
  const std::string rest = d.head.substr(head.length);
  std::string().swap(d.head);
  return storeBody(socket, r, d, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
}

bool DownloadClient::storeBody(Socket socket, TransferRecord& r, Download& d,
                               const std::uint8_t* bytes, std::size_t n) {
  if (!d.chunked) return storeData(socket, r, d, bytes, n);
  decoded_.clear();
  const ChunkedDecoder::State state = d.decoder.feed(bytes, n, decoded_);
  if (!storeData(socket, r, d, reinterpret_cast<const std::uint8_t*>(decoded_.data()),
                 decoded_.size())) {
    return false;
  }
  if (state == ChunkedDecoder::State::Body) return true;
  // The last chunk came short of the file's end, or the framing broke.
  endDownload(socket);
  return false;
}

bool DownloadClient::storeData(Socket socket, TransferRecord& r, Download& d,
                               const std::uint8_t* bytes, std::size_t n) {
  if (d.skip > 0) {
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(d.skip, n));
    d.skip -= skipped;
    bytes += skipped;
    n -= skipped;
  }
  const std::uint32_t size = d.result.fileSize;
  const std::uint64_t have = std::uint64_t{r.baseOffset} + r.windowBytes;
  // Never past the result's size.
  const std::size_t take =
      have >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, size - have));
  if (take > 0) {
    if (!platform::writeAll(r.file, bytes, take)) {
      endDownload(socket);
      return false;
    }
    r.windowBytes += static_cast<std::uint32_t>(take);
  }
  const std::uint64_t position = std::uint64_t{r.baseOffset} + r.windowBytes;
  const double percent = size ? static_cast<double>(position) * 100.0 / size : 100.0;
  const std::uint32_t elapsed = now() - r.startTick;
  const double rate = elapsed ? static_cast<double>(r.windowBytes) / elapsed : 0.0;
  if (percent != r.lastPercent) {
    r.lastPercent = percent;
    setState(r.download, {DownloadStatus::Receiving, percent, rate});
  }
  if (position >= size && size > 0) {  // whole: nothing more is wanted
    endDownload(socket);
    return false;
  }
  return true;
}

// --- ending ---------------------------------------------------------------------

void DownloadClient::endDownload(Socket socket, DownloadStatus failure) {
  loop_.close(socket);
  finishDownload(socket, failure);
}

void DownloadClient::finishDownload(Socket socket, DownloadStatus failure) {
  const auto [record, d] = downloadFor(socket);
  if (d == nullptr) return;
  TransferRecord& r = *record;
  const std::int64_t key = r.download;
  const bool complete = std::uint64_t{r.baseOffset} + r.windowBytes == d->result.fileSize;
  const bool notFound = failure == DownloadStatus::NotFound;
  // The file is closed before it is hashed: every byte written is in it.
  releaseRecord(socket, r);
  if (complete && !notFound && d->result.hasSha1) {
    // The whole file, resumed parts included, against the hash of the result.
    d->verifying = true;
    setStatus(key, DownloadStatus::Verifying);
    hasher_.hash(d->path, [this, key](std::optional<platform::Sha1Digest> digest) {
      verified(key, digest);
    });
  } else if (complete && !notFound) {
    unmarkPartial(d->path);
    setStatus(key, DownloadStatus::Complete);
  } else if (!nextSource(key)) {
    setStatus(key, failure);
  }
  startWaiting();
}

void DownloadClient::releaseRecord(Socket socket, TransferRecord& r) {
  platform::closeFile(r.file);
  r.file = platform::kNoFile;
  r.kind = TransferKind::None;
  r.active = false;
  r.download = 0;
  r.lastPercent = 0.0;
  r.windowBytes = 0;
  r.startTick = 0;
  transfers_.releaseTransfer(socket);
}

void DownloadClient::retryByName(Socket socket) {
  const auto [record, d] = downloadFor(socket);
  if (d == nullptr) return;
  TransferRecord& r = *record;
  const std::int64_t key = r.download;
  d->classicOnly = true;
  releaseRecord(socket, r);
  if (!launch(key)) enqueue(key);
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

bool DownloadClient::fileBusy(std::int64_t key) const {
  // By the name it is offered under and by the file its last run filled.
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return false;
  const std::string name = localPath(it->second.result);
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    const TransferRecord& r = transfers_.record(i);
    if (r.kind != TransferKind::Download || r.socket == kInvalidSocket || r.download == key) {
      continue;
    }
    const auto other = downloads_.find(r.download);
    if (other == downloads_.end()) continue;
    const std::string otherName = localPath(other->second.result);
    const std::string& otherPath = other->second.path;
    for (const std::string* mine : {&name, &it->second.path}) {
      if (!mine->empty() && (*mine == otherName || *mine == otherPath)) return true;
    }
  }
  return false;
}

bool DownloadClient::pathInUse(const std::string& path, std::int64_t key) const {
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    const TransferRecord& r = transfers_.record(i);
    if (r.kind != TransferKind::Download || r.socket == kInvalidSocket || r.download == key) {
      continue;
    }
    const auto other = downloads_.find(r.download);
    if (other != downloads_.end() && other->second.path == path) return true;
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
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    const TransferRecord& r = transfers_.record(i);
    Download* d = downloadOf(r);
    if (d == nullptr) continue;
    bool tooSlow = false;
    if (t - d->windowStart >= kDownloadRateWindowMs) {
      tooSlow = d->windowBytes < kDownloadMinWindowBytes;
      d->windowStart = t;
      d->windowBytes = 0;
    }
    if (!tooSlow && t - d->lastHeard < kDownloadSilenceMs) continue;
    const Socket s = r.socket;
    endDownload(s);
  }
  proxies_.tick();
  if (!pushWaits_.empty() || !givs_.empty()) {
    const std::size_t waits = pushWaits_.size();
    endPushWaits();
    if (pushWaits_.size() != waits) startWaiting();
  }
  if (!queue_.empty()) startWaiting();  // the limit may have been raised
}

std::string DownloadClient::meshLines(const Download& d) const {
  if (!altLocs_ || !d.result.hasSha1) return {};
  std::string lines;
  const std::vector<platform::Endpoint> good =
      altLocs_->trusted(d.result.sha1, kAltLocsInAnswer, d.result.hostAddress);
  if (!good.empty()) lines += "X-Alt: " + formatAltLocs(good) + "\r\n";
  std::vector<platform::Endpoint> bad;
  for (const gnutella::SearchResult& failed : d.failed) {
    if (bad.size() == kAltLocsInAnswer) break;
    bad.push_back({failed.hostAddress, failed.hostPort});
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
  for (const platform::Endpoint& source : named.nalt) {
    altLocs_->removeFailed(d.result.sha1, source);
    std::erase_if(d.spare, [&](const gnutella::SearchResult& spare) {
      return spare.hostAddress == source.address && spare.hostPort == source.port;
    });
  }
}

void DownloadClient::closeAll() {
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    TransferRecord& r = transfers_.record(i);
    if (downloadOf(r) == nullptr) continue;
    loop_.close(r.socket);
    platform::closeFile(r.file);
    r = TransferRecord{};
  }
  queue_.clear();
  for (const auto& [key, since] : pushWaits_) proxies_.cancel(key);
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
  if (it == downloads_.end()) return;
  const Socket s = downloadSocketOf(key);
  const bool waiting = pushWaits_.contains(key);
  if (s == kInvalidSocket && !waiting) return;
  it->second.aborted = true;
  listChanged();
  if (waiting) {
    stopPushWait(key);
    setStatus(key, DownloadStatus::Error);
    startWaiting();
    return;
  }
  endDownload(s);
}

void DownloadClient::forget(std::int64_t key) {
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return;
  if (downloadSocketOf(key) != kInvalidSocket || pushWaits_.contains(key) ||
      std::find(queue_.begin(), queue_.end(), key) != queue_.end()) {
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
  if (key == 0) return kInvalidSocket;
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    const TransferRecord& r = transfers_.record(i);
    if (r.kind == TransferKind::Download && r.download == key && r.socket != kInvalidSocket) {
      return r.socket;
    }
  }
  return kInvalidSocket;
}

int DownloadClient::running() const {
  int n = static_cast<int>(pushWaits_.size());
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    const TransferRecord& r = transfers_.record(i);
    if (r.kind == TransferKind::Download && r.socket != kInvalidSocket) ++n;
  }
  return n;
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
    const auto keep = [&](const gnutella::SearchResult& source) {
      saved.spares.push_back({source.hostAddress, source.hostPort});
    };
    std::for_each(d.spare.begin(), d.spare.end(), keep);
    std::for_each(d.failed.begin(), d.failed.end(), keep);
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
