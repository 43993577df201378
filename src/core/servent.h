// The servent: the composition root. It owns the loop reference, the
// settings, the pages' models, the identity and one object per subsystem,
// runs start-up and shutdown in order and fans its 10 ms tick out. The
// subsystems do the work; several servents can share one loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrap/bootstrapper.h"
#include "common/counters.h"
#include "common/identity.h"
#include "common/settings.h"
#include "gnutella/dispatcher.h"
#include "gnutella/leaf_routing.h"
#include "gnutella/ping_pong.h"
#include "gnutella/query_answer.h"
#include "gnutella/router.h"
#include "gnutella/search.h"
#include "http/download_client.h"
#include "http/transfer_table.h"
#include "http/upload_server.h"
#include "library/library.h"
#include "net/connector.h"
#include "net/host_catcher.h"
#include "net/link_layer.h"
#include "net/listener.h"
#include "platform/event_loop.h"
#include "platform/profile_file.h"
#include "ui/model/dialogs.h"

namespace qv::core {

inline constexpr int kTickMs = 10;

struct ServentOptions {
  std::string settingsPath;                      // the settings file
  std::string hostCatcherPath = "gnutella.net";  // the host list file
  // The millisecond tick count the upload throttle measures with; the
  // system's monotonic clock when empty (tests give a fake one).
  std::function<std::uint32_t()> clock{};
  // Queries one link may bring per second; the excess is dropped and
  // counted (0: no limit, for benchmarks of the dispatch path).
  std::uint32_t queriesPerLinkPerSecond = gnutella::kQueriesPerLinkPerSecond;
  // The shared files' hash cache; empty: "sharehash.dat" in the settings
  // file's folder.
  std::string hashCachePath{};
};

// What the pages do when the servent starts and stops, and the values the
// engine takes from them when it needs them. The page layer implements it
// (the engine never depends on the pages); without it the values are empty.
class PageHooks {
 public:
  // The pages' own start-up: fill their controls from the settings, set the
  // main window's first texts and show the first page.
  virtual void createPages() = 0;
  // The host list has been loaded into its list box (later in the start-up).
  virtual void hostListLoaded() = 0;
  virtual void destroyPages() = 0;

  // The number of links to keep up (every tick).
  virtual std::uint32_t keepUpTarget() const = 0;
  // The folders and extensions of the first scan (at start, after the pages).
  virtual library::ScanRequest scanRequest() const = 0;
  // What the settings file keeps of the pages (at shutdown).
  virtual common::PageValues pageValues() const = 0;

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

  // The start-up sequence: settings and identity, tables, listener, pages,
  // host list, the first scan, then the tick (run once at once).
  void start();
  // The orderly shutdown: listener closed, settings saved, scanner stopped, a
  // GWebCache fetch ended,
  // lookups and links closed, uploads and downloads closed, host list saved,
  // pages destroyed. Safe to call twice.
  void shutdown();
  bool running() const { return running_; }
  void tick();
  std::int32_t tickCount() const { return tickCount_; }
  // A new listen port (0: one the system picks): the listener opens on it
  // before the old one closes; links and transfers stay, and pongs and hits
  // carry it from now on. A port that cannot be listened on changes nothing
  // (the servent goes on listening where it did) and is told once per
  // attempt: on standard error and as a message of the dialogs (see
  // ui::Dialogs::showMessage). True when the servent listens on `port`.
  bool setPort(std::uint16_t port);

  platform::EventLoop& loop() { return loop_; }
  ui::Dialogs& dialogs() { return dialogs_; }
  common::Settings& settings() { return settings_; }
  const common::Settings& settings() const { return settings_; }
  const common::Identity& identity() const { return identity_; }
  common::TrafficCounters& counters() { return counters_; }

  library::Library& library() { return library_; }
  net::LinkLayer& links() { return links_; }
  net::Listener& listener() { return listener_; }
  net::Connector& connector() { return connector_; }
  net::HostCatcher& hostCatcher() { return hosts_; }
  gnutella::Router& router() { return router_; }
  gnutella::PingPong& pingPong() { return pingPong_; }
  gnutella::QueryAnswer& queries() { return queries_; }
  gnutella::Search& search() { return search_; }
  gnutella::Dispatcher& dispatcher() { return dispatcher_; }
  http::TransferTable& transfers() { return transfers_; }
  http::UploadServer& uploads() { return uploads_; }
  http::DownloadClient& downloads() { return downloads_; }
  bootstrap::Bootstrapper& bootstrapper() { return bootstrap_; }

 private:
  // Opens the listener on `port`; says why when it cannot.
  bool listen(std::uint16_t port);
  // The network-information fields, the connection list's counts and the
  // "Connections:" panel, and asking GWebCache servers for hosts when needed
  // (every 20th tick).
  void slowRefresh();
  // The "Searches to local DB:" field (every tick).
  void fastRefresh();
  // The millisecond tick count transfers measure with.
  std::function<std::uint32_t()> clock() const;

  platform::EventLoop& loop_;
  ServentOptions options_;
  PageHooks* hooks_ = nullptr;
  bool running_ = false;
  std::int32_t tickCount_ = 0;

  // In dependency order: each member is built from those above it and torn
  // down before them.
  ui::Dialogs dialogs_;
  common::Settings settings_;
  platform::ProfileFile profile_;
  common::Identity identity_{settings_};
  common::TrafficCounters counters_;
  library::Library library_;
  net::LinkLayer links_;
  net::HostCatcher hosts_;
  net::Listener listener_;
  net::Connector connector_;
  gnutella::Router router_;
  gnutella::PingPong pingPong_;
  gnutella::QueryAnswer queries_;
  gnutella::Search search_;
  gnutella::LeafRouting leafRouting_;
  gnutella::Dispatcher dispatcher_;
  http::TransferTable transfers_;
  http::UploadServer uploads_;
  http::DownloadClient downloads_;
  bootstrap::Bootstrapper bootstrap_;
  std::unique_ptr<platform::Timer> tickTimer_;
};

}  // namespace qv::core
