// The file server on the Gnutella port: takes over each HTTP request the
// link layer hands on, serves the shared file it names ("/get/index/name",
// or "/uri-res/N2R?urn:sha1:..." by content; the whole file or exactly the
// byte range asked for, throttled, as the socket drains; a HEAD gets the
// head alone) or the status page, keeps a record of each upload it starts
// (file, host, status, progress) and tells its observer of each change, and
// ends uploads when they finish or the user kills them. For a file whose
// content hash it knows it also keeps its side of the download mesh: the
// answer names the urn and the trusted sources the mesh store has for it
// ("X-Gnutella-Content-URN", "X-Alt"), and the sources a request names
// ("X-Alt", "X-NAlt") go into the store.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/alt_locs.h"
#include "http/push_proxy_server.h"
#include "http/request.h"
#include "http/status_page.h"
#include "http/transfer_table.h"
#include "library/library.h"
#include "net/link_layer.h"
#include "net/output_queue.h"
#include "node/counters.h"
#include "node/identity.h"
#include "node/settings.h"
#include "platform/event_loop.h"
#include "platform/file.h"

namespace qv::http {

// Uploads and the status page are written on write events; what the
// requester still sends is read and dropped, so that its close is seen and
// closing the socket never resets the connection under unread bytes.
inline constexpr int kUploadMask =
    platform::kEventRead | platform::kEventWrite | platform::kEventClose;

// An upload sends at most one chunk per run of the pump.
inline constexpr std::size_t kUploadChunk = 8192;
// The per-upload rate limit without throttling, in bytes per millisecond.
inline constexpr float kUnthrottledLimit = 200.0f;
// An upload whose requester takes no byte for this long ends "Error"; a
// status page ends the same way.
inline constexpr std::uint32_t kUploadStallMs = 60000;
// The transfer records one address may hold for uploads, status pages and
// requests still being collected, together. A browser opens up to six
// connections to one host; an address holding more only keeps others out.
// A request over it, or one that finds the table full, is answered
// serviceUnavailable() at once and closed.
inline constexpr int kUploadsPerAddress = 8;
// The lowest rate: an upload or status page whose socket took fewer bytes
// than kLowestRate allows over a window of kPaceWindowMs ends as a stalled
// one does. A requester that keeps its socket full and takes a few bytes now
// and then never stalls, yet holds a record, a descriptor and a file (or a
// file table) for hours; 1 KiB/s is below the slowest modem that would
// fetch a file. Only the requester's own slowness counts: a window in which
// our throttle held bytes back is not judged, and the bytes asked for are
// never more than half of what the throttle lets one upload send in a
// window. Judged at the end of each window from the start, so that a
// transfer that ends within its first minute is never judged, and the
// first window counts what the socket buffers took at once.
inline constexpr std::uint32_t kPaceWindowMs = 60000;
inline constexpr std::uint32_t kLowestRate = 1024;  // bytes per second
// A request whose head has not ended this long after it began is closed
// unanswered and its record freed.
inline constexpr std::uint32_t kRequestDeadlineMs = 10000;
// A head that grows to this many bytes without ending is answered as it is.
inline constexpr std::size_t kRequestTextLimit = 64 * 1024;
// While the rest of a request is awaited only its bytes and close matter.
inline constexpr int kRequestMask = platform::kEventRead | platform::kEventClose;

// Where an upload is: from the head sent until the pump's first run with a
// span to send, then sending, then ended one way or the other.
enum class UploadStatus { Connecting, Sending, Complete, Error };

// An upload that has ended is done with: it never changes again.
constexpr bool uploadEnded(UploadStatus status) {
  return status == UploadStatus::Complete || status == UploadStatus::Error;
}

// What the server keeps of one upload it started, for as long as it runs.
struct UploadState {
  std::string name;        // the shared file's name, as served
  std::uint32_t host = 0;  // the requester's address (platform/inet.h convention)
  UploadStatus status = UploadStatus::Connecting;
  // While Sending: the share of the span sent (before the latest chunk) and
  // the rate of the current measuring window, in bytes per millisecond.
  double percent = 0.0;
  double rate = 0.0;
};

// Hears of the uploads an UploadServer starts. Uploads are keyed by their
// socket, which no later upload of the run can have.
class UploadObserver {
 public:
  // A new upload, "Connecting".
  virtual void uploadStarted(platform::Socket key, const UploadState& upload) = 0;
  // Its status or progress changed; once it has ended nothing more comes.
  virtual void uploadChanged(platform::Socket key, const UploadState& upload) = 0;

 protected:
  ~UploadObserver() = default;
};

class UploadServer final : public platform::SocketReceiver, public net::HttpHandoff {
 public:
  // `clock` is the millisecond tick count the throttle measures with.
  // `altLocs` is the mesh store the server reads and adds to; it outlives
  // the server.
  UploadServer(platform::EventLoop& loop, const node::Settings& settings,
               const node::Identity& identity, const library::Library& library,
               node::TrafficCounters& counters, TransferTable& transfers, AltLocStore& altLocs,
               std::function<std::uint32_t()> clock);
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // Takes the socket: answered serviceUnavailable() and closed when its
  // address holds kUploadsPerAddress upload records or the transfer table is
  // full; else entered in the transfer table as an upload, then
  // served (see handleHttpRequest) once the request's head has ended; until
  // then the rest of it is collected from the socket, for at most
  // kRequestDeadlineMs.
  void adoptHttpRequest(platform::Socket socket, const platform::Endpoint& peer,
                        char* request) override;
  // Takes a socket we connected to `peer` to answer a push (its GIV sent):
  // the request is still to come, and is collected and served as one that
  // arrived on the Gnutella port (see adoptHttpRequest).
  void adoptPushedSocket(platform::Socket socket, const platform::Endpoint& peer) {
    char nothing[] = "";
    adoptHttpRequest(socket, peer, nothing);
  }
  // Who passes pushes asked of us as a push proxy on to our leaves, and
  // whether we are an ultrapeer now: only then are the push proxy paths
  // answered as such (see push_proxy_server.h); otherwise, and without a
  // proxy, they are answered as any other resource.
  void setPushProxy(LeafPushProxy* proxy, std::function<bool()> active) {
    pushProxy_ = proxy;
    pushProxyActive_ = std::move(active);
  }
  // Who hears of uploads from now on (nullptr: nobody).
  void setObserver(UploadObserver* observer) { observer_ = observer; }
  // Ends the running upload keyed `socket` at the user's request ("Error",
  // or "Complete" when every byte had gone); an upload that has already
  // ended keeps its status.
  void kill(platform::Socket socket);
  // Every tick: uploads waiting for their throttle run again; uploads and
  // status pages whose requester has taken nothing for kUploadStallMs, or
  // less than the lowest rate over a window, end ("Error" for an upload);
  // requests not complete kRequestDeadlineMs after they began are closed.
  void tick();
  // Closes every upload's and status page's socket and file (at shutdown).
  void closeAll();

  // The per-upload limit in bytes per millisecond, from the settings now.
  float uploadLimit() const;
  int throttleWaitCount() const { return throttleWaitCount_; }
  // Requests whose head is still being collected.
  std::size_t pendingRequests() const { return requests_.size(); }
  bool throttleWaiting(int index) const { return throttleWait_[index]; }

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  // A request whose head has not ended yet.
  struct PendingRequest {
    std::string text;
    std::uint32_t since = 0;
  };

  // A read on a socket whose request is being collected.
  void collectRequest(platform::Socket socket);
  void endExpiredRequests();
  // A status page on its way to one requester, generated as its socket drains.
  struct StatusPageSend {
    StatusPage page;
    net::OutputQueue out;
  };

  // An HTTP request on a socket just entered as an upload; `request` ends
  // with a zero byte. On return the socket is a running upload or a status
  // page being sent, or it is closed and its record freed.
  void handleHttpRequest(platform::Socket socket, char* request);
  // A GET on a push proxy path, as an ultrapeer: the push sent to our leaf
  // and 202, or 404 or 400; the socket is closed.
  void answerPushProxy(platform::Socket socket, const PushProxyAsk& ask, std::string_view head);
  // Sends a whole answer (a head, perhaps a page), closes the socket and
  // frees its record: no upload is recorded.
  void answerAndClose(platform::Socket socket, std::string_view answer);
  // Opens the file asked for (by index and name, or by content urn), sends
  // the response head (see fileAnswer; for a file whose hash is known with
  // the mesh's lines, see meshLines) and records the upload; false (nothing
  // sent) when the request cannot be served. The sources `text` (the whole
  // request) names go into the mesh store for the file's hash.
  bool startUpload(platform::Socket socket, const HttpRequest& request, std::string_view text);
  // The shared file `index` if its name is `name` (URL-decoded here, in
  // place); platform::kNoFile when it is not shared, cannot be opened or is
  // too large to describe in 32 bits. `sha1` receives its hash when the
  // library knows it.
  platform::FileHandle openSharedFile(std::uint32_t index, std::string& name, std::uint32_t* size,
                                      std::optional<platform::Sha1Digest>* sha1);
  // The X-Alt and X-NAlt lines of request `text` applied to the store for
  // `urn`: the sources named heard, the failed ones forgotten.
  void learnAltLocs(const platform::Sha1Digest& urn, std::string_view text);
  // The header lines a served file's answer gains: its urn and the trusted
  // sources known for it that are not at `requester`.
  std::string meshLines(const platform::Sha1Digest& urn, std::uint32_t requester) const;
  // The first shared file with this content that opens; its name goes to
  // `name`. platform::kNoFile as for openSharedFile.
  platform::FileHandle openSharedFileByHash(const platform::Sha1Digest& sha1, std::string& name,
                                            std::uint32_t* size);
  platform::FileHandle openFile(const library::SharedFile& file, std::uint32_t* size);
  // One run of an upload: at most one chunk, unless the bytes sent in its
  // window exceed the limit times the window's elapsed time, then it waits
  // for the tick. At any moment the window has sent at most one chunk more
  // than the limit allows, and it goes on as soon as the limit allows.
  void pumpUpload(int index);
  void waitForThrottle(int index);
  void retryThrottledUploads();
  // Ends the uploads and status pages that stalled or fell below the
  // lowest rate (see kPaceWindowMs).
  void endSlowRequesters();
  // The bytes a window of kPaceWindowMs must have taken, under the limit now.
  std::uint32_t lowestWindowBytes() const;
  // A status page's socket took `taken` bytes in one run, and is `full` (the
  // rest waits for it to drain).
  void pageTaken(platform::Socket socket, std::size_t taken, bool full);
  void showUploadStatus(platform::Socket socket, double percent, double rate);
  // Ends an upload ("Complete" or "Error") and frees its records; the caller
  // has closed the socket.
  void finishUpload(platform::Socket socket);
  // The close event of an upload or status-page socket.
  void closeUpload(platform::Socket socket);
  // Sends the status page for `resource`, then closes the socket and frees
  // its record.
  void sendStatusPage(platform::Socket socket, std::string_view resource);
  void continueStatusPage(platform::Socket socket);
  void endStatusPage(platform::Socket socket);
  std::uint32_t now() const { return clock_(); }

  platform::EventLoop& loop_;
  const node::Settings& settings_;
  const node::Identity& identity_;
  const library::Library& library_;
  node::TrafficCounters& counters_;
  TransferTable& transfers_;
  AltLocStore& altLocs_;
  std::function<std::uint32_t()> clock_;
  UploadObserver* observer_ = nullptr;
  LeafPushProxy* pushProxy_ = nullptr;
  std::function<bool()> pushProxyActive_;
  // The running uploads, by socket.
  std::unordered_map<platform::Socket, UploadState> uploads_;
  // Uploads waiting for their throttle, by transfer table index.
  std::array<bool, kTransferCount> throttleWait_{};
  int throttleWaitCount_ = 0;
  std::unordered_map<platform::Socket, std::unique_ptr<StatusPageSend>> statusPages_;
  std::unordered_map<platform::Socket, PendingRequest> requests_;
};

}  // namespace qv::http
