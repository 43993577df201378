#include "support/servent_harness.h"

#include <gtest/gtest.h>

#include "dialog/ids.h"
#include "net/host_catcher.h"
#include "platform/clock.h"

namespace qv::test {

namespace {
constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);
}

ServentHarness::ServentHarness(platform::EventLoop& loop, std::string settings,
                               const std::vector<std::string>& hosts, bool writeHosts,
                               gnutella::LinkBudgets budgets) {
  if (settings.find('[') == std::string::npos) settings = "[Gnutella]\n" + settings;
  // Tests reach nothing beyond 127.0.0.1: without a cache list of its own a
  // test servent gets none instead of the public one.
  if (settings.find("gwebcaches") == std::string::npos) {
    const std::size_t section = settings.find("[Gnutella]\n");
    if (section != std::string::npos) settings.insert(section + 11, "gwebcaches=\n");
  }
  box.write("quorvane.ini", settings);
  if (writeHosts) box.write("gnutella.net", net::formatHostCatcher(hosts));
  servent = std::make_unique<core::Servent>(
      loop, core::ServentOptions{box.file("quorvane.ini"), box.file("gnutella.net"),
                                 [this] { return fakeTime ? *fakeTime : platform::tickCount(); },
                                 budgets});
  pages = std::make_unique<pages::Pages>(*servent, dialogs());
}

ServentHarness::~ServentHarness() { servent->shutdown(); }

std::vector<std::string> ServentHarness::hostList() {
  const dialog::ListItems& items = dialogs().gnutellaNet.at(dialog::ids::net::kHostCatcher).items();
  return {items.begin(), items.end()};
}

std::vector<std::string> ServentHarness::linkRows() {
  std::vector<std::string> out;
  const dialog::Control* list = dialogs().gnutellaNet.findByName(dialog::ids::net::kConnectionList);
  for (const dialog::ListRow& row : list->rows()) {
    std::string text;
    for (std::size_t i = 0; i < row.texts.size(); ++i) text += (i ? "|" : "") + row.texts[i];
    out.push_back(text);
  }
  return out;
}

PairLink adoptPairLink(platform::EventLoop& loop, core::Servent& servent, bool handshaken) {
  PairLink link;
  if (!loop.socketPair(&link.ours, &link.theirs)) return link;
  servent.links().adoptIncoming(link.ours, {});
  if (handshaken) servent.links().connections().setHandshaken(link.ours);
  return link;
}

std::string sentOn(platform::EventLoop& loop, const PairLink& link) {
  std::string out;
  char buffer[4096];
  int n;
  while ((n = loop.recv(link.theirs, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void receiveOn(core::Servent& servent, const PairLink& link, std::string_view bytes) {
  servent.links().read(link.ours, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       bytes.size());
}

platform::Socket listenOnLoopback(platform::EventLoop& loop, int backlog,
                                  platform::SocketReceiver* sink, std::uint16_t* port) {
  const platform::Socket s = loop.tcpSocket();
  loop.bind(s, {kLoopback, 0});
  loop.listen(s, backlog);
  platform::Endpoint local;
  loop.localEndpoint(s, &local);
  *port = local.port;
  loop.select(s, platform::kEventAccept, sink);
  return s;
}

TestListener::TestListener(platform::EventLoop& loop)
    : loop_(loop), socket_(listenOnLoopback(loop, 16, this, &port_)) {}

TestListener::~TestListener() {
  for (platform::Socket s : accepted_) loop_.close(s);
  loop_.close(socket_);
}

void TestListener::onSocketEvent(platform::Socket socket, int event, int) {
  if (socket == socket_ && event == platform::kEventAccept) {
    const platform::Socket s = loop_.accept(socket_, nullptr);
    if (s != platform::kInvalidSocket) accepted_.push_back(s);
  }
}

std::string sharedIndex(core::Servent& servent, const std::string& name) {
  const library::FileTablePtr table = servent.library().fileTable();
  for (std::uint32_t i = 1; i <= table->fileCount(); ++i) {
    if (table->entry(i)->fileName == name) return std::to_string(i);
  }
  ADD_FAILURE() << name << " is not shared";
  return "0";
}

}  // namespace qv::test
