// The servent and its port mapping, with a fake router: what the router maps
// is what the servent advertises and the gnutellaNet page shows; a new
// listen port is mapped instead of the old one; the shutdown removes the
// mapping; portmapping=0 asks the router nothing.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "dialog/ids.h"
#include "pages/pages.h"
#include "platform/inet.h"
#include "platform/port_mapper.h"
#include "support/held_port.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace qv {
namespace {

const std::uint32_t kOutside = platform::addressFromOctets(11, 0, 0, 1);
constexpr std::uint16_t kOutsidePort = 40000;  // not the listen port: the router picks

// The mutex guards the calls. snapshot copies them under the lock, so a check never reads the
// vector while note appends to it.
struct RouterLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Every add succeeds with the same outside endpoint and lifetime, whatever port is asked. Each add
// and remove is logged as "add <port>" or "remove <port>-><outsidePort>", the exact strings the
// tests compare.
class FakeRouter final : public platform::PortMapper {
 public:
  explicit FakeRouter(std::shared_ptr<RouterLog> log) : log_(std::move(log)) {}
  const char* method() const override { return "NAT-PMP"; }
  platform::PortMapResult add(std::uint16_t port, std::uint16_t, std::uint32_t, int) override {
    note("add " + std::to_string(port));
    platform::PortMapResult r;
    r.ok = true;
    r.outsideAddress = kOutside;
    r.outsidePort = kOutsidePort;
    r.lifetime = 3600;
    return r;
  }
  bool remove(std::uint16_t port, std::uint16_t outsidePort, int) override {
    note("remove " + std::to_string(port) + "->" + std::to_string(outsidePort));
    return true;
  }

 private:
  void note(std::string call) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.push_back(std::move(call));
  }
  std::shared_ptr<RouterLog> log_;
};

struct MappedServent {
  platform::EventLoop loop;
  test::Sandbox box;
  // Shared ownership, because each FakeRouter that the portMappers factory builds holds a copy.
  // The test keeps reading the log after the servent has shut down.
  std::shared_ptr<RouterLog> log = std::make_shared<RouterLog>();
  dialog::Dialogs dialogs;
  std::unique_ptr<core::Servent> servent;
  std::unique_ptr<pages::Pages> pages;

  explicit MappedServent(const std::string& settings) {
    box.write("q.ini", "[Gnutella]\nkeepupnet=0\ngwebcaches=\n" + settings);
    core::ServentOptions options{box.file("q.ini"), box.file("gnutella.net")};
    // The lambda captures log by value, so every mapper list it returns writes to this one log.
    options.portMappers = [log = log] {
      net::PortMapping::Mappers mappers;
      mappers.push_back(std::make_unique<FakeRouter>(log));
      return mappers;
    };
    servent = std::make_unique<core::Servent>(loop, std::move(options));
    pages = std::make_unique<pages::Pages>(*servent, dialogs);
    servent->start();
  }
  // Tests that call shutdown themselves get a second call here.
  ~MappedServent() { servent->shutdown(); }

  std::string pageLine() { return dialogs.gnutellaNet.at(dialog::ids::net::kPortMapping).text(); }
  bool pageSays(const std::string& text) {
    // Runs the loop until the page line equals text, and returns false if waitFor gives up first.
    return test::waitFor(loop, [&] { return pageLine() == text; });
  }
};

TEST(ServentPortMapping, AdvertisesWhatTheRouterMapsFollowsThePortAndRemovesItAtShutdown) {
  MappedServent s("port=0\n");
  // With port=0 the system picks the listen port. It is kept so the log entries can be checked
  // against it.
  const std::uint16_t first = s.servent->listener().port();
  ASSERT_TRUE(s.pageSays("Port mapped (NAT-PMP): 11.0.0.1:40000")) << s.pageLine();
  EXPECT_EQ(s.servent->identity().advertisedAddress(), kOutside);
  EXPECT_EQ(s.servent->identity().advertisedPort(), kOutsidePort);
  EXPECT_FALSE(s.servent->identity().firewalled());

  // setPort(0) moves to a new system-picked port. The old mapping is removed by its router-given
  // outside port (40000) before the new port is added.
  ASSERT_TRUE(s.servent->setPort(0));
  const std::uint16_t second = s.servent->listener().port();
  ASSERT_NE(second, first);
  // The mapping calls happen as the loop runs, so wait for all three entries before comparing.
  ASSERT_TRUE(test::waitFor(s.loop, [&] { return s.log->snapshot().size() == 3; }));
  EXPECT_EQ(s.log->snapshot(),
            (std::vector<std::string>{"add " + std::to_string(first),
                                      "remove " + std::to_string(first) + "->40000",
                                      "add " + std::to_string(second)}));
  ASSERT_TRUE(s.pageSays("Port mapped (NAT-PMP): 11.0.0.1:40000"));

  // No loop run follows, so the remove must be logged by the time shutdown returns.
  s.servent->shutdown();
  EXPECT_EQ(s.log->snapshot().back(), "remove " + std::to_string(second) + "->40000")
      << "removed before the shutdown returns";
  EXPECT_FALSE(s.servent->identity().mapped());
  EXPECT_NE(s.servent->identity().advertisedAddress(), kOutside);
}

TEST(ServentPortMapping, SwitchedOffOrNotListeningItAsksTheRouterNothing) {
  // The held port stays refused to the servent, giving the "not listening" case.
  const test::HeldPort taken(test::HeldPort::kRefused);
  const struct {
    std::string settings;
    const char* line;
  } cases[] = {
      {"port=0\nportmapping=0\n", "Port mapping off"},
      {"port=" + std::to_string(taken.port()) + "\n", "Port not mapped: not listening"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    MappedServent s(c.settings);
    ASSERT_TRUE(s.pageSays(c.line)) << s.pageLine();
    // Gives any late router call 100 ms to show up before the log is checked to be empty.
    test::runFor(s.loop, 100);
    s.servent->shutdown();
    EXPECT_TRUE(s.log->snapshot().empty());
    EXPECT_FALSE(s.servent->identity().mapped());
  }
}

}  // namespace
}  // namespace qv
