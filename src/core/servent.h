// The servent: owns every table, the settings, the pages' models and its
// sockets, and reacts to the event loop's socket events, lookup completions
// and its own 10 ms tick. Several servents can share one loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/lookup_table.h"
#include "core/settings.h"
#include "net/connection_table.h"
#include "net/transfer_table.h"
#include "platform/event_loop.h"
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

inline constexpr int kTickMs = 10;
inline constexpr int kListenBacklog = 10;

struct ServentOptions {
  std::string settingsPath;                   // the settings file
  std::string hostCatcherPath = "gnutella.net";  // the host list file
};

// What the pages do when the servent starts and stops; the page layer
// implements it (the engine never depends on the pages).
class PageHooks {
 public:
  virtual ~PageHooks() = default;
  // The pages' own start-up: fill their controls from the settings.
  virtual void createPages() = 0;
  virtual void destroyPages() = 0;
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
  // (Re)opens the listening socket on the configured port.
  void openListener();
  void detectLocalAddress();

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

 private:
  void acceptLink();
  void connectDone(Socket socket, int error);
  void linkRead(Socket socket, const std::uint8_t* bytes, int n);
  // Releases a link whose connection failed or whose peer closed, and its socket.
  void dropLink(Socket socket);
  // Starts an outgoing link to `entry`, whose host is read only as a dotted address.
  void startLink(const std::string& entry);
  PageValues pageValues() const;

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
  std::unique_ptr<std::uint8_t[]> scratch_;  // one read's bytes
  std::unique_ptr<platform::Timer> tickTimer_;
};

}  // namespace qv::core
