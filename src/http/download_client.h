// The download client: fetches a file from the servents that offer it and
// keeps a record of each download (its first result, its status and
// progress) that its observer hears of at every change. Results of one
// content (the same urn and size) are one download with several sources;
// it keeps up to DownloadSettings' number of connections open to different
// sources at once, each asking for a byte range ("Range: bytes=a-b", or
// "bytes=a-" to the end) and writing only the bytes of that range that the
// local file does not hold yet, at their offsets. A new connection takes
// the first stretch nobody fetches, else the back half of the largest
// stretch still to come (the connection fetching it stops where the new one
// starts), else, near the end, the stretch of a connection too slow to
// finish soon (both fetch it, the first byte there is kept). So a fast
// source ends up with most of the file and a slow one with little. A source
// that fails (an error, a refusal, a busy answer, silence) is tried again
// after a pause that doubles with each failure and dropped after
// kSourceTries; a run ends with the failure only when no connection is left
// and no source can be asked now. Which bytes the local file holds is kept
// in its marker (see partial_file.h): a download resumes only onto a file
// that is its own, and where its name holds any other file it takes a fresh
// name. The answer's head must place its body (see bodySkip). A result that
// carries a content hash is asked for by its urn first ("GET
// /uri-res/N2R?urn:sha1:..."), by index and name from a server that refuses
// that (see refusesUrn) or answers with something that is not this file;
// once whole, its file is hashed on a worker thread (Verifying) and ends
// Complete or HashMismatch (the file is kept for inspection; the next try
// moves it aside to "NAME.mismatch" and starts from byte 0). With a limit on
// running downloads, the others wait in the queue in the order asked and
// start as running ones end; so does a download whose local file another
// running download is filling, and one that finds no free record in the
// transfer table (or no socket).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gnutella/search.h"
#include "http/alt_locs.h"
#include "http/byte_ranges.h"
#include "http/chunked_body.h"
#include "http/download_list.h"
#include "http/push_proxy.h"
#include "http/transfer_table.h"
#include "net/link_layer.h"
#include "node/counters.h"
#include "node/settings.h"
#include "platform/event_loop.h"
#include "platform/file.h"
#include "platform/hash_worker.h"

namespace qv::http {

// Sources one download keeps besides the one it uses.
inline constexpr std::size_t kSpareSources = 16;
// A connection that joins a download takes at least this much of another's
// stretch and leaves it at least as much.
inline constexpr std::uint64_t kMinPiece = 256 * 1024;
// Near the end, a stretch is fetched twice when its connection would need
// longer than this to finish it at its rate so far.
inline constexpr std::uint32_t kSlowTailMs = 3000;
// A source is asked again kRetryFirstMs after its first failure in a run,
// twice as long after each further one, and dropped from the run after
// kSourceTries failures in a row (at once when it does not have the file).
inline constexpr std::uint32_t kRetryFirstMs = 5000;
inline constexpr std::uint32_t kSourceTries = 3;
// The marker of a file being filled is rewritten at most this often (and
// when a connection ends): a kill loses at most this much of its map.
inline constexpr std::uint32_t kMarkIntervalMs = 1000;

// Socket event masks of downloads.
inline constexpr int kDownloadMask =
    platform::kEventRead | platform::kEventConnect | platform::kEventClose;
// A download whose server sends nothing for this long (connecting included) fails.
inline constexpr std::uint32_t kDownloadSilenceMs = 60000;
// A download whose server sends fewer than kDownloadMinWindowBytes (head
// included) in a window of kDownloadRateWindowMs fails: about two bytes a
// second. A server that drips a byte now and then to stay clear of the
// silence rule would otherwise hold the download, and the queue behind it,
// for ever. Any real source, even a modem shared among many uploads, sends
// hundreds of bytes a second; at two a second a 4 MB file would take three
// weeks. A whole minute lets a transfer sit out a stall of TCP's.
inline constexpr std::uint32_t kDownloadRateWindowMs = 60000;
inline constexpr std::uint64_t kDownloadMinWindowBytes = 128;
// A download waiting for push that has had no matching GIV this long ends "Error".
inline constexpr std::uint32_t kPushWaitMs = 30'000;
// A GIV line not whole this long after its connection was handed over is closed.
inline constexpr std::uint32_t kGivReadMs = 10'000;

// Where a download is, in the order a run goes through them: connecting,
// its request sent, its body arriving, its whole file being hashed, then
// one of the ends. A download that ends keeps its end until it starts again.
enum class DownloadStatus {
  Connecting,
  WaitingForPush,  // a push asked its servent to connect to us; no GIV yet
  Requesting,
  Receiving,
  Verifying,
  Complete,
  Error,
  NotFound,      // the server has no such file
  HashMismatch,  // whole, but not what its hash promised
};

// The run of a download is over: nothing changes until it is started again.
constexpr bool downloadEnded(DownloadStatus status) {
  return status == DownloadStatus::Complete || status == DownloadStatus::Error ||
         status == DownloadStatus::NotFound || status == DownloadStatus::HashMismatch;
}

struct DownloadState {
  DownloadStatus status = DownloadStatus::Connecting;
  // While Receiving: the share of the result's size the local file holds,
  // and the rate since the body began, in bytes per millisecond.
  double percent = 0.0;
  double rate = 0.0;
  // The sources with a connection open for it now, and every source it
  // knows (those in use, those still to try, and those that failed).
  std::uint32_t sourcesInUse = 0;
  std::uint32_t sourcesKnown = 0;
};

// Hears of the downloads of a DownloadClient, each keyed by the number the
// client gave it (never 0, never reused while the client knows the download).
class DownloadObserver {
 public:
  // The download starts a run (first or again): its result and its state
  // (Connecting).
  virtual void downloadLaunched(std::int64_t key, const gnutella::SearchResult& result,
                                const DownloadState& state) = 0;
  // Its state changed.
  virtual void downloadChanged(std::int64_t key, const DownloadState& state) = 0;
  // It waits for a free slot, behind those that wait already.
  virtual void downloadQueued(std::int64_t key, const gnutella::SearchResult& result) = 0;
  // It no longer waits (it starts, or it was removed from the queue).
  virtual void downloadDequeued(std::int64_t key) = 0;

 protected:
  ~DownloadObserver() = default;
};

class DownloadClient final : public platform::SocketReceiver, public net::GivHandoff {
 public:
  // `clock` is the millisecond tick count.
  DownloadClient(platform::EventLoop& loop, const node::Settings& settings,
                 node::TrafficCounters& counters, TransferTable& transfers,
                 std::function<std::uint32_t()> clock);
  ~DownloadClient();
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;

  // Who hears of downloads from now on (nullptr: nobody).
  void setObserver(DownloadObserver* observer) { observer_ = observer; }
  // How a download reaches a source that cannot take connections: `request`
  // sends a push for a result through the link its hit came in on (false
  // when it cannot), `localAddress` gives our own address. Without them
  // every source is connected to directly.
  void setPush(std::function<bool(const gnutella::SearchResult&)> request,
               std::function<std::uint32_t()> localAddress) {
    requestPush_ = std::move(request);
    localAddress_ = std::move(localAddress);
  }
  // The download mesh (see alt_locs.h), for results with a hash: a request
  // names the sources the store trusts ("X-Alt") and those that failed this
  // download ("X-NAlt"); the sources an answer names in X-Alt join the
  // download as spare sources and the store as heard, those in X-NAlt leave
  // both; a source whose answer brings the file becomes trusted, one that
  // fails is removed. Without a store (the start) none of this happens.
  void setAltLocs(AltLocStore* store) { altLocs_ = store; }
  // Our advertised address and port, which a push proxy is told to have
  // its leaf connect to. With it, a source whose hit named push proxies is
  // asked through them first (see PushProxyClient): one that forwards the
  // push leaves the download waiting for the GIV, and only when none does
  // is the push sent over the network as above. The wait for the GIV is
  // counted from the push that was last passed on.
  void setSelf(std::function<platform::Endpoint()> self) { self_ = std::move(self); }
  // A GIV line arrived on our listener: when it names the servent id and
  // index of a download waiting for push, that download sends its request
  // on the socket and goes on as usual; else the socket is closed. The
  // rest of the GIV is read first, for at most kGivReadMs.
  void adoptGiv(platform::Socket socket, const platform::Endpoint& peer,
                std::string_view text) override;
  // Whether download `key` waits for a GIV.
  bool waitingForPush(std::int64_t key) const { return pushWaits_.contains(key); }

  // The most downloads that may run at once (0: no limit, the start). A
  // raised limit starts waiting downloads at the next tick.
  void setLimit(std::uint32_t limit) { limit_ = limit; }

  // Starts or resumes the download of a result (a copy is kept), or queues
  // it behind the others when the limit is reached or another download is
  // filling its local file. Nothing when it is already running or waiting.
  // A result with a hash joins the unfinished download (neither whole nor
  // aborted) of the same hash and size as one more source, used from the
  // next tick when that download runs.
  void startDownload(const gnutella::SearchResult& result);
  // A result of a search: when it has a hash and an unfinished download
  // (neither whole nor aborted) fetches that content, it becomes one more
  // source of it, used from the next tick if the download runs. Nothing
  // starts.
  void offerSource(const gnutella::SearchResult& result);
  // The result download `key` was first asked for; nullptr when the client
  // does not know it.
  const gnutella::SearchResult* resultOf(std::int64_t key) const;
  // Starts download `key` again (Resume Selected).
  void resume(std::int64_t key);
  // Ends download `key` if it runs (Abort Selected); others stay as they are.
  void abort(std::int64_t key);
  // Nothing shows download `key` any more: it is forgotten, unless it runs
  // or waits (then it is forgotten if it leaves the queue without running).
  void forget(std::int64_t key);
  // Drops a waiting download from the queue (it keeps its state).
  void removeFromQueue(std::int64_t key);
  // A socket of download `key` (its oldest connection) while it has one, or
  // kInvalidSocket.
  platform::Socket downloadSocketOf(std::int64_t key) const;
  // Every tick: downloads silent or too slow for too long fail, so do those
  // that have waited kPushWaitMs for a GIV; waiting ones start when they can.
  void tick();
  // Whether tick() has downloads to watch besides those holding a
  // transfer record: queued, waiting for a push, a GIV being read, a push
  // proxy being asked.
  bool waiting() const {
    return !queue_.empty() || !pushWaits_.empty() || !givs_.empty() || proxies_.asking();
  }
  // Closes every download's socket and file (at shutdown); the queue empties.
  void closeAll();

  // The file that keeps the downloads still to be finished for the next
  // start (see download_list.h); empty (the start): none is kept. From now
  // on it is written whenever that set changes: a download asked for, ended
  // Complete or HashMismatch, aborted or removed from the queue by the
  // user, or forgotten.
  void setListPath(std::string path) { listPath_ = std::move(path); }
  // Starts (or queues) every download the file holds, in its order.
  void restoreList();
  // Writes the file now; false when it could not be written.
  bool saveList();

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  // One servent that offers a download's file.
  struct Source {
    gnutella::SearchResult result;
    bool classicOnly = false;    // it refused the urn: asked by index and name
    bool pushed = false;         // this run asked it for a push
    bool inUse = false;          // a connection or the push wait is its
    std::uint32_t failures = 0;  // in a row, in this run
    std::uint32_t retryAt = 0;   // after a failure: not asked again before this tick
    bool dropped = false;        // not asked again in this run
  };
  // What the client keeps of one download.
  struct Download {
    gnutella::SearchResult result;  // as first asked for: the row's
    std::vector<Source> sources;    // the first is `result`'s servent
    DownloadState state;
    // It has run since it was asked for or since it was last forgotten.
    bool launched = false;
    bool verifying = false;  // whole, its hash being checked
    // Whole, but its hash did not match: the next run moves the file aside
    // (see moveAside) and starts from byte 0.
    bool mismatched = false;
    // The user ended it (Abort, or removed from the queue): the next start
    // does not take it up again.
    bool aborted = false;
    // This run has chosen its local file (at its first request) and read
    // which bytes it holds.
    bool prepared = false;
    bool counted = false;  // this run has counted as a download started
    // The run ends when its connections have closed: it opens no more (the
    // user aborted it, or its file cannot be written).
    bool halted = false;
    // The local file this download fills (empty before the first run), the
    // file it opened there since the program started (its own while that
    // name holds it), and the handle while connections write to it.
    std::string path;
    std::optional<platform::FileId> file;
    platform::FileHandle handle = platform::kNoFile;
    std::size_t open = 0;  // its connections (see connections_)
    // The bytes the local file holds, and what its marker says of them.
    ByteRanges done;
    std::optional<ByteRanges> marked;
    std::uint32_t markedAt = 0;
    // This run's body bytes written and since when: its rate.
    std::uint64_t runBytes = 0;
    std::uint32_t runStart = 0;
    bool receiving = false;                          // a body has begun in this run
    DownloadStatus failure = DownloadStatus::Error;  // how this run ends if it fails
  };
  // One connection of a download to one of its sources. Once its request is
  // sent it fetches the bytes [position, end) of the range it asked for
  // from `first`; another connection may move `end` down.
  struct Connection {
    std::int64_t key = 0;
    std::size_t source = 0;  // in its download's sources
    bool requested = false;
    std::uint64_t first = 0;
    std::uint64_t position = 0;
    std::uint64_t end = 0;
    std::string head;        // the answer's head as collected so far
    bool body = false;       // the head has been read: bytes are body now
    std::uint64_t skip = 0;  // body bytes before `first`
    bool byUrn = false;      // asked by urn
    bool chunked = false;    // the body is chunked: `decoder` reads it
    ChunkedDecoder decoder;
    std::uint32_t lastHeard = 0;
    // Bytes from the server (head included) since `windowStart`: see
    // kDownloadRateWindowMs.
    std::uint64_t windowBytes = 0;
    std::uint32_t windowStart = 0;
    std::uint32_t bodyStart = 0;  // its rate, for the slow tail
    std::uint64_t bodyBytes = 0;
  };
  // How a connection ends.
  enum class Outcome {
    RangeDone,    // its range is on disk
    Quiet,        // nothing is wrong: it has nothing left to do
    Failed,       // its source failed
    RetryByName,  // its source refused the urn: asked by index and name at once
  };
  struct PushWait {
    std::uint32_t since = 0;
    std::size_t source = 0;
  };
  // A connection whose GIV is being read.
  struct PendingGiv {
    platform::Endpoint peer;
    std::string text;
    std::uint32_t since = 0;
  };

  std::int64_t keyOf(const gnutella::SearchResult& result) const;
  // The unfinished download (neither whole nor aborted) of `result`'s
  // content (its hash and size); 0 when none.
  std::int64_t fetching(const gnutella::SearchResult& result) const;
  // Adds `result` to download `key`'s sources unless it knows its servent
  // (address and port) already; true when added.
  bool addSource(std::int64_t key, const gnutella::SearchResult& result);
  // The mesh's header lines for a request of download `d` to `source` ("" for none).
  std::string meshLines(const Download& d, const Source& source) const;
  // Takes in the sources an answer's head names for download `key`.
  void readMesh(std::int64_t key, std::string_view head);
  // Starts a run; false (nothing changed) when nothing could be started.
  bool launch(std::int64_t key);
  // Opens connections (or the push wait) for download `key` while its limits
  // allow, a source can be asked and another connection has work; how many
  // it started.
  int fill(std::int64_t key);
  // Starts a connection (or the push wait) to source `i` of download `key`;
  // false when no record, socket or push is to be had.
  bool startSource(std::int64_t key, std::size_t i);
  // The stretch a new connection of download `key` would fetch (see the
  // class comment), moving the end of the connection it splits when `take`;
  // nothing when there is no work for one more.
  std::optional<ByteSpan> planRange(std::int64_t key, bool take);
  // The source of a result cannot be connected to directly: its hit says so
  // (push flag), or it is at a private address outside our own block.
  bool needsPush(const gnutella::SearchResult& result) const;
  // Sends a push for source `i` of download `key` and makes the download
  // wait for the GIV; false (nothing changed) when no push can be sent.
  bool waitForPush(std::int64_t key, std::size_t i);
  // Sends a push for `result` over the network; false when it cannot.
  bool sendPush(const gnutella::SearchResult& result) const;
  // The push proxies of download `key` have answered: `forwarded` or not.
  void proxiesAnswered(std::int64_t key, bool forwarded);
  // Download `key` no longer waits for a GIV: its wait and any ask of its
  // proxies end, its source is free again. False when it was not waiting.
  bool stopPushWait(std::int64_t key);
  // The push wait of download `key` failed: its source fails.
  void pushFailed(std::int64_t key);
  // Enters `socket` to `peer` as a connection of download `key` to source
  // `i`; false when the table has no room (the socket is closed).
  bool attach(std::int64_t key, std::size_t i, platform::Socket socket,
              const platform::Endpoint& peer);
  void readGiv(platform::Socket socket);
  // A whole GIV on `socket`: handed to the download waiting for it, or closed.
  void matchGiv(platform::Socket socket);
  void endPushWaits();
  // Puts a download at the end of the queue.
  void enqueue(std::int64_t key);
  // Chooses the local file of download `key` at the first request of a run
  // and reads which bytes it holds; false when it has none.
  bool prepareFile(std::int64_t key);
  void sendDownloadRequest(platform::Socket socket);
  void receiveDownloadData(platform::Socket socket, const std::uint8_t* bytes, std::size_t n);
  // Reads the answer's head; false when the connection has ended.
  bool readHead(platform::Socket socket, Connection& c);
  // Takes body bytes as they came (decoding a chunked body); false when the
  // connection has ended.
  bool storeBody(platform::Socket socket, Connection& c, const std::uint8_t* bytes, std::size_t n);
  // Writes the range's bytes the file does not hold; false when the
  // connection has ended.
  bool storeData(platform::Socket socket, Connection& c, const std::uint8_t* bytes, std::size_t n);
  // Frees a connection's record; its source is free again. The caller has
  // closed the socket.
  Connection releaseConnection(platform::Socket socket);
  // Closes the socket, then finishes the connection: the end on our side.
  void endConnection(platform::Socket socket, Outcome outcome,
                     DownloadStatus failure = DownloadStatus::Error);
  // Frees a connection's record and judges its source by `outcome`, then
  // the download goes on (see advance). The caller has closed the socket.
  void finishConnection(platform::Socket socket, Outcome outcome,
                        DownloadStatus failure = DownloadStatus::Error);
  // Whether `source` may be asked at tick `t`: not dropped, and past its
  // pause after a failure.
  static bool askable(const Source& source, std::uint32_t t);
  // Source `i` of download `key` failed with `failure`.
  void sourceFailed(std::int64_t key, std::size_t i, DownloadStatus failure);
  // After a connection or push wait of download `key` ended: when the file
  // is whole it is finished; else more connections open where they can, and
  // with none left the run ends with its failure (or waits in the queue
  // when only a record or socket was lacking).
  void advance(std::int64_t key);
  // Ends every connection of download `key` (and its push wait) quietly.
  void closeConnections(std::int64_t key);
  // Ends download `key`'s run at once with `failure`: none of its sources is to blame.
  void halt(std::int64_t key, DownloadStatus failure);
  // The whole file is on disk and no connection is left: Verifying, or
  // Complete for a result without a hash.
  void complete(std::int64_t key);
  // Closes download `key`'s file (its marker written first).
  void closeFile(Download& d);
  // Writes the marker of download `d`'s file when what it holds changed.
  void mark(Download& d);
  // The hash of a whole download's file has been computed.
  void verified(std::int64_t key, const std::optional<platform::Sha1Digest>& digest);
  void startWaiting();
  // The connections beyond the first of each download, all together.
  std::size_t extraConnections() const;
  // Download `key` has a connection or waits for a push.
  bool active(std::int64_t key) const;
  // The connections of download `key`.
  std::vector<platform::Socket> connectionsOf(std::int64_t key) const;
  // Another running download fills the local file of download `key`: two
  // that name the same file (the same file from two hosts) never write it
  // at once; the later one waits.
  bool fileBusy(std::int64_t key) const;
  // The file a download is to fill: its own file (what it opened since the
  // program started, or a file marked for its result; also when nothing is
  // there now), else the first of its name, "NAME (1).EXT", "NAME (2).EXT",
  // ... where nothing is or its result's marked file is, and no other
  // running download is about to write. Empty when none is left (or its
  // name cannot be saved).
  std::string choosePath(std::int64_t key) const;
  // A running download other than `key` fills (or is about to fill) `path`.
  bool pathInUse(const std::string& path, std::int64_t key) const;
  int running() const;
  // Tells the observer of download `key`'s state as its connections make it.
  void refresh(std::int64_t key);
  // Sets a download's state and tells the observer.
  void setState(std::int64_t key, DownloadState state);
  void setStatus(std::int64_t key, DownloadStatus status);
  std::string localPath(const gnutella::SearchResult& result) const;
  // The set of downloads to keep may have changed: the file is written when
  // its text differs from what was written last.
  void listChanged();
  std::vector<SavedDownload> unfinished() const;
  // A source of `result`'s content at `source`, asked for it by urn.
  static gnutella::SearchResult sourceAt(const gnutella::SearchResult& result,
                                         const platform::Endpoint& source);
  std::uint32_t now() const { return clock_(); }

  platform::EventLoop& loop_;
  const node::Settings& settings_;
  node::TrafficCounters& counters_;
  TransferTable& transfers_;
  std::function<std::uint32_t()> clock_;
  DownloadObserver* observer_ = nullptr;
  std::uint32_t limit_ = 0;
  std::map<std::int64_t, Download> downloads_;  // by key
  std::int64_t nextKey_ = 1;
  std::deque<std::int64_t> queue_;  // waiting downloads, first to start first
  std::function<bool(const gnutella::SearchResult&)> requestPush_;
  std::function<std::uint32_t()> localAddress_;
  std::function<platform::Endpoint()> self_;
  AltLocStore* altLocs_ = nullptr;
  std::map<platform::Socket, Connection> connections_;
  std::size_t openDownloads_ = 0;  // downloads with at least one connection
  std::map<std::int64_t, PushWait> pushWaits_;  // downloads waiting for a GIV
  std::map<platform::Socket, PendingGiv> givs_;
  std::string listPath_;
  std::string savedList_;   // the text last written there
  bool restoring_ = false;  // the file is being read back: nothing is written
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::string decoded_;  // a read's chunked body, decoded
  PushProxyClient proxies_{loop_, clock_};
  platform::HashWorker hasher_{loop_};  // last: no verification outlives the rest
};

}  // namespace qv::http
