#include "core/servent.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gnutella/bye.h"
#include "http/download_list.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace qv::core {

namespace {

constexpr const char* kHashCacheName = "sharehash.dat";
// Every 20th tick is a slow one: the first, the 21st, ...
constexpr std::uint32_t kSlowEvery = 20;
constexpr std::uint32_t kSlowMs = kSlowEvery * kTickMs;

}  // namespace

std::function<std::uint32_t()> Servent::clock() const {
  return options_.clock ? options_.clock : std::function<std::uint32_t()>(platform::tickCount);
}

Servent::Servent(platform::EventLoop& loop, ServentOptions options)
    : loop_(loop),
      options_(std::move(options)),
      clock_(clock()),
      election_(clock()),
      library_(loop),
      links_(loop, counters_, clock()),
      listener_(loop, links_),
      connector_(loop, links_, hosts_, clock()),
      portMapping_(loop, clock()),
      router_(linkSender_, settings_, counters_),
      pingPong_(linkSender_, router_.routes(), settings_, identity_, library_, hosts_),
      queries_(linkSender_, settings_, identity_, library_),
      search_(linkSender_, router_.routes(), settings_),
      leafRouting_(linkSender_, library_),
      dispatcher_(linkSender_, router_, pingPong_, queries_, search_, leafRouting_, counters_,
                  clock(), options_.budgets),
      uploads_(loop, settings_, identity_, library_, counters_, transfers_, altLocs_, clock()),
      downloads_(loop, settings_, counters_, transfers_, clock()),
      pushAnswer_(loop, identity_, library_, uploads_, clock()),
      bootstrap_(loop, settings_, links_, hosts_, clock()) {
  hosts_.setSelf([this] {
    return net::SelfAddress{identity_.advertisedAddress(), identity_.listeningPort()};
  });
  if (options_.portMappers) portMapping_.setMappers(options_.portMappers());
  // What the router maps is what pongs, hits and the 0.6 headers carry.
  portMapping_.setOnChange([this](const net::MappingStatus& status) {
    if (status.state == net::MappingState::Mapped) {
      identity_.setMapped(status.outsideAddress, status.outsidePort);
    } else {
      identity_.setMapped(0, 0);
    }
  });
  listener_.setOnAccepted(
      [this](const platform::Endpoint& peer) { identity_.noteIncoming(peer.address); });
  // As an ultrapeer we offer our leaves to pass pushes on to them. A leaf
  // on this computer or in our own networks dials us where its connection
  // reached us; one from elsewhere, where we advertise ourselves (the
  // router's outside address when the port is mapped).
  links_.setPushProxyAt([this](std::uint32_t peer, std::optional<platform::Endpoint> reached) {
    const bool loopback = (peer & 0xFF) == 127;
    if (reached && (loopback || !node::isOutside(peer, reached->address))) return *reached;
    return platform::Endpoint{identity_.advertisedAddress(), identity_.advertisedPort()};
  });
  links_.setEvents(&dispatcher_);
  links_.setHttpHandoff(&uploads_);
  uploads_.setPushProxy(&leafPushProxy_, [this] { return links_.ultrapeer(); });
  links_.setGivHandoff(&downloads_);
  dispatcher_.setPushHandler(&pushAnswer_);
  dispatcher_.setLeafTables(&leafTables_);
  router_.setLeafTables(&leafTables_);
  router_.setNeighbourTables(&neighbourTables_);
  dispatcher_.setNeighbourTables(&neighbourTables_);
  dispatcher_.setDynamic(&dynamic_);
  search_.setLeafTables(&leafTables_);
  downloads_.setPush(
      [this](const gnutella::SearchResult& result) {
        return pushSender_.send(result.link, result.servent, result.fileIndex);
      },
      [this] { return identity_.localAddress(); });
  downloads_.setAltLocs(&altLocs_);
  downloads_.setSelf([this] {
    return platform::Endpoint{identity_.advertisedAddress(), identity_.advertisedPort()};
  });
  search_.setFirewalled([this] { return identity_.firewalled(); });
  search_.setOnResult(
      [this](const gnutella::SearchResult& result) { downloads_.offerSource(result); });
  links_.setByeFormat(&gnutella::byeMessages());
  links_.setLinksPerAddress(options_.linksPerAddress);
  library_.setOnPublished(
      [this](const library::FileTablePtr& table) { leafRouting_.libraryPublished(table); });
  queries_.setStatusSource([this] {
    gnutella::HitStatus status;
    status.push = identity_.firewalled();
    // Only a servent that cannot be reached names the proxies a push for it
    // may go through.
    if (status.push) status.pushProxies = links_.pushProxies();
    status.busy = transfers_.isFull();
    status.uploaded = counters_.uploadsStarted != 0;
    return status;
  });
  // The files the servent keeps beside its settings.
  const std::size_t slash = options_.settingsPath.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : options_.settingsPath.substr(0, slash + 1);
  library_.setHashCachePath(options_.hashCachePath.empty() ? folder + kHashCacheName
                                                           : options_.hashCachePath);
  // A servent without a settings file (benchmarks) keeps no download list.
  if (!options_.settingsPath.empty()) downloads_.setListPath(folder + http::kDownloadListName);
}

Servent::~Servent() {
  hooks_ = nullptr;  // the pages may already be gone
  shutdown();
}

void Servent::start() {
  if (running_) return;
  running_ = true;
  pingPong_.start();
  search_.start();

  profile_ = platform::ProfileFile(options_.settingsPath);
  node::loadSettings(profile_, settings_, platform::defaultDownloadFolder());
  identity_.renew();

  links_.init();
  links_.set06(settings_.gnutella06, [this] {
    return platform::Endpoint{identity_.advertisedAddress(), identity_.advertisedPort()};
  });
  election_.start(settings_.ultrapeer, settings_.gnutella06);
  links_.setUltrapeer(election_.ultrapeer(), kLeavesHeld);
  // Only a servent that chose its role itself gives it up to leaf guidance.
  links_.setMayStepDown(settings_.ultrapeer == node::UltrapeerMode::Auto);
  // An ultrapeer answers pings from its cache and sends its own searches
  // a few links at a time.
  pingPong_.setCaching(links_.ultrapeer());
  search_.setDynamic(links_.ultrapeer() ? &dynamic_ : nullptr);
  transfers_.init();
  connector_.lookups().clear();
  listen(identity_.port());
  if (hooks_) hooks_->createPages();
  hosts_.load(options_.hostCatcherPath);
  if (hooks_) hooks_->hostListLoaded();
  library_.start(scanRequest_);
  downloads_.restoreList();

  tickTimer_ = std::make_unique<platform::Timer>(loop_, [this] { tick(); });
  tickTimer_->start(kTickMs);
  asleep_ = false;
  slept_ = false;
  // The start-up is activity: the first slow refresh does not sleep.
  seenActivity_ = loop_.activity() - 1;
  turnWatcher_ = std::make_unique<platform::TurnWatcher>(loop_, [this] { onLoopTurn(); });
  tick();
}

std::string Servent::shutdown() {
  if (!running_) return notSaved_;
  running_ = false;
  turnWatcher_.reset();
  tickTimer_.reset();

  portMapping_.stop(options_.unmapWaitMs);
  listener_.close();
  node::PageValues values = pageValues_;
  if (savePortInEffect_) values.port = std::to_string(identity_.port());
  if (!node::saveSettings(profile_, identity_.clientId(), values, settings_)) {
    notSaved_ += "The settings could not be saved to " + options_.settingsPath + "\n";
  }
  library_.stop();
  connector_.releaseLookups();
  bootstrap_.stop();
  links_.closeAll();
  pushAnswer_.closeAll();
  uploads_.closeAll();
  if (!downloads_.saveList()) {
    notSaved_ += "The download list could not be saved beside " + options_.settingsPath + "\n";
  }
  downloads_.closeAll();
  transfers_.init();
  if (!hosts_.save(options_.hostCatcherPath)) {
    notSaved_ += "The host list could not be saved to " + options_.hostCatcherPath + "\n";
  }
  if (hooks_) hooks_->destroyPages();
  return notSaved_;
}

bool Servent::setPort(std::uint16_t port) {
  if (!listen(port)) return false;
  settings_.port = port;
  return true;
}

bool Servent::listen(std::uint16_t port) {
  if (listener_.reopen(port)) {
    const std::uint16_t opened = listener_.port();
    identity_.setListening(opened);
    portMapping_.want(opened, settings_.portmapping);
    if (options_.onListening) options_.onListening(opened);
    return true;
  }
  // Without a listener the servent still connects out, searches and
  // downloads; either way the user must learn why nobody reaches this port.
  // Nothing is mapped for a port nobody listens on.
  if (listener_.port() == 0) portMapping_.want(0, settings_.portmapping);
  const std::string outcome =
      listener_.port() != 0 ? "still listening on port " + std::to_string(listener_.port()) + "."
                            : "not listening for incoming connections.";
  const int error = listener_.error();
  const std::string text =
      error == EADDRINUSE
          ? "Port " + std::to_string(port) + " is already in use by another program: " + outcome
          : "Cannot listen on port " + std::to_string(port) + " (" + std::strerror(error) +
                "): " + outcome;
  std::fprintf(stderr, "quorvane: %s\n", text.c_str());
  if (hooks_) hooks_->showMessage(text);
  return false;
}

void Servent::tick() {
  const std::uint32_t now = clock_();
  const auto before = static_cast<std::uint32_t>(tickCount_);
  std::uint32_t count = before + 1;
  // The ticks slept through count as run.
  if (slept_) count += (now - lastTickAt_) / kTickMs;
  slept_ = false;
  // Slow: the first tick, then every 20th (200 ms); after a sleep, when any
  // of the ticks it counts would have been.
  const auto period = [](std::uint32_t n) { return (n + kSlowEvery - 1) / kSlowEvery; };
  const bool slow = period(count) != period(before);
  lastTickAt_ = now;
  if (asleep_) wake();  // a deadline has come
  // Counted without overflow: after about 248 days the count wraps instead.
  tickCount_ = static_cast<std::int32_t>(count);
  transfers_.countTransfers();
  links_.connections().countLinks();
  uploads_.tick();
  downloads_.tick();
  pushAnswer_.tick();
  dynamic_.tick();
  if (slow) slowRefresh();
  if (hooks_) hooks_->refresh(slow);
  settings_.keepupnet = static_cast<std::int32_t>(keepUpTarget_);
  connector_.keepUp(keepUpTarget_);
  pingPong_.tick();
  if (slow && tickTimer_) sleepIfIdle(now);
}

bool Servent::hasWork() const {
  if (links_.connections().anyInUse() || transfers_.anyInUse() || downloads_.waiting() ||
      pushAnswer_.connecting() != 0 || connector_.hasWork(keepUpTarget_)) {
    return true;
  }
  const std::uint32_t now = clock_();
  return bootstrap_.dueIn(now) == 0 || portMapping_.dueIn(now) == 0;
}

void Servent::sleepIfIdle(std::uint32_t now) {
  const std::uint64_t activity = loop_.activity();
  const bool quiet = activity == seenActivity_;
  seenActivity_ = activity;
  if (!quiet || hasWork()) return;
  asleep_ = true;
  slept_ = true;
  const std::uint32_t due = std::min(bootstrap_.dueIn(now), portMapping_.dueIn(now));
  if (due == platform::kNothingDue) {
    tickTimer_->stop();
    return;
  }
  // Whole slow periods, so that the tick wakes on the slow refresh's beat.
  const std::uint64_t periods = (std::uint64_t{due} + kSlowMs - 1) / kSlowMs;
  tickTimer_->startOnce(std::max<std::uint64_t>(periods, 1) * kSlowMs);
}

void Servent::onLoopTurn() {
  if (asleep_ && (loop_.activity() != seenActivity_ || hasWork())) wake();
}

void Servent::wake() {
  if (!running_ || !asleep_) return;
  asleep_ = false;
  tickTimer_->start(kTickMs);
}

void Servent::becomeUltrapeer() {
  // Links on which we are an ultrapeer's leaf are kept until they end: each
  // still carries our searches and our route table, and closing them would
  // cut us off until keep-up has dialled again. New greetings, ours and our
  // answers, say ultrapeer from now on, and keep-up replaces those links
  // with links between ultrapeers as they end.
  links_.setUltrapeer(true, kLeavesHeld);
  pingPong_.setCaching(true);
  search_.setDynamic(&dynamic_);
}

void Servent::slowRefresh() {
  if (election_.refresh(!identity_.firewalled(), settings_.conspeed)) becomeUltrapeer();
  links_.expireHandshakes();
  links_.expireIdleLinks();
  leafTables_.keepOnly([this](platform::Socket socket) { return links_.isLeaf(socket); });
  neighbourTables_.keepOnly(
      [this](platform::Socket socket) { return links_.isLink(socket) && !links_.isLeaf(socket); });
  if (links_.ultrapeer()) ultrapeerRouting_.refresh(clock_());
  links_.connections().refreshLinkRows();
  bootstrap_.refresh();
  portMapping_.tick();
}

}  // namespace qv::core
