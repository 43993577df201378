// The counters, the status panels and the replay of pong samples, driven
// tick by tick. Links are socket pairs entered in the servent's table, so a
// test decides exactly what one read holds and when each tick runs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core/servent.h"
#include "dialog/ids.h"
#include "gnutella/network_totals.h"
#include "gnutella/ping_pong.h"
#include "gnutella/route_table.h"
#include "library/library.h"
#include "net/host_catcher.h"
#include "node/identity.h"
#include "node/settings.h"
#include "pages/main_window.h"
#include "support/fake_links.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using platform::Socket;

TEST(PongSampleText, GroupsFilesAndSizesAndGoesUpAUnitBeyondThePanelsWidth) {
  const struct {
    gnutella::NetworkTotals sample;
    const char* text;
  } cases[] = {
      {{12, 1234567, 5242880}, "12 Hosts\r\n1 234 567 files\r\n5 120 MB\r\n"},
      {{1, 999, 1023}, "1 Hosts\r\n999 files\r\n0 MB\r\n"},
      {{2, 1000, 1024}, "2 Hosts\r\n1 000 files\r\n1 MB\r\n"},
      {{0, 0, 0}, "0 Hosts\r\n0 files\r\n0 MB\r\n"},
      // The largest amounts that keep their unit, and the next ones up.
      {{4, 99999999u, 102399999u}, "4 Hosts\r\n99 999 999 files\r\n99 999 MB\r\n"},
      {{5, 100000000u, 102400000u}, "5 Hosts\r\n100 M files\r\n97 GB\r\n"},
      {{6, 1234567890u, 1430198272u}, "6 Hosts\r\n1 234 M files\r\n1 363 GB\r\n"},
      // Files and kilobytes are unsigned: the largest values stay positive.
      {{3, 4294967295u, 4294967295u}, "3 Hosts\r\n4 294 M files\r\n4 095 GB\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::pongSampleText(c.sample), c.text) << c.text;
}

// Records every text the "gnutellaNet stats:" panel shows, with the tick it
// was shown on.
struct StatsPanelLog : dialog::DialogObserver {
  explicit StatsPanelLog(core::Servent& servent) : s(servent) {}
  void controlChanged(dialog::Control& control, dialog::Change what) override {
    if (control.id() != ids::main::kStatsText || what != dialog::Change::Text) return;
    texts.push_back(control.text());
    ticks.push_back(s.tickCount());
  }
  core::Servent& s;
  std::vector<std::string> texts;
  std::vector<int> ticks;
};

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { s->start(); }

  // A link as the accept path leaves it; the handshake optionally done.
  Socket addLink(bool handshaken) {
    Socket ours = platform::kInvalidSocket, theirs = platform::kInvalidSocket;
    EXPECT_TRUE(loop.socketPair(&ours, &theirs));
    s->links().adoptIncoming(ours, {});
    if (handshaken) s->links().connections().setHandshaken(ours);
    return ours;
  }

  // Runs ticks up to and including the next one that does the slow refresh.
  void tickToSlowRefresh() {
    do {
      s->tick();
    } while (s->tickCount() % 20 != 1);
  }

  std::string net(int id) { return s.dialogs().gnutellaNet.at(id).text(); }
  std::string stats() { return s.dialogs().main.at(ids::main::kStatsText).text(); }
  gnutella::PongSampleRing& ring() { return s->pingPong().pongSamples(); }

  platform::EventLoop loop;
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\n"};
};

TEST_F(StatisticsTest, TenPongsInOneReadAreShownOneTickEach) {
  const Socket link = addLink(true);
  std::string read;
  for (int i = 1; i <= 10; ++i) {
    read += test::makePong(s->pingPong().ourPingId(), 5, 0,
                           platform::addressFromOctets(127, 0, 0, i), 6346, 100, 2048)
                .bytes();
  }
  s->links().read(link, reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
  ASSERT_EQ(ring().pending, 10);

  StatsPanelLog log(*s);
  s.dialogs().main.addObserver(&log);
  const int first = s->tickCount() + 1;
  for (int i = 0; i < 12; ++i) s->tick();
  s.dialogs().main.removeObserver(&log);

  std::vector<std::string> expected;
  std::vector<int> ticks;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back(std::to_string(i) + " Hosts\r\n" +
                       (i == 10 ? "1 000" : std::to_string(100 * i)) + " files\r\n" +
                       std::to_string(2 * i) + " MB\r\n");
    ticks.push_back(first + i - 1);
  }
  EXPECT_EQ(log.texts, expected);
  EXPECT_EQ(log.ticks, ticks);
  EXPECT_EQ(ring().pending, 0);
  EXPECT_EQ(ring().readPosition, ring().writePosition);
}

TEST_F(StatisticsTest, WithoutAHandshakenLinkPendingSamplesAreDropped) {
  for (const bool withUnfinishedLink : {false, true}) {
    if (withUnfinishedLink) addLink(false);
    const int read = ring().readPosition;
    ring().push({1, 2, 3});
    ring().push({2, 4, 6});
    s.dialogs().main.at(ids::main::kStatsText).setText("kept");
    s->tick();
    EXPECT_EQ(ring().pending, 0) << withUnfinishedLink;
    EXPECT_EQ(ring().readPosition, read);
    EXPECT_EQ(stats(), "kept");
  }
}

TEST_F(StatisticsTest, ReplayWrapsTheRingAndAResetLeavesOlderSamplesToShowFirst) {
  ring().readPosition = ring().writePosition = gnutella::kPongSamples - 2;
  for (std::uint32_t hosts = 1; hosts <= 4; ++hosts) ring().push({hosts, 0, 0});
  EXPECT_EQ(ring().writePosition, 2);

  s->pingPong().showNextPongSample();
  EXPECT_EQ(stats(), "1 Hosts\r\n0 files\r\n0 MB\r\n");
  EXPECT_EQ(ring().readPosition, gnutella::kPongSamples - 1);
  EXPECT_EQ(ring().pending, 3);

  // A reset drops the count of pending samples, not the positions.
  s->pingPong().totals() = {9, 9, 9};
  s->pingPong().resetNetworkTotals();
  EXPECT_EQ(ring().pending, 0);
  EXPECT_EQ(s->pingPong().totals().hosts, 0u);
  EXPECT_EQ(s->pingPong().totals().files, 0u);
  EXPECT_EQ(s->pingPong().totals().kilobytes, 0u);
  ring().push({50, 0, 0});
  ASSERT_EQ(ring().pending, 1);

  // The next sample shown is the oldest unread one, across the wrap.
  s->pingPong().showNextPongSample();
  EXPECT_EQ(stats(), "2 Hosts\r\n0 files\r\n0 MB\r\n");
  EXPECT_EQ(ring().readPosition, 0);
  EXPECT_EQ(ring().pending, 0);
}

TEST_F(StatisticsTest, CountersRefreshEveryTwentiethTickAndLocalSearchesEveryTick) {
  // The tick run during the start-up has filled the fields already.
  for (int id : {ids::net::kMessages, ids::net::kLocalSearches, ids::net::kRoutingErrors,
                 ids::net::kDropped, ids::net::kDownloadCount, ids::net::kUploadCount}) {
    EXPECT_EQ(net(id), "0") << id;
  }
  const Socket link = addLink(true);
  s.dialogs()
      .gnutellaNet.findByName(ids::net::kConnectionList)
      ->insertRow(0, link, {"0.0.0.0", "Incoming", "OK: 0,0,0"});
  s->links().connections().countSent(link);
  s->links().connections().countSent(link);
  s->links().connections().countReceived(link);

  node::TrafficCounters& c = s->counters();
  c.messagesReceived = 11;
  c.localSearches = 12;
  c.routingErrors = 13;
  c.droppedMessages = 14;
  c.downloadsStarted = 15;
  c.uploadsStarted = -16;  // shown signed
  while (s->tickCount() % 20 != 0) {
    s->tick();
    EXPECT_EQ(net(ids::net::kLocalSearches), "12");
    EXPECT_EQ(net(ids::net::kMessages), "0") << "tick " << s->tickCount();
  }
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{"0.0.0.0|Incoming|OK: 0,0,0"});

  s->tick();
  EXPECT_EQ(s->tickCount() % 20, 1);
  EXPECT_EQ(net(ids::net::kMessages), "11");
  EXPECT_EQ(net(ids::net::kRoutingErrors), "13");
  EXPECT_EQ(net(ids::net::kDropped), "14");
  EXPECT_EQ(net(ids::net::kDownloadCount), "15");
  EXPECT_EQ(net(ids::net::kUploadCount), "-16");
  EXPECT_EQ(s.linkRows(), std::vector<std::string>{"0.0.0.0|Incoming|OK: 2,1,0"});

  c.localSearches = 13;
  s->tick();
  EXPECT_EQ(net(ids::net::kLocalSearches), "13");
}

TEST_F(StatisticsTest, CountersWrapPastTheirLargestValueAndShowSigned) {
  const Socket link = addLink(true);
  node::TrafficCounters& c = s->counters();
  c.messagesReceived = INT32_MAX;
  c.localSearches = INT32_MAX;
  const std::string query = test::makeQuery(test::testId(1), 1, 0, "wrap").bytes();
  s->links().read(link, reinterpret_cast<const std::uint8_t*>(query.data()), query.size());
  EXPECT_EQ(c.messagesReceived, INT32_MIN);
  EXPECT_EQ(c.localSearches, INT32_MIN);
  tickToSlowRefresh();
  EXPECT_EQ(net(ids::net::kMessages), "-2147483648");
  EXPECT_EQ(net(ids::net::kLocalSearches), "-2147483648");
}

TEST_F(StatisticsTest, ConnectionsPanelCountsHandshakenLinksAndActiveTransfers) {
  const std::string& panel = s.dialogs().main.at(ids::main::kConnectionsText).text();
  EXPECT_EQ(panel, "0 gnutellaNet\r\n0 uploads\r\n0 downloads");

  addLink(true);
  addLink(true);
  addLink(false);  // connected, handshake not done
  Socket pendingOurs, pendingTheirs;
  ASSERT_TRUE(loop.socketPair(&pendingOurs, &pendingTheirs));
  s->links().connections().addSlot(pendingOurs, net::SlotKind::Outgoing, {});  // still connecting

  // Transfers count while they have a file open.
  http::TransferTable& transfers = s->transfers();
  const struct {
    Socket socket;
    http::TransferKind kind;
    int file;
  } records[] = {{9001, http::TransferKind::Upload, 5},
                 {9002, http::TransferKind::Upload, 6},
                 {9003, http::TransferKind::Upload, -1},
                 {9004, http::TransferKind::Download, 7}};
  for (const auto& r : records) {
    transfers.addTransfer(r.socket, r.kind, {});
    transfers.record(transfers.find(r.socket)).file = r.file;
  }
  tickToSlowRefresh();
  EXPECT_EQ(panel, "2 gnutellaNet\r\n2 uploads\r\n1 downloads");
  transfers.init();  // the records hold no real files
}

// Ping/pong built on its own over fake links: the statistics it exposes as
// pongs for our ping come in and ticks replay them, and what it sends.
class PingPongAloneTest : public ::testing::Test {
 protected:
  PingPongAloneTest() {
    settings.myttl2 = 3;
    links.links = {{21, false}, {22, true}};
    pingPong.setOnStats([this](const gnutella::NetworkStats& stats) { heard.push_back(stats); });
    pingPong.start();
  }

  void pong(std::uint32_t address, std::uint32_t files, std::uint32_t kilobytes,
            const platform::Guid* id = nullptr) {
    const std::string bytes =
        test::makePong(id ? *id : pingPong.ourPingId(), 5, 0, address, 6346, files, kilobytes)
            .bytes();
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
    pingPong.handlePong(21, gnutella::readHeader(raw), raw + gnutella::kHeaderSize,
                        bytes.size() - gnutella::kHeaderSize);
  }

  platform::EventLoop loop;
  node::Settings settings;
  node::Identity identity{settings};
  library::Library library{loop};
  net::HostCatcher hosts;
  test::FakeLinks links;
  gnutella::RouteTable routes;
  gnutella::PingPong pingPong{links, routes, settings, identity, library, hosts};
  std::vector<gnutella::NetworkStats> heard;
};

TEST_F(PingPongAloneTest, TheFirstLinkStartsANewCountAndTicksReplayTheSamples) {
  pingPong.linkUp(21);  // no link counted yet: a new count
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].newCount);
  EXPECT_EQ(heard[0].sample.hosts, 0u);
  const platform::Guid id = pingPong.ourPingId();
  ASSERT_EQ(links.sent.size(), 2u) << "a ping on every link";
  for (const auto& sent : links.sent) EXPECT_EQ(sent.bytes, test::makePing(id, 3).bytes());
  EXPECT_TRUE(routes.replyRoute(id, [](platform::Socket) { return true; }).own);

  const platform::Guid stranger = test::testId(3);
  pong(platform::addressFromOctets(1, 2, 3, 4), 10, 2048);
  pong(platform::addressFromOctets(10, 0, 0, 1), 99, 99);          // private: not counted
  pong(platform::addressFromOctets(5, 6, 7, 8), 100000, 1024);     // implausible files left out
  pong(platform::addressFromOctets(9, 9, 9, 9), 5, 5, &stranger);  // not for our ping
  EXPECT_EQ(hosts.entries(), (std::vector<std::string>{"1.2.3.4:6346", "5.6.7.8:6346"}));
  ASSERT_EQ(heard.size(), 1u) << "pongs change nothing shown before a tick";

  links.counted = 2;
  for (int i = 0; i < 3; ++i) pingPong.tick();
  ASSERT_EQ(heard.size(), 3u) << "one sample per tick, two samples";
  EXPECT_FALSE(heard[1].newCount);
  EXPECT_EQ(heard[1].sample.hosts, 1u);
  EXPECT_EQ(heard[1].sample.files, 10u);
  EXPECT_EQ(heard[1].sample.kilobytes, 2048u);
  EXPECT_EQ(heard[2].sample.hosts, 2u);
  EXPECT_EQ(heard[2].sample.files, 10u);
  EXPECT_EQ(heard[2].sample.kilobytes, 3072u);
  EXPECT_EQ(pingPong.stats().sample.kilobytes, 3072u);

  // Without a link the samples still waiting are dropped, unseen.
  pong(platform::addressFromOctets(2, 2, 2, 2), 1, 1);
  links.counted = 0;
  pingPong.tick();
  links.counted = 1;
  pingPong.tick();
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(pingPong.pongSamples().pending, 0);

  // A later link only gets a ping of the running count.
  links.sent.clear();
  pingPong.linkUp(22);
  EXPECT_EQ(heard.size(), 3u);
  ASSERT_EQ(links.sent.size(), 1u);
  EXPECT_EQ(links.sent[0].socket, 22);
  EXPECT_EQ(pingPong.ourPingId(), id);
}

TEST(NetworkStatsText, ANewCountAndASampleAsThePanelShowsThem) {
  EXPECT_EQ(pages::networkStatsText({true, {}}), "0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping");
  EXPECT_EQ(pages::networkStatsText({false, {}}), "0 Hosts\r\n0 files\r\n0 MB\r\n");
  EXPECT_EQ(pages::networkStatsText({false, {3, 1500, 4096}}),
            "3 Hosts\r\n1 500 files\r\n4 MB\r\n");
}

}  // namespace
}  // namespace qv
