// Keeping the listen port mapped on the router, with fake mappers in place
// of NAT-PMP and UPnP: the order they are tried in and the fall-back, renewal
// at half the lease by the mapper that mapped it, a new port replacing the
// old mapping, the off switch, and removal when stopping (also while a
// router hangs, and for a mapping that lands after the stop).
#include "net/port_mapping.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inet.h"
#include "support/wait_for.h"

namespace qv::net {
namespace {

using platform::addressFromOctets;

// Outside address that every successful fake add() reports; status and text checks expect it,
// shown as 11.0.0.1.
const std::uint32_t kOutside = addressFromOctets(11, 0, 0, 1);

// What the fakes were asked, in order, from every thread.
struct CallLog {
  // Guards calls and gateOpen, and is the mutex a held add() waits on, so setGate and the waiter
  // read one value.
  std::mutex mutex;
  std::vector<std::string> calls;
  // While closed, a fake whose `waits` is set holds its add() here.
  std::condition_variable opened;
  bool gateOpen = true;

  void note(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Counted through a copy taken under the lock, so polling from callsReach sees a consistent
  // size.
  std::size_t count() { return snapshot().size(); }
  // The flag changes under the lock and the notify follows its release; the waiter's predicate
  // rechecks gateOpen, so opening before it sleeps is not missed.
  void setGate(bool open) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      gateOpen = open;
    }
    opened.notify_all();
  }
};

class FakeMapper final : public platform::PortMapper {
 public:
  // `lifetime` granted; `error` empty: add() succeeds.
  FakeMapper(const char* name, std::shared_ptr<CallLog> log, std::string error,
             std::uint32_t lifetime = 3600, bool waits = false)
      : name_(name),
        log_(std::move(log)),
        error_(std::move(error)),
        lifetime_(lifetime),
        waits_(waits) {}

  const char* method() const override { return name_; }

  // The call is logged before any wait, so a test can see an add() still held at the closed gate;
  // the trailing int is ignored.
  platform::PortMapResult add(std::uint16_t port, std::uint16_t outsidePort, std::uint32_t lifetime,
                              int) override {
    log_->note(std::string(name_) + " add " + std::to_string(port) + "->" +
               std::to_string(outsidePort) + " " + std::to_string(lifetime));
    if (waits_) {
      std::unique_lock<std::mutex> lock(log_->mutex);
      log_->opened.wait(lock, [this] { return log_->gateOpen; });
    }
    platform::PortMapResult result;
    result.error = error_;
    // An empty error means success, and only then are address, port and lifetime filled in.
    result.ok = error_.empty();
    if (result.ok) {
      result.outsideAddress = kOutside;
      result.outsidePort = outsidePort;
      // Grants the fake's own lifetime_, not the one asked: the log always shows 3600 requested,
      // yet a fixture built with 600 makes renewal fall due at 300 seconds.
      result.lifetime = lifetime_;
    }
    return result;
  }

  // Always succeeds and only logs, so tests can see which mapper was asked to remove which port
  // pair.
  bool remove(std::uint16_t port, std::uint16_t outsidePort, int) override {
    log_->note(std::string(name_) + " remove " + std::to_string(port) + "->" +
               std::to_string(outsidePort));
    return true;
  }

  // Later answers of add(): "" maps.
  void setError(std::string error) { error_ = std::move(error); }

 private:
  const char* name_;
  std::shared_ptr<CallLog> log_;
  std::string error_;
  std::uint32_t lifetime_;
  bool waits_;
};

// A PortMapping with two fakes, a fake clock and the statuses it told.
struct Fixture {
  platform::EventLoop loop;
  // Fake clock in milliseconds, advanced by the tests; PortMapping reads it only through the
  // lambda given to mapping.
  std::uint32_t now = 1000;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // Kept after ownership passes to mapping, so a test can change a fake's later answers with
  // setError.
  FakeMapper* natpmp = nullptr;
  FakeMapper* upnp = nullptr;
  std::vector<MappingStatus> told;
  // Declared last, so it is destroyed first, before told, now and the loop, which its clock lambda
  // and change callback use.
  PortMapping mapping{loop, [this] { return now; }};

  Fixture(std::string natpmpError, std::string upnpError, std::uint32_t lifetime = 3600,
          bool natpmpWaits = false) {
    auto a =
        std::make_unique<FakeMapper>("NAT-PMP", log, std::move(natpmpError), lifetime, natpmpWaits);
    auto b = std::make_unique<FakeMapper>("UPnP", log, std::move(upnpError), lifetime);
    natpmp = a.get();
    upnp = b.get();
    PortMapping::Mappers mappers;
    mappers.push_back(std::move(a));
    mappers.push_back(std::move(b));
    // NAT-PMP goes in first; the first test expects mappers to be asked in this order.
    mapping.setMappers(std::move(mappers));
    mapping.setOnChange([this](const MappingStatus& s) { told.push_back(s); });
  }

  // Runs the loop until the status reaches the state; tests assert on the result.
  bool settlesIn(MappingState state) {
    return test::waitFor(loop, [&] { return mapping.status().state == state; });
  }
  bool callsReach(std::size_t n) {
    return test::waitFor(loop, [&] { return log->count() >= n; });
  }
};

// A NAT-PMP success ends the attempt; a NAT-PMP failure falls back to UPnP; if both fail, the
// state is Failed, both reasons are listed in order, and the outside address and port are zero.
TEST(PortMapping, TriesNatPmpThenUpnpAndTellsWhatMappedOrWhyNot) {
  const struct {
    const char* natpmpError;
    const char* upnpError;
    MappingState state;
    std::vector<std::string> calls;
    const char* text;
  } cases[] = {
      {"",
       "",
       MappingState::Mapped,
       {"NAT-PMP add 6346->6346 3600"},
       "Port mapped (NAT-PMP): 11.0.0.1:6346"},
      {"no gateway",
       "",
       MappingState::Mapped,
       {"NAT-PMP add 6346->6346 3600", "UPnP add 6346->6346 3600"},
       "Port mapped (UPnP): 11.0.0.1:6346"},
      {"no answer",
       "no UPnP gateway",
       MappingState::Failed,
       {"NAT-PMP add 6346->6346 3600", "UPnP add 6346->6346 3600"},
       "Port not mapped: NAT-PMP no answer, UPnP no UPnP gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f(c.natpmpError, c.upnpError);
    f.mapping.want(6346, true);
    EXPECT_EQ(f.mapping.status().state, MappingState::Trying) << "never waits for the router";
    ASSERT_TRUE(f.settlesIn(c.state));
    EXPECT_EQ(f.log->snapshot(), c.calls);
    EXPECT_EQ(mappingText(f.mapping.status()), c.text);
    const bool mapped = c.state == MappingState::Mapped;
    EXPECT_EQ(f.mapping.status().outsideAddress, mapped ? kOutside : 0u);
    EXPECT_EQ(f.mapping.status().outsidePort, mapped ? 6346 : 0);
  }
}

// With 600 seconds granted, renewal falls due at 300: at 299 nothing is asked, one second later
// UPnP, the mapper that mapped, is asked again without NAT-PMP first.
TEST(PortMapping, RenewsAtHalfTheLeaseWithTheMapperThatMappedIt) {
  Fixture f("no gateway", "", 600);
  f.mapping.want(6346, true);
  ASSERT_TRUE(f.settlesIn(MappingState::Mapped));
  ASSERT_EQ(f.log->count(), 2u);
  f.now += 299 * 1000;
  f.mapping.tick();
  test::runFor(f.loop, 20);
  EXPECT_EQ(f.log->count(), 2u) << "renewed before half the lease";
  f.now += 1000;
  f.mapping.tick();
  ASSERT_TRUE(f.callsReach(3));
  EXPECT_EQ(f.log->snapshot()[2], "UPnP add 6346->6346 3600");
  // Waits until the renewal's outcome has been told as a third status.
  ASSERT_TRUE(test::waitFor(f.loop, [&] { return f.told.size() == 3; }));
  EXPECT_EQ(f.mapping.status().state, MappingState::Mapped);

  // The next renewal finds neither router willing: the mapping is lost.
  f.upnp->setError("router refused");
  f.now += 300 * 1000;
  f.mapping.tick();
  // When UPnP refuses, NAT-PMP is tried next and also fails; the state is Lost rather than the
  // Failed of a first attempt, and UPnP's reason is listed first.
  ASSERT_TRUE(f.settlesIn(MappingState::Lost));
  EXPECT_EQ(f.log->snapshot().back(), "NAT-PMP add 6346->6346 3600");
  EXPECT_EQ(mappingText(f.mapping.status()),
            "Port mapping lost: UPnP router refused, NAT-PMP no gateway");
  EXPECT_EQ(f.mapping.status().outsideAddress, 0u);
}

// A lifetime of 0 is renewed after permanentRenewMs, not after half a lease: one millisecond early
// nothing is asked, at that time a second add is made.
TEST(PortMapping, APermanentLeaseIsCheckedOnItsOwnSchedule) {
  Fixture f("", "", 0);
  f.mapping.want(6346, true);
  ASSERT_TRUE(f.settlesIn(MappingState::Mapped));
  f.now += PortMappingTimes{}.permanentRenewMs - 1;
  f.mapping.tick();
  test::runFor(f.loop, 20);
  EXPECT_EQ(f.log->count(), 1u);
  f.now += 1;
  f.mapping.tick();
  ASSERT_TRUE(f.callsReach(2));
}

TEST(PortMapping, ANewPortReplacesTheOldMapping) {
  Fixture f("", "");
  f.mapping.want(6346, true);
  ASSERT_TRUE(f.settlesIn(MappingState::Mapped));
  f.mapping.want(6346, true);  // the same port again asks nothing
  // A different port first removes the old mapping through the mapper that made it, then adds the
  // new one.
  f.mapping.want(7000, true);
  ASSERT_TRUE(f.callsReach(3));
  ASSERT_TRUE(f.settlesIn(MappingState::Mapped));
  EXPECT_EQ(f.log->snapshot(),
            (std::vector<std::string>{"NAT-PMP add 6346->6346 3600", "NAT-PMP remove 6346->6346",
                                      "NAT-PMP add 7000->7000 3600"}));
  EXPECT_EQ(f.mapping.status().outsidePort, 7000);
}

// The add for 6346 is held at the gate while the port changes to 7000; after release the 7000 add
// comes first, then the late 6346 mapping is removed, and the status ends on 7000.
TEST(PortMapping, AMappingThatLandsForAnOldPortIsTakenAwayAgain) {
  Fixture f("", "", 3600, true);
  f.log->setGate(false);
  f.mapping.want(6346, true);
  ASSERT_TRUE(f.callsReach(1));
  f.mapping.want(7000, true);
  f.log->setGate(true);
  ASSERT_TRUE(f.callsReach(3));
  ASSERT_TRUE(f.settlesIn(MappingState::Mapped));
  EXPECT_EQ(f.mapping.status().outsidePort, 7000);
  EXPECT_EQ(f.log->snapshot(),
            (std::vector<std::string>{"NAT-PMP add 6346->6346 3600", "NAT-PMP add 7000->7000 3600",
                                      "NAT-PMP remove 6346->6346"}));
}

// Switched off from the start, neither want() nor a tick an hour later asks anything; switched off
// after mapping, the state is Off with no outside address at once, and the remove follows.
TEST(PortMapping, TheOffSwitchAsksNothingAndRemovesWhatIsMapped) {
  {
    Fixture f("", "");
    f.mapping.want(6346, false);
    test::runFor(f.loop, 20);
    EXPECT_EQ(f.log->count(), 0u);
    EXPECT_EQ(mappingText(f.mapping.status()), "Port mapping off");
    f.now += 3600 * 1000;
    f.mapping.tick();
    test::runFor(f.loop, 20);
    EXPECT_EQ(f.log->count(), 0u);
  }
  Fixture f("", "");
  f.mapping.want(6346, true);
  ASSERT_TRUE(f.settlesIn(MappingState::Mapped));
  f.mapping.want(6346, false);
  EXPECT_EQ(f.mapping.status().state, MappingState::Off);
  EXPECT_EQ(f.mapping.status().outsideAddress, 0u);
  ASSERT_TRUE(f.callsReach(2));
  EXPECT_EQ(f.log->snapshot()[1], "NAT-PMP remove 6346->6346");
}

TEST(PortMapping, StoppingRemovesTheMappingAndTellsItGone) {
  Fixture f("no gateway", "");
  f.mapping.want(6346, true);
  ASSERT_TRUE(f.settlesIn(MappingState::Mapped));
  f.mapping.stop(2000);
  EXPECT_EQ(f.log->snapshot().back(), "UPnP remove 6346->6346") << "removed before stop returns";
  // After stop, the last status told is no longer Mapped and carries no outside address.
  ASSERT_FALSE(f.told.empty());
  EXPECT_NE(f.told.back().state, MappingState::Mapped);
  EXPECT_EQ(f.told.back().outsideAddress, 0u);
}

TEST(PortMapping, AHangingRouterDoesNotHoldTheStopAndWhatItMapsLateIsRemoved) {
  Fixture f("", "", 3600, true);
  f.log->setGate(false);
  f.mapping.want(6346, true);
  ASSERT_TRUE(f.callsReach(1));
  const std::size_t toldBefore = f.told.size();
  f.mapping.stop(0);  // returns while the router has not answered
  f.log->setGate(true);
  // The mapping the router made after all is removed by the thread itself,
  // and nothing is told any more.
  ASSERT_TRUE(f.callsReach(2));
  EXPECT_EQ(f.log->snapshot()[1], "NAT-PMP remove 6346->6346");
  test::runFor(f.loop, 20);
  // No status is told after the stop, even though the router's late add succeeded.
  EXPECT_EQ(f.told.size(), toldBefore);
  EXPECT_NE(f.mapping.status().state, MappingState::Mapped);
}

// A PortMapping with no mappers says it has no means of mapping; with mappers but port 0 it says
// it is not listening, and asks nothing.
TEST(PortMapping, WithoutMappersOrAPortNothingIsAsked) {
  platform::EventLoop loop;
  PortMapping mapping(loop, [] { return 0u; });
  mapping.want(6346, true);
  EXPECT_EQ(mappingText(mapping.status()), "Port not mapped: no means of mapping");
  Fixture f("", "");
  f.mapping.want(0, true);
  test::runFor(f.loop, 20);
  EXPECT_EQ(f.log->count(), 0u);
  EXPECT_EQ(mappingText(f.mapping.status()), "Port not mapped: not listening");
}

}  // namespace
}  // namespace qv::net
