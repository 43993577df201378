// The servent: owns every table, the settings, the pages' models and its
// sockets, and reacts to the event loop's socket events, lookup completions
// and its own 10 ms tick. Several servents can share one loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/lookup_table.h"
#include "core/settings.h"
#include "core/statistics.h"
#include "gnutella/descriptor.h"
#include "gnutella/route_table.h"
#include "http/status_page.h"
#include "library/file_table.h"
#include "library/scanner.h"
#include "net/connection_table.h"
#include "net/transfer_table.h"
#include "platform/event_loop.h"
#include "platform/file.h"
#include "platform/guid.h"
#include "platform/profile_file.h"
#include "ui/model/dialogs.h"

namespace qv::core {

using platform::Socket;

// Socket event masks the servent registers.
inline constexpr int kListenerMask = platform::kEventAccept;
inline constexpr int kIncomingMask = platform::kEventRead | platform::kEventClose;
inline constexpr int kOutgoingMask =
    platform::kEventRead | platform::kEventConnect | platform::kEventClose;
// Uploads and the status page are written on write events; what the
// requester still sends is read and dropped, so that its close is seen and
// closing the socket never resets the connection under unread bytes.
inline constexpr int kUploadMask =
    platform::kEventRead | platform::kEventWrite | platform::kEventClose;

// An upload sends at most one chunk per run of the pump.
inline constexpr std::size_t kUploadChunk = 8192;
// The per-upload rate limit without throttling, in bytes per millisecond.
inline constexpr float kUnthrottledLimit = 200.0f;

inline constexpr int kTickMs = 10;

// How a descriptor waits when a link's socket cannot take it at once. Each
// link queues at most kOutputQueueLimit bytes; requests (pings, queries) may
// fill only kRequestQueueLimit of it, so that when a link falls behind its
// requests are dropped before the replies that travel back along it.
inline constexpr std::size_t kOutputQueueLimit = 256 * 1024;
inline constexpr std::size_t kRequestQueueLimit = 192 * 1024;
enum class SendClass { Control, Request, Reply };
inline constexpr int kListenBacklog = 10;

struct ServentOptions {
  std::string settingsPath;                      // the settings file
  std::string hostCatcherPath = "gnutella.net";  // the host list file
  // The millisecond tick count the upload throttle measures with; the
  // system's monotonic clock when empty (tests give a fake one).
  std::function<std::uint32_t()> clock{};
};

// What the pages do when the servent starts and stops; the page layer
// implements it (the engine never depends on the pages).
class PageHooks {
 public:
  virtual ~PageHooks() = default;
  // The pages' own start-up: fill their controls from the settings, set the
  // main window's first texts and show the first page.
  virtual void createPages() = 0;
  // The host list has been loaded into its list box (later in the start-up).
  virtual void hostListLoaded() = 0;
  virtual void destroyPages() = 0;
  // The search text of a query that was handled (answered or not). The text
  // is only valid during the call.
  virtual void querySeen(std::string_view text) { (void)text; }
};

class Servent final : public platform::EventSink {
 public:
  Servent(platform::EventLoop& loop, ServentOptions options);
  ~Servent() override;  // shuts down if still running
  Servent(const Servent&) = delete;
  Servent& operator=(const Servent&) = delete;

  void setPageHooks(PageHooks* hooks) { hooks_ = hooks; }

  // The start-up sequence: settings and client id, tables, local address,
  // listener, pages, host list, then the tick (run once at once).
  void start();
  // The orderly shutdown: listener closed, settings saved, lookups and links
  // closed, host list saved, pages destroyed. Safe to call twice.
  void shutdown();
  bool running() const { return running_; }

  void tick();
  void keepConnectionsUp();
  // Opens one outgoing link to a host list entry ("host:port", port 6346
  // without one): a "Connecting" row on top of the connection list, then the
  // connection attempt. The host is read as a dotted address; with
  // `resolveNames` a name is first looked up, blocking. An empty entry does
  // nothing.
  void openOutgoingLink(const std::string& entry, bool resolveNames);
  // (Re)opens the listening socket on the configured port.
  void openListener();
  void detectLocalAddress();

  // --- the link layer -----------------------------------------------------
  // One read on a link (neither a download nor an upload).
  void linkRead(Socket socket, const std::uint8_t* bytes, std::size_t n);
  void completeHandshake(Socket socket);
  void addIncomingRow(Socket socket);
  // Queues bytes on a link so that they go out whole and in order; false
  // when the link is gone or its queue has no room (then nothing is sent).
  bool sendOnLink(Socket socket, const std::uint8_t* bytes, std::size_t size, SendClass what);

  // --- uploads ----------------------------------------------------------------
  // An HTTP request that arrived on the Gnutella port; the socket has just
  // been entered in the transfer table as an upload. `request` ends with a
  // zero byte. On return the socket is a running upload or a status page
  // being sent, or it is closed and its record freed.
  void handleHttpRequest(Socket socket, char* request);
  // Opens the file asked for, sends the response head and adds the upload's
  // row; false (nothing sent) when the request cannot be served.
  bool startUpload(Socket socket, const std::optional<std::string>& indexText,
                   std::optional<std::string> name, std::uint32_t rangeStart,
                   std::string_view userAgent);
  // The shared file `index` if its name is `name` (URL-decoded here, in
  // place); platform::kNoFile when it is not shared, cannot be opened or is
  // too large to describe in 32 bits.
  platform::FileHandle openSharedFile(std::uint32_t index, std::string& name, std::uint32_t* size);
  // One run of an upload: at most one chunk, unless the upload is above its
  // rate limit, then it waits for the tick.
  void pumpUpload(Socket socket);
  void retryThrottledUploads();
  // Ends an upload ("Complete" or "Error" in its row) and frees its record;
  // the caller has closed the socket.
  void finishUpload(Socket socket);
  // The per-upload limit in bytes per millisecond, from the settings now.
  float uploadLimit() const;
  int throttleWaitCount() const { return throttleWaitCount_; }
  bool throttleWaiting(int index) const { return throttleWait_[index]; }
  // Sends the status page for `resource`, then closes the socket and frees
  // its record. Pieces that the socket cannot take at once wait for its
  // write events; the page is generated as it drains.
  void sendStatusPage(Socket socket, std::string_view resource);

  // --- descriptors ----------------------------------------------------------
  // One whole descriptor (`length` = 23 + its payload length) from a link.
  void dispatchDescriptor(const std::uint8_t* bytes, Socket socket, std::size_t length);
  void forwardDescriptor(Socket source, const gnutella::DescriptorHeader& header,
                         const std::uint8_t* payload);
  void sendPing(Socket socket);
  void pingAll();
  void sendPong(Socket socket, const gnutella::DescriptorHeader& ping);
  void handlePong(const gnutella::DescriptorHeader& header, const std::uint8_t* payload,
                  std::size_t length);
  void resetNetworkTotals();
  // A query accepted by the dispatcher, before it is forwarded: answered on
  // its own link with one hit listing the matching shared files, and its
  // text shown to the pages. `length` is the payload's size.
  void handleQuery(const gnutella::DescriptorHeader& header, const std::uint8_t* payload,
                   std::size_t length, Socket socket);
  // Builds and sends the hit answering `query` on `socket`; nothing when no
  // shared file matches `text`.
  void sendQueryHit(Socket socket, const gnutella::DescriptorHeader& query, std::string_view text);
  // Passes a handled query's search text to the pages.
  void querySeen(std::string_view text);

  // --- the shared library ---------------------------------------------------
  // Asks for a scan with the Config page's folders and extensions; asked
  // during a scan, exactly one more scan follows it.
  void requestScan();
  // The library as the last finished scan left it (an empty table before).
  // Hold the pointer for as long as the entries are used.
  library::FileTablePtr fileTable() const { return table_; }

  // --- counters and panels ------------------------------------------------
  // The network-information fields, the connection list's counts and the
  // "Connections:" panel (every 20th tick).
  void slowRefresh();
  // The "Searches to local DB:" field (every tick).
  void fastRefresh();
  // The next pending pong sample into the "gnutellaNet stats:" panel.
  void showNextPongSample();
  // The address put into pongs and query hits.
  std::uint32_t advertisedAddress() const;

  void onSocketEvent(Socket socket, int event, int error) override;
  void onLookupDone(platform::LookupHandle handle, int error, std::uint32_t address) override;

  platform::EventLoop& loop() { return loop_; }
  ui::Dialogs& dialogs() { return dialogs_; }
  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }
  net::ConnectionTable& connections() { return connections_; }
  net::TransferTable& transfers() { return transfers_; }
  LookupTable& lookups() { return lookups_; }
  const platform::Guid& clientId() const { return clientId_; }
  const platform::Guid& ourPingId() const { return ourPingId_; }
  std::int32_t tickCount() const { return tickCount_; }
  Socket listener() const { return listener_; }
  // The port the listener is bound to (the system's choice when configured as 0).
  std::uint16_t listeningPort() const;
  std::uint32_t localAddress() const { return localAddress_; }
  gnutella::RouteTable& routes() { return routes_; }
  TrafficCounters& counters() { return counters_; }
  NetworkTotals& totals() { return totals_; }
  PongSampleRing& pongSamples() { return pongSamples_; }
  const platform::Guid& ourQueryId() const { return ourQueryId_; }
  // The shared library's size as pongs and hits advertise it: that of the
  // current table.
  std::uint32_t fileCount() const { return table_->fileCount(); }
  std::uint32_t kilobytesShared() const { return table_->kilobytesShared(); }

 private:
  void acceptLink();
  void connectDone(Socket socket, int error);
  void outgoingHandshake(Socket socket);
  void flushLink(Socket socket);
  void recordRoute(const platform::Guid& id, Socket socket);
  // A Gnutella link that has completed its handshake.
  bool isLink(Socket socket) const;
  // Releases a link whose connection failed or whose peer closed, and its socket.
  void dropLink(Socket socket);
  // Registers an outgoing link's socket, starts its connection attempt and
  // enters its slot.
  void connectOutgoing(Socket socket, const platform::Endpoint& remote);
  PageValues pageValues() const;
  // The scanner's reports, on the loop thread.
  void scanProgress(std::uint32_t count);
  std::uint32_t now() const;
  // The close event of an upload or status-page socket.
  void closeUpload(Socket socket);
  void pumpUploadAt(int index);
  void waitForThrottle(int index);
  void showUploadStatus(Socket socket, double percent, double rate);
  void continueStatusPage(Socket socket);
  void endStatusPage(Socket socket);
  void closeAllTransfers();
  void publishTable(library::FileTablePtr table);

  platform::EventLoop& loop_;
  ServentOptions options_;
  PageHooks* hooks_ = nullptr;
  bool running_ = false;

  ui::Dialogs dialogs_;
  Settings settings_;
  platform::ProfileFile profile_;
  platform::Guid clientId_{};
  platform::Guid ourPingId_{};
  net::ConnectionTable connections_;
  net::TransferTable transfers_;
  LookupTable lookups_;
  std::int32_t tickCount_ = 0;
  Socket listener_ = platform::kInvalidSocket;
  std::uint32_t localAddress_ = 0;
  gnutella::RouteTable routes_;
  TrafficCounters counters_;
  NetworkTotals totals_;
  PongSampleRing pongSamples_;
  platform::Guid ourQueryId_{};
  library::FileTablePtr table_;
  // Mirrors of the current table's counts, kept in step by publishTable.
  std::unique_ptr<library::Scanner> scanner_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // one read's bytes
  std::vector<std::uint8_t> forwardCopy_;    // the descriptor being forwarded
  std::unique_ptr<platform::Timer> tickTimer_;
  // Uploads waiting for their throttle, by transfer table index.
  std::array<bool, net::kTransferCount> throttleWait_{};
  int throttleWaitCount_ = 0;
  std::unordered_map<Socket, std::unique_ptr<http::StatusPageSend>> statusPages_;
};

}  // namespace qv::core
