#include "http/upload_server.h"

#include <algorithm>
#include <array>
#include <limits>

#include "http/request.h"
#include "library/urn.h"

namespace qv::http {

using platform::kInvalidSocket;
using platform::Socket;

namespace {

// Status page pieces generated per run before the run yields to other events.
constexpr int kPiecesPerRun = 8;

}  // namespace

UploadServer::UploadServer(platform::EventLoop& loop, const node::Settings& settings,
                           const node::Identity& identity, const library::Library& library,
                           node::TrafficCounters& counters, TransferTable& transfers,
                           AltLocStore& altLocs, std::function<std::uint32_t()> clock)
    : loop_(loop),
      settings_(settings),
      identity_(identity),
      library_(library),
      counters_(counters),
      transfers_(transfers),
      altLocs_(altLocs),
      clock_(std::move(clock)) {}

UploadServer::~UploadServer() {
  closeAll();
  loop_.detach(this);
}

float UploadServer::uploadLimit() const {
  return settings_.throttle ? static_cast<float>(settings_.conspeed) * 0.125f : kUnthrottledLimit;
}

void UploadServer::onSocketEvent(Socket socket, int event, int) {
  switch (event) {
    case platform::kEventRead: {
      if (requests_.count(socket)) {
        collectRequest(socket);
        return;
      }
      // The requester has nothing more to say: what it sends is dropped.
      std::array<std::uint8_t, 16384> ignored;
      loop_.recv(socket, ignored.data(), ignored.size());
      return;
    }
    case platform::kEventWrite:
      if (statusPages_.count(socket)) {
        continueStatusPage(socket);
      } else if (const int i = transfers_.find(socket); i != 0) {
        pumpUpload(i);
      }
      return;
    case platform::kEventClose:
      closeUpload(socket);
      return;
    default:
      return;
  }
}

// --- requests -------------------------------------------------------------------

void UploadServer::adoptHttpRequest(Socket socket, const platform::Endpoint& peer, char* request) {
  // No record for this requester: it is told at once to come back later,
  // whatever it asked for (its request may not even have ended).
  if (transfers_.isFull() ||
      transfers_.countFrom(TransferKind::Upload, peer.address) >= kUploadsPerAddress) {
    const std::string busy = serviceUnavailable();
    loop_.send(socket, busy.data(), busy.size());  // best effort, as for every answer
    loop_.close(socket);
    return;
  }
  transfers_.addTransfer(socket, TransferKind::Upload, peer);
  if (requestComplete(request)) {
    handleHttpRequest(socket, request);
    return;
  }
  requests_[socket] = PendingRequest{request, now()};
  loop_.select(socket, kRequestMask, this);
}

void UploadServer::collectRequest(Socket socket) {
  PendingRequest& pending = requests_.at(socket);
  std::array<char, 4096> bytes;
  const int n = loop_.recv(socket, bytes.data(), bytes.size());
  if (n <= 0) return;  // nothing there; an end or error comes as the close event
  pending.text.append(bytes.data(), static_cast<std::size_t>(n));
  if (!requestComplete(pending.text) && pending.text.size() < kRequestTextLimit) return;
  std::string text = std::move(pending.text);
  requests_.erase(socket);
  handleHttpRequest(socket, text.data());
}

void UploadServer::endExpiredRequests() {
  const std::uint32_t t = now();
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (t - it->second.since < kRequestDeadlineMs) {
      ++it;
      continue;
    }
    const Socket socket = it->first;
    it = requests_.erase(it);
    loop_.close(socket);
    transfers_.releaseTransfer(socket);
  }
}

void UploadServer::handleHttpRequest(Socket socket, char* request) {
  const HttpRequest parsed = parseRequest(request);
  if (parsed.otherMethod) {
    answerAndClose(socket, methodNotAllowed());
    return;
  }
  // A HEAD asks for nothing to be done: it gets what it always got.
  if (!parsed.head && pushProxy_ != nullptr && pushProxyActive_ && pushProxyActive_()) {
    const PushProxyAsk ask = parsePushProxyAsk(parsed.resource);
    if (ask.kind != PushProxyAsk::Kind::None) {
      answerPushProxy(socket, ask, request);
      return;
    }
  }
  if (!parsed.forFile && !parsed.forUrn) {
    if (parsed.head) {
      answerAndClose(socket, statusPageHead());
      return;
    }
    sendStatusPage(socket, parsed.resource);
    return;
  }
  loop_.select(socket, kUploadMask, this);
  if (startUpload(socket, parsed, request)) return;
  const std::string page = notFoundPage();
  answerAndClose(socket, parsed.head ? headOf(page) : page);
}

void UploadServer::answerPushProxy(Socket socket, const PushProxyAsk& ask, std::string_view head) {
  if (ask.kind != PushProxyAsk::Kind::Asked) {
    answerAndClose(socket, pushProxyAnswer(400));
    return;
  }
  const int i = transfers_.find(socket);
  const std::uint32_t peer = i != 0 ? transfers_.record(i).peer.address : 0;
  const bool sent = pushProxy_->forward(ask, pushRequester(head, peer));
  answerAndClose(socket, pushProxyAnswer(sent ? 202 : 404));
}

void UploadServer::answerAndClose(Socket socket, std::string_view answer) {
  // Best effort: the socket is closed whatever the send took.
  loop_.send(socket, answer.data(), answer.size());
  loop_.close(socket);
  transfers_.releaseTransfer(socket);
}

bool UploadServer::startUpload(Socket socket, const HttpRequest& request, std::string_view text) {
  if (request.forUrn ? !request.urn : !request.indexText || !request.name) return false;
  const int i = transfers_.find(socket);
  if (i == 0) return false;
  TransferRecord& r = transfers_.record(i);
  std::uint32_t size = 0;
  std::string name;
  std::optional<platform::Sha1Digest> sha1;
  if (request.forUrn) {
    r.file = openSharedFileByHash(*request.urn, name, &size);
    sha1 = request.urn;
  } else {
    name = *request.name;
    r.file = openSharedFile(leadingIndex(*request.indexText), name, &size, &sha1);
  }
  r.fileSize = size;
  if (r.file == platform::kNoFile) return false;

  FileAnswer answer = fileAnswer(request.range, size, isBrowser(request.userAgent));
  if (sha1) {
    learnAltLocs(*sha1, text);
    // A range past the end is refused with its head alone.
    const bool satisfiable = !request.range || request.range->first < size;
    if (satisfiable) answer.head = withHeaderLines(answer.head, meshLines(*sha1, r.peer.address));
  }
  r.kind = TransferKind::Upload;
  r.startTick = now();
  r.windowBytes = 0;
  r.baseOffset = answer.first;
  r.spanFirst = answer.first;
  // A HEAD is answered with the head alone: nothing is left to send, and the
  // pump ends the upload at its first run.
  r.spanEnd = request.head ? std::min(answer.first, answer.end) : answer.end;
  r.lastLimit = 0.0f;
  r.blocked = false;
  r.lastPercent = 101.0;
  r.paceSince = r.startTick;
  const UploadState& upload = uploads_[socket] = UploadState{name, r.peer.address};
  if (observer_) observer_->uploadStarted(socket, upload);
  node::count(counters_.uploadsStarted);
  // A fresh connection that does not take a head this small is broken: the
  // upload ends at once rather than send its body after half a head.
  if (loop_.send(socket, answer.head.data(), answer.head.size()) !=
      static_cast<int>(answer.head.size())) {
    kill(socket);
  }
  return true;
}

platform::FileHandle UploadServer::openSharedFile(std::uint32_t index, std::string& name,
                                                  std::uint32_t* size,
                                                  std::optional<platform::Sha1Digest>* sha1) {
  decodeUrl(name);
  // One table for the whole lookup, whatever a rescan publishes meanwhile.
  const library::FileTablePtr table = library_.fileTable();
  const library::SharedFile* file = table->entry(index);
  if (!file || file->fileName.empty() || file->fileName != name) return platform::kNoFile;
  if (file->hasSha1) *sha1 = file->sha1;
  return openFile(*file, size);
}

void UploadServer::learnAltLocs(const platform::Sha1Digest& urn, std::string_view text) {
  const AltLocHeaders named = findAltLocHeaders(text);
  // This servent is never a source of its own files, as others see it or here.
  const platform::Endpoint advertised{identity_.advertisedAddress(), identity_.advertisedPort()};
  const platform::Endpoint local{identity_.localAddress(), identity_.listeningPort()};
  for (const platform::Endpoint& source : named.alt) {
    if (source != advertised && source != local) altLocs_.addHeard(urn, source);
  }
  // After the good ones: a source named both ways is taken as failed.
  for (const platform::Endpoint& source : named.nalt) altLocs_.removeFailed(urn, source);
}

std::string UploadServer::meshLines(const platform::Sha1Digest& urn,
                                    std::uint32_t requester) const {
  std::string lines = "X-Gnutella-Content-URN: " + library::sha1Urn(urn) + "\r\n";
  const std::vector<platform::Endpoint> sources =
      altLocs_.trusted(urn, kAltLocsInAnswer, requester);
  if (!sources.empty()) lines += "X-Alt: " + formatAltLocs(sources) + "\r\n";
  return lines;
}

platform::FileHandle UploadServer::openSharedFileByHash(const platform::Sha1Digest& sha1,
                                                        std::string& name, std::uint32_t* size) {
  const library::FileTablePtr table = library_.fileTable();
  // Several files may share one content: the first that opens serves it.
  for (std::uint32_t index : table->findBySha1(sha1)) {
    const library::SharedFile* file = table->entry(index);
    if (!file || file->fileName.empty()) continue;
    const platform::FileHandle handle = openFile(*file, size);
    if (handle == platform::kNoFile) continue;
    name = file->fileName;
    return handle;
  }
  return platform::kNoFile;
}

platform::FileHandle UploadServer::openFile(const library::SharedFile& file, std::uint32_t* size) {
  const std::string path = sharedFilePath(file);
  std::uint64_t length = 0;
  const platform::FileHandle handle = platform::openForReading(path, &length);
  if (handle == platform::kNoFile) return platform::kNoFile;
  // Sizes travel as 32-bit numbers in heads and hits: a larger file cannot be
  // described truthfully, so it is not served.
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    platform::closeFile(handle);
    return platform::kNoFile;
  }
  *size = static_cast<std::uint32_t>(length);
  return handle;
}

// --- the pump -------------------------------------------------------------------

void UploadServer::pumpUpload(int i) {
  TransferRecord& r = transfers_.record(i);
  if (r.kind != TransferKind::Upload || r.file == platform::kNoFile) return;
  const Socket socket = r.socket;

  const float limit = uploadLimit();
  const std::uint32_t tick = now();
  if (limit != r.lastLimit) {
    // A new limit starts a new measuring window at the current position.
    r.baseOffset += r.windowBytes;
    r.windowBytes = 0;
    r.startTick = tick;
    r.lastLimit = limit;
  }
  const std::uint64_t position = std::uint64_t{r.baseOffset} + r.windowBytes;
  const std::uint32_t spanLength = r.spanEnd > r.spanFirst ? r.spanEnd - r.spanFirst : 0;
  const double percent =
      spanLength ? static_cast<double>(position - r.spanFirst) * 100.0 / spanLength : 0.0;
  const std::uint32_t elapsed = tick - r.startTick;
  const double rate = elapsed ? static_cast<double>(r.windowBytes) / elapsed : 0.0;
  // The window may have sent what the limit allows for its elapsed time: one
  // chunk goes at its start, the next once the clock has caught up with the
  // bytes sent. A window that had no time yet allows nothing more, so a
  // burst within one millisecond is never paid for by a long wait later.
  const auto allowed = [&] { return r.windowBytes <= static_cast<double>(limit) * elapsed; };
  // The end needs no allowance: an upload that has sent every byte ends now.
  if (position < r.spanEnd && !allowed()) {
    waitForThrottle(i);
    return;
  }

  // Never past the end the head announced, even if the file has grown.
  long sent = 0;
  if (position < r.spanEnd) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunk, r.spanEnd - position));
    sent = loop_.sendFile(socket, r.file, position, want);
  }
  if (sent == 0 || sent == platform::EventLoop::kSendFailed) {
    // The end of the span (or of what is left of the file), or an error of
    // the file or the socket: the row shows "Complete" only if every byte went.
    loop_.close(socket);
    finishUpload(socket);
    return;
  }
  // Would block: the socket reports a write event once it drains, and the
  // same bytes are offered again then; a requester that never drains it
  // ends the upload after a while (see endStalledUploads).
  if (sent == platform::EventLoop::kSendWouldBlock && !r.blocked) {
    r.blocked = true;
    r.blockedSince = tick;
  }
  if (sent > 0) {
    r.blocked = false;
    r.windowBytes += static_cast<std::uint32_t>(sent);
    r.paceBytes += static_cast<std::uint32_t>(sent);
    // A run at this same moment would only find the upload over its limit:
    // let it wait for the tick rather than go round the loop for nothing.
    if (!allowed()) {
      waitForThrottle(i);
    } else {
      loop_.post(socket, platform::kEventWrite);
    }
  }

  if (spanLength != 0 && percent != r.lastPercent) {
    r.lastPercent = percent;
    showUploadStatus(socket, percent, rate);
  }
}

void UploadServer::waitForThrottle(int index) {
  transfers_.record(index).paceHeld = true;
  if (throttleWait_[index]) return;
  throttleWait_[index] = true;
  ++throttleWaitCount_;
}

void UploadServer::tick() {
  if (throttleWaitCount_ != 0) retryThrottledUploads();
  if (!uploads_.empty() || !statusPages_.empty()) endSlowRequesters();
  if (!requests_.empty()) endExpiredRequests();
}

std::uint32_t UploadServer::lowestWindowBytes() const {
  const double lowest = kLowestRate * (kPaceWindowMs / 1000.0);
  const double halfAllowed = static_cast<double>(uploadLimit()) * kPaceWindowMs / 2;
  return static_cast<std::uint32_t>(std::min(lowest, halfAllowed));
}

void UploadServer::endSlowRequesters() {
  const std::uint32_t t = now();
  const std::uint32_t lowest = lowestWindowBytes();
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    TransferRecord& r = transfers_.record(i);
    if (r.kind != TransferKind::Upload || r.socket == kInvalidSocket) continue;
    // A request still being collected has a deadline of its own.
    if (r.file == platform::kNoFile && !statusPages_.count(r.socket)) continue;
    const bool stalled = r.blocked && t - r.blockedSince >= kUploadStallMs;
    bool slow = false;
    if (const std::uint32_t window = t - r.paceSince; window >= kPaceWindowMs) {
      // A window far longer than its length was not watched (the servent
      // itself did not run, or its clock jumped): its bytes say nothing of
      // the requester.
      slow = window < 2 * kPaceWindowMs && !r.paceHeld && r.paceBytes < lowest;
      r.paceSince = t;
      r.paceBytes = 0;
      r.paceHeld = false;
    }
    if (stalled || slow) closeUpload(r.socket);
  }
}

void UploadServer::retryThrottledUploads() {
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    if (!throttleWait_[i]) continue;
    throttleWait_[i] = false;
    --throttleWaitCount_;
    if (transfers_.record(i).socket != kInvalidSocket) pumpUpload(i);
  }
}

void UploadServer::showUploadStatus(Socket socket, double percent, double rate) {
  const auto it = uploads_.find(socket);
  if (it == uploads_.end()) return;
  UploadState& upload = it->second;
  upload.status = UploadStatus::Sending;
  upload.percent = percent;
  upload.rate = rate;
  if (observer_) observer_->uploadChanged(socket, upload);
}

// --- the end of an upload ---------------------------------------------------------

void UploadServer::kill(Socket socket) {
  if (!transfers_.isUploadSocket(socket)) return;
  loop_.close(socket);
  finishUpload(socket);
}

void UploadServer::finishUpload(Socket socket) {
  const int i = transfers_.find(socket);
  if (i == 0) return;
  TransferRecord& r = transfers_.record(i);
  if (const auto it = uploads_.find(socket); it != uploads_.end()) {
    UploadState upload = std::move(it->second);
    uploads_.erase(it);
    const bool complete = std::uint64_t{r.baseOffset} + r.windowBytes == r.spanEnd;
    upload.status = complete ? UploadStatus::Complete : UploadStatus::Error;
    if (observer_) observer_->uploadChanged(socket, upload);
  }
  platform::closeFile(r.file);
  r.file = platform::kNoFile;
  r.socket = kInvalidSocket;
  r.kind = TransferKind::None;
  r.active = false;
  r.lastPercent = 0.0;
  r.windowBytes = 0;
  r.startTick = 0;
  r.blocked = false;
}

void UploadServer::closeUpload(Socket socket) {
  loop_.close(socket);
  if (requests_.erase(socket)) {
    transfers_.releaseTransfer(socket);
    return;
  }
  if (statusPages_.count(socket)) {
    endStatusPage(socket);
    return;
  }
  finishUpload(socket);
}

void UploadServer::closeAll() {
  for (int i = 1; i <= transfers_.highWater(); ++i) {
    TransferRecord& r = transfers_.record(i);
    if (r.kind != TransferKind::Upload) continue;
    if (r.socket != kInvalidSocket) loop_.close(r.socket);
    platform::closeFile(r.file);
    r = TransferRecord{};
  }
  // Pages and requests hold records of their own, closed above; closing a
  // socket again does nothing.
  for (const auto& [socket, page] : statusPages_) loop_.close(socket);
  statusPages_.clear();
  for (const auto& [socket, pending] : requests_) loop_.close(socket);
  requests_.clear();
  uploads_.clear();  // shut down as they are: no status is announced
  throttleWait_.fill(false);
  throttleWaitCount_ = 0;
}

// --- the status page ----------------------------------------------------------------

void UploadServer::sendStatusPage(Socket socket, std::string_view resource) {
  statusPages_[socket] = std::make_unique<StatusPageSend>(StatusPageSend{
      StatusPage(library_.fileTable(), resource, identity_.advertisedAddress()), {}});
  if (const int i = transfers_.find(socket); i != 0) transfers_.record(i).paceSince = now();
  loop_.select(socket, kUploadMask, this);
  continueStatusPage(socket);
}

void UploadServer::continueStatusPage(Socket socket) {
  auto it = statusPages_.find(socket);
  if (it == statusPages_.end()) return;
  StatusPageSend& s = *it->second;
  // What the socket takes in this run, for the stall and the lowest rate.
  const std::size_t waitingBefore = s.out.waiting();
  std::size_t offered = 0;
  const auto taken = [&] { return waitingBefore + offered - s.out.waiting(); };
  // Full: the socket reports a write event when it drains. An error: the
  // close event follows.
  if (!s.out.flush(loop_, socket)) {
    pageTaken(socket, taken(), true);
    return;
  }
  std::string piece;
  for (int pieces = 0; pieces < kPiecesPerRun; ++pieces) {
    if (!s.page.nextPiece(piece)) {
      loop_.close(socket);
      endStatusPage(socket);
      return;
    }
    s.out.write(loop_, socket, piece.data(), piece.size());
    offered += piece.size();
    if (!s.out.empty()) {
      pageTaken(socket, taken(), true);
      return;
    }
  }
  pageTaken(socket, taken(), false);
  loop_.post(socket, platform::kEventWrite);  // the rest after other events
}

void UploadServer::pageTaken(Socket socket, std::size_t taken, bool full) {
  const int i = transfers_.find(socket);
  if (i == 0) return;
  TransferRecord& r = transfers_.record(i);
  r.paceBytes += static_cast<std::uint32_t>(taken);
  if (taken > 0) r.blocked = false;
  if (full && !r.blocked) {
    r.blocked = true;
    r.blockedSince = now();
  }
}

void UploadServer::endStatusPage(Socket socket) {
  statusPages_.erase(socket);
  transfers_.releaseTransfer(socket);
}

}  // namespace qv::http
