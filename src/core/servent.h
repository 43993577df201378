// The servent: the composition root. It owns the loop reference, the
// settings, the identity and one object per subsystem, runs start-up and
// shutdown in order and fans its tick out. The subsystems do the work;
// several servents can share one loop. The pages are not its own: they
// register hooks, push the values the user sets, and read what they show.
//
// The tick runs every 10 ms while there is anything to watch: a connection
// at any stage, a transfer, a download waiting, keep-up with a host to dial,
// a fetch from a GWebCache, or any event on the loop within the last slow
// refresh. When a slow refresh finds none of that, the servent sleeps: the
// tick runs next at the earliest deadline left (a port mapping's renewal,
// the GWebCache back-off), or when the loop hands out an event or a front
// end calls wake(). The tick count goes on as if the tick had run through
// the sleep, and the first tick after it is a slow one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrap/bootstrapper.h"
#include "gnutella/dispatcher.h"
#include "gnutella/leaf_routing.h"
#include "gnutella/link_sender.h"
#include "gnutella/ping_pong.h"
#include "gnutella/push.h"
#include "gnutella/query_answer.h"
#include "gnutella/router.h"
#include "gnutella/search.h"
#include "gnutella/ultrapeer_routing.h"
#include "http/alt_locs.h"
#include "http/download_client.h"
#include "http/push_answer.h"
#include "http/transfer_table.h"
#include "http/upload_server.h"
#include "library/library.h"
#include "net/connector.h"
#include "net/host_catcher.h"
#include "net/link_layer.h"
#include "net/listener.h"
#include "net/port_mapping.h"
#include "node/counters.h"
#include "node/identity.h"
#include "node/settings.h"
#include "node/ultrapeer_election.h"
#include "platform/event_loop.h"
#include "platform/profile_file.h"

namespace qv::core {

// As an ultrapeer, the most 0.6 leaves held at once.
inline constexpr int kLeavesHeld = 30;

inline constexpr int kTickMs = 10;

struct ServentOptions {
  std::string settingsPath;                      // the settings file
  std::string hostCatcherPath = "gnutella.net";  // the host list file
  // The millisecond tick count the upload throttle measures with; the
  // system's monotonic clock when empty (tests give a fake one).
  std::function<std::uint32_t()> clock{};
  // Queries and pings one link may bring per second; the excess is dropped
  // and counted (0: no limit, for benchmarks of the dispatch path).
  gnutella::LinkBudgets budgets{};
  // The most incoming links one address may hold (load tools that speak
  // from one address raise it).
  int linksPerAddress = net::kLinksPerAddress;
  // The shared files' hash cache; empty: "sharehash.dat" in the settings
  // file's folder.
  std::string hashCachePath{};
  // Told the port each time the listener opens on one (at start, and after
  // a new port took effect), so that a caller who configured port 0 learns
  // the one the system picked.
  std::function<void(std::uint16_t)> onListening{};
  // Makes the means of mapping the listen port on the home router, tried in
  // the order returned (the program gives NAT-PMP, then UPnP IGD). Empty:
  // none, so a servent that is not the program (tests, benchmarks) never
  // asks a router for anything.
  std::function<net::PortMapping::Mappers()> portMappers{};
  // How long the shutdown waits for the router to remove the mapping.
  int unmapWaitMs = 2000;
};

// What the pages do when the servent starts, ticks and stops. The page layer
// implements it (the engine never depends on the pages). The values the user
// sets reach the servent the other way: the pages push them in through its
// setters (setKeepUpTarget, setScanRequest, setPageValues, the settings).
class PageHooks {
 public:
  // The pages' own start-up: fill their controls from the settings, set the
  // main window's first texts and show the first page.
  virtual void createPages() = 0;
  // The host list has been loaded (later in the start-up).
  virtual void hostListLoaded() = 0;
  virtual void destroyPages() = 0;
  // Every tick, after the engine's own work of the tick and before the
  // keep-up: the pages show the figures that change. `slow` on the first
  // tick and every 20th after it (200 ms): the counters and the connection
  // counts; the count of local searches every tick.
  virtual void refresh(bool slow) = 0;
  // A message for the user, to be shown once (why a port cannot be
  // listened on).
  virtual void showMessage(const std::string& text) = 0;

 protected:
  ~PageHooks() = default;
};

class Servent final {
 public:
  Servent(platform::EventLoop& loop, ServentOptions options);
  ~Servent();  // shuts down if still running
  Servent(const Servent&) = delete;
  Servent& operator=(const Servent&) = delete;

  void setPageHooks(PageHooks* hooks) { hooks_ = hooks; }

  // The number of links to keep up from the next tick on (0 until set).
  void setKeepUpTarget(std::uint32_t target) { keepUpTarget_ = target; }
  // The folders and extensions of the first scan, at start (none until set).
  void setScanRequest(library::ScanRequest request) { scanRequest_ = std::move(request); }
  // What the settings file keeps of the pages, as the shutdown saves it
  // (empty texts until set); when `portInEffect` the port the servent
  // listens on is saved instead of `port`.
  void setPageValues(node::PageValues values, bool portInEffect) {
    pageValues_ = std::move(values);
    savePortInEffect_ = portInEffect;
  }

  // The start-up sequence: settings and identity, tables, listener, pages,
  // host list, the first scan, then the tick (run once at once).
  void start();
  // The orderly shutdown: the port's mapping removed (waiting at most
  // ServentOptions::unmapWaitMs), listener closed, settings saved, scanner stopped, a
  // GWebCache fetch ended,
  // lookups and links closed, uploads and downloads closed, host list saved,
  // pages destroyed. Safe to call twice. What could not be saved, one line
  // each, for the front end to report (empty: everything was saved).
  std::string shutdown();
  bool running() const { return running_; }
  void tick();
  std::int32_t tickCount() const { return tickCount_; }
  // Ends a sleep: the tick runs again from the next 10 ms on. Front ends
  // call it for a user's command that did not come through the loop (a
  // click in the window); nothing when awake or not running.
  void wake();
  // Whether the tick sleeps (see above).
  bool asleep() const { return asleep_; }
  // A new listen port (0: one the system picks): the listener opens on it
  // before the old one closes; links and transfers stay, and pongs and hits
  // carry it from now on (and the router maps it instead of the old one). A port that cannot be
  // listened on changes nothing (the servent goes on listening where it did) and is told once per
  // attempt: on standard error and as a message for the pages
  // (PageHooks::showMessage). True when the servent listens on `port`.
  bool setPort(std::uint16_t port);

  platform::EventLoop& loop() { return loop_; }
  node::Settings& settings() { return settings_; }
  const node::Settings& settings() const { return settings_; }
  const node::Identity& identity() const { return identity_; }
  node::TrafficCounters& counters() { return counters_; }

  library::Library& library() { return library_; }
  net::LinkLayer& links() { return links_; }
  net::Listener& listener() { return listener_; }
  net::Connector& connector() { return connector_; }
  const net::PortMapping& portMapping() const { return portMapping_; }
  net::HostCatcher& hostCatcher() { return hosts_; }
  gnutella::Router& router() { return router_; }
  gnutella::PingPong& pingPong() { return pingPong_; }
  gnutella::QueryAnswer& queries() { return queries_; }
  gnutella::Search& search() { return search_; }
  gnutella::Dispatcher& dispatcher() { return dispatcher_; }
  http::TransferTable& transfers() { return transfers_; }
  http::UploadServer& uploads() { return uploads_; }
  // The download mesh's sources, which the file server reads and adds to.
  http::AltLocStore& altLocs() { return altLocs_; }
  http::DownloadClient& downloads() { return downloads_; }
  http::PushAnswer& pushAnswer() { return pushAnswer_; }
  bootstrap::Bootstrapper& bootstrapper() { return bootstrap_; }

 private:
  // Opens the listener on `port`; says why when it cannot.
  bool listen(std::uint16_t port);
  // Handshakes that took too long, the connection list's counts, asking
  // GWebCache servers for hosts when needed, and whether "auto" makes us an
  // ultrapeer now (every 20th tick).
  void slowRefresh();
  // From leaf to ultrapeer while running ("auto").
  void becomeUltrapeer();
  // Whether the tick has anything to watch now.
  bool hasWork() const;
  // After a slow refresh: stays awake, or sleeps until the earliest deadline.
  void sleepIfIdle(std::uint32_t now);
  // Each turn of the loop: a sleeping servent wakes when anything happened.
  void onLoopTurn();
  // The millisecond tick count transfers measure with.
  std::function<std::uint32_t()> clock() const;

  platform::EventLoop& loop_;
  ServentOptions options_;
  PageHooks* hooks_ = nullptr;
  std::uint32_t keepUpTarget_ = 0;
  library::ScanRequest scanRequest_;
  node::PageValues pageValues_;
  bool savePortInEffect_ = false;
  bool running_ = false;
  std::string notSaved_;  // what the shutdown could not save
  std::int32_t tickCount_ = 0;
  std::function<std::uint32_t()> clock_;
  std::uint32_t lastTickAt_ = 0;  // by clock_
  bool asleep_ = false;
  bool slept_ = false;              // the next tick is the first after a sleep
  std::uint64_t seenActivity_ = 0;  // the loop's activity at the last slow refresh

  // In dependency order: each member is built from those above it and torn
  // down before them.
  node::Settings settings_;
  platform::ProfileFile profile_;
  node::Identity identity_{settings_};
  node::TrafficCounters counters_;
  node::UltrapeerElection election_;
  library::Library library_;
  net::LinkLayer links_;
  gnutella::LinkLayerSender linkSender_{links_};  // the descriptor layer's view of links_
  net::HostCatcher hosts_;
  net::Listener listener_;
  net::Connector connector_;
  net::PortMapping portMapping_;
  gnutella::LeafTables leafTables_;       // as an ultrapeer: our leaves' query routing tables
  gnutella::LeafTables neighbourTables_;  // and our ultrapeer neighbours'
  gnutella::Router router_;
  gnutella::PingPong pingPong_;
  gnutella::QueryAnswer queries_;
  gnutella::Search search_;
  gnutella::PushSender pushSender_{linkSender_, settings_, identity_};
  gnutella::LeafRouting leafRouting_;
  gnutella::UltrapeerRouting ultrapeerRouting_{linkSender_, leafTables_, leafRouting_};
  gnutella::DynamicQueries dynamic_{linkSender_, neighbourTables_, settings_, clock_};
  gnutella::Dispatcher dispatcher_;
  http::TransferTable transfers_;
  http::AltLocStore altLocs_;
  http::LeafPushProxy leafPushProxy_{linkSender_, router_.pushRoutes()};
  http::UploadServer uploads_;
  http::DownloadClient downloads_;
  http::PushAnswer pushAnswer_;
  bootstrap::Bootstrapper bootstrap_;
  std::unique_ptr<platform::Timer> tickTimer_;
  std::unique_ptr<platform::TurnWatcher> turnWatcher_;
};

}  // namespace qv::core
