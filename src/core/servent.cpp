#include "core/servent.h"

#include <string>

#include "core/host_entry.h"
#include "core/product.h"
#include "gnutella/host_catcher_file.h"
#include "platform/paths.h"
#include "ui/model/ids.h"

namespace qv::core {

namespace ids = ui::ids;
using platform::kInvalidSocket;

namespace {

// A scan reads at most this many characters of each Config page field.
constexpr std::size_t kScanFieldLimit = 999;

library::FileTablePtr emptyTable() {
  auto table = std::make_shared<library::FileTable>();
  table->finish();
  return table;
}

std::string filesScannedText(std::uint32_t count) {
  return "Files Scanned: " + std::to_string(count);
}

}  // namespace

Servent::Servent(platform::EventLoop& loop, ServentOptions options)
    : loop_(loop),
      options_(std::move(options)),
      connections_(*dialogs_.gnutellaNet.findByName(ids::net::kConnectionList)),
      table_(emptyTable()),
      scratch_(new std::uint8_t[net::kReceiveBufferSize]) {
  connections_.init();
  transfers_.init();
  lookups_.clear();
}

Servent::~Servent() {
  hooks_ = nullptr;  // the pages may already be gone
  shutdown();
  loop_.detachSink(this);
}

void Servent::start() {
  if (running_) return;
  running_ = true;
  ourPingId_ = platform::makeGuid();
  // No search yet: an id nobody can match, so that no hit is taken for ours.
  ourQueryId_ = platform::makeGuid();

  profile_ = platform::ProfileFile(options_.settingsPath);
  clientId_ = platform::makeGuid();
  loadSettings(profile_, settings_, platform::defaultDownloadFolder());

  connections_.init();
  transfers_.init();
  lookups_.clear();
  detectLocalAddress();
  dialogs_.main.setCaption(kProductName);
  dialogs_.main.setVisible(true);
  openListener();
  if (hooks_) hooks_->createPages();
  gnutella::loadHostCatcher(options_.hostCatcherPath,
                            dialogs_.gnutellaNet.at(ids::net::kHostCatcher));
  if (hooks_) hooks_->hostListLoaded();

  scanner_ = std::make_unique<library::Scanner>(
      loop_, [this](std::uint32_t count) { scanProgress(count); },
      [this](library::FileTablePtr table) { publishTable(std::move(table)); });
  requestScan();

  tickTimer_ = std::make_unique<platform::Timer>(loop_, [this] { tick(); });
  tickTimer_->start(kTickMs);
  tick();
}

void Servent::shutdown() {
  if (!running_) return;
  running_ = false;
  tickTimer_.reset();

  if (listener_ != kInvalidSocket) {
    loop_.close(listener_);
    listener_ = kInvalidSocket;
  }
  saveSettings(profile_, clientId_, pageValues(), settings_);
  // A scan in progress stops early; its table is never published.
  scanner_.reset();
  publishTable(emptyTable());
  lookups_.releaseLookups(loop_);
  connections_.closeAllSlots(loop_);
  closeAllTransfers();
  gnutella::saveHostCatcher(options_.hostCatcherPath,
                            dialogs_.gnutellaNet.at(ids::net::kHostCatcher));
  if (hooks_) hooks_->destroyPages();
}

PageValues Servent::pageValues() const {
  const ui::Dialog& config = dialogs_.config;
  const ui::Dialog& monitor = dialogs_.monitor;
  PageValues v;
  v.downloadpath = config.at(ids::config::kDownloadFolder).text();
  v.databasepath = config.at(ids::config::kPaths).text();
  v.extlist = config.at(ids::config::kExtensions).text();
  v.port = config.at(ids::config::kPort).text();
  v.conspeed = config.at(ids::config::kSpeed).text();
  v.maxlsres = config.at(ids::config::kResultLimit).text();
  v.maxttl2 = config.at(ids::config::kMaxTtl).text();
  v.myttl2 = config.at(ids::config::kMyTtl).text();
  v.searchmon = monitor.at(ids::monitor::kEnabled).checked();
  v.searchmonNum = monitor.at(ids::monitor::kCount).text();
  v.throttle = config.at(ids::config::kThrottle).checked();
  v.keepupnet = dialogs_.gnutellaNet.at(ids::net::kKeepUp).text();
  v.forceipAddr = config.at(ids::config::kForcedAddress).text();
  v.forceip = config.at(ids::config::kForceIp).checked();
  return v;
}

void Servent::requestScan() {
  if (!scanner_) return;
  const ui::Dialog& config = dialogs_.config;
  library::ScanRequest request;
  request.directories = config.at(ids::config::kPaths).text().substr(0, kScanFieldLimit);
  request.extensions = config.at(ids::config::kExtensions).text().substr(0, kScanFieldLimit);
  scanner_->requestScan(std::move(request));
}

void Servent::scanProgress(std::uint32_t count) {
  dialogs_.config.at(ids::config::kFilesScanned).setText(filesScannedText(count));
}

void Servent::publishTable(library::FileTablePtr table) {
  table_ = std::move(table);
  // Only a scanner's table is reported; the empty one put in at shutdown is not.
  if (scanner_) scanProgress(table_->fileCount());
}

void Servent::detectLocalAddress() { platform::detectLocalAddress(&localAddress_); }

void Servent::openListener() {
  if (listener_ != kInvalidSocket) {
    loop_.select(listener_, 0, this);
    loop_.close(listener_);
    listener_ = kInvalidSocket;
  }
  const Socket s = loop_.tcpSocket();
  if (s == kInvalidSocket) return;
  const auto port = static_cast<std::uint16_t>(settings_.port & 0xFFFF);
  // A listener that cannot bind is closed rather than left to listen on a
  // port the system would pick at random.
  if (!loop_.bind(s, platform::Endpoint{0, port}) || !loop_.listen(s, kListenBacklog)) {
    loop_.close(s);
    return;
  }
  loop_.select(s, kListenerMask, this);
  listener_ = s;
}

std::uint16_t Servent::listeningPort() const {
  platform::Endpoint local;
  return loop_.localEndpoint(listener_, &local) ? local.port : 0;
}

void Servent::tick() {
  // Counted without overflow: after about 248 days the count wraps instead.
  tickCount_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(tickCount_) + 1);
  transfers_.countTransfers();
  connections_.countLinks();
  if (throttleWaitCount_ != 0) retryThrottledUploads();
  // The first tick, then every 200 ms.
  if (static_cast<std::uint32_t>(tickCount_) % 20 == 1) slowRefresh();
  fastRefresh();
  // Samples of a network this servent is no longer part of are not shown.
  if (connections_.linkCounts().handshaken == 0) pongSamples_.pending = 0;
  keepConnectionsUp();
  if (pongSamples_.pending > 0) showNextPongSample();
}

void Servent::keepConnectionsUp() {
  const std::uint32_t target =
      platform::leadingNumber(dialogs_.gnutellaNet.at(ids::net::kKeepUp).text(), false);
  settings_.keepupnet = static_cast<std::int32_t>(target);
  const net::LinkCounts& counts = connections_.linkCounts();
  if (static_cast<std::uint32_t>(counts.connected + counts.pending) >= target) return;

  // Entry 0 is never taken: the list's head stays for the user.
  ui::Control& hosts = dialogs_.gnutellaNet.at(ids::net::kHostCatcher);
  if (hosts.itemCount() < 2 || hosts.items()[1].empty()) return;
  const std::string entry = hosts.items()[1];
  hosts.deleteItem(1);
  openOutgoingLink(entry, false);
}

void Servent::openOutgoingLink(const std::string& entry, bool resolveNames) {
  if (entry.empty()) return;
  const Socket s = loop_.tcpSocket();
  if (s == kInvalidSocket) return;
  dialogs_.gnutellaNet.findByName(ids::net::kConnectionList)
      ->insertRow(0, s, {entry, "Outgoing", "Connecting"});
  HostEntry parts = splitHostEntry(entry);
  if (resolveNames) {
    // A name that cannot be found stays as typed and gives no address.
    std::uint32_t address = 0;
    if (platform::lookupBlocking(parts.host, &address)) {
      parts.host = platform::formatAddress(address);
    }
  }
  connectOutgoing(s, entryEndpoint(parts));
}

void Servent::connectOutgoing(Socket socket, const platform::Endpoint& remote) {
  loop_.select(socket, kOutgoingMask, this);
  loop_.connect(socket, remote);
  connections_.addSlot(socket, net::SlotKind::Outgoing, remote);
  // With every slot taken the link could never be served: drop it (and its
  // row) now rather than leave a socket that belongs to no table.
  if (connections_.find(socket) == 0) dropLink(socket);
}

void Servent::onSocketEvent(Socket socket, int event, int error) {
  switch (event) {
    case platform::kEventRead: {
      const int n = loop_.recv(socket, scratch_.get(), net::kReceiveBufferSize);
      if (n < 0) return;
      if (transfers_.isDownloadSocket(socket)) return;  // the download client reads these
      // An upload's requester has nothing more to say.
      if (transfers_.isUploadSocket(socket) || statusPages_.count(socket)) return;
      linkRead(socket, scratch_.get(), static_cast<std::size_t>(n));
      return;
    }
    case platform::kEventWrite:
      if (statusPages_.count(socket)) {
        continueStatusPage(socket);
      } else if (const int i = transfers_.find(socket);
                 i != 0 && transfers_.record(i).kind == net::TransferKind::Upload) {
        pumpUploadAt(i);
      } else {
        flushLink(socket);
      }
      return;
    case platform::kEventAccept:
      if (socket == listener_) acceptLink();
      return;
    case platform::kEventConnect:
      if (transfers_.isDownloadSocket(socket)) return;
      connectDone(socket, error);
      return;
    case platform::kEventClose:
      if (transfers_.isDownloadSocket(socket)) return;
      if (transfers_.isUploadSocket(socket) || statusPages_.count(socket)) {
        closeUpload(socket);
        return;
      }
      dropLink(socket);
      return;
    default:
      return;
  }
}

void Servent::acceptLink() {
  platform::Endpoint peer;
  const Socket s = loop_.accept(listener_, &peer);
  if (s == kInvalidSocket) return;
  connections_.addSlot(s, net::SlotKind::Incoming, peer);
  connections_.markConnected(s);
  loop_.select(s, kIncomingMask, this);
}

void Servent::connectDone(Socket socket, int error) {
  if (error != 0) {
    dropLink(socket);
    return;
  }
  outgoingHandshake(socket);
}

void Servent::dropLink(Socket socket) {
  connections_.removeSlot(socket);
  loop_.close(socket);
}

void Servent::onLookupDone(platform::LookupHandle handle, int error, std::uint32_t address) {
  std::optional<PendingLookup> record = lookups_.takeLookup(handle);
  if (!record) return;
  // The user removed the waiting row (and closed its socket) meanwhile.
  if (!loop_.isOpen(record->socket)) return;
  const std::string host = error == 0 ? platform::formatAddress(address) : record->host;
  connectOutgoing(record->socket, entryEndpoint(HostEntry{host, record->port}));
}

}  // namespace qv::core
