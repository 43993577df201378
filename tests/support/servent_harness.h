// A servent with its pages in a sandbox folder, for tests: its settings file
// and host list live in the sandbox, and it listens on a port the system picks
// unless the settings say otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "pages/pages.h"
#include "platform/event_loop.h"
#include "support/held_port.h"
#include "support/sandbox.h"

namespace qv::test {

class ServentHarness {
 public:
  // `settings` is the text of the settings file ("[Gnutella]\n" is put first
  // when it has no section line, and an empty "gwebcaches=" right after it
  // when the text names no cache list); `hosts` the lines of the host list file,
  // written only when `writeHosts`.
  // `budgets` as the servent's option (0: no limit).
  ServentHarness(platform::EventLoop& loop, std::string settings = "port=0\n",
                 const std::vector<std::string>& hosts = {}, bool writeHosts = true,
                 gnutella::LinkBudgets budgets = {});
  ~ServentHarness();  // shuts the servent down while its pages still exist

  core::Servent& operator*() { return *servent; }
  core::Servent* operator->() { return servent.get(); }
  // The dialogs the pages show and the servent's lists are drawn in.
  dialog::Dialogs& dialogs() { return *dialogStore; }

  // The host catcher list box's items.
  std::vector<std::string> hostList();
  // The connection list's rows as "host|type|info", top first.
  std::vector<std::string> linkRows();

  Sandbox box;
  // When set, the servent's millisecond clock reads this instead of the system's.
  std::optional<std::uint32_t> fakeTime;
  // Before the servent and the pages, which use them.
  std::unique_ptr<dialog::Dialogs> dialogStore = std::make_unique<dialog::Dialogs>();
  std::unique_ptr<core::Servent> servent;
  std::unique_ptr<pages::Pages> pages;
};

// The index the servent's library gives the shared file called `name` (the
// order the scan listed its folder), as a request names it; "0" and a test
// failure when no shared file has that name.
std::string sharedIndex(core::Servent& servent, const std::string& name);

// A link as the accept path makes one, from a socket pair: `ours` belongs to
// the servent (its handshake done when asked), the test uses `theirs`.
struct PairLink {
  platform::Socket ours = platform::kInvalidSocket;
  platform::Socket theirs = platform::kInvalidSocket;
};
PairLink adoptPairLink(platform::EventLoop& loop, core::Servent& servent, bool handshaken = true);
// Everything the servent has written to the link and not yet read.
std::string sentOn(platform::EventLoop& loop, const PairLink& link);
// One read of the link carrying `bytes`, handled at once.
void receiveOn(core::Servent& servent, const PairLink& link, std::string_view bytes);

// A listening socket on 127.0.0.1 that accepts and keeps every connection.
class TestListener final : public platform::SocketReceiver {
 public:
  explicit TestListener(platform::EventLoop& loop);
  ~TestListener();
  std::uint16_t port() const { return port_; }
  std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return static_cast<int>(accepted_.size()); }

  void onSocketEvent(platform::Socket socket, int event, int error) override;

 private:
  platform::EventLoop& loop_;
  std::uint16_t port_ = 0;  // before socket_: its initialiser sets the port
  platform::Socket socket_;
  std::vector<platform::Socket> accepted_;
};

// A socket listening on 127.0.0.1 at a port the system picks, reporting
// accepts to `sink`; `port` receives the port.
platform::Socket listenOnLoopback(platform::EventLoop& loop, int backlog,
                                  platform::SocketReceiver* sink, std::uint16_t* port);

}  // namespace qv::test
