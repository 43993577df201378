// The descriptor layer built alone: the dispatcher with its router, ping/pong,
// query answering, search and leaf routing over fake links and a fixed clock,
// with no servent and no sockets. What each link was sent and what its row
// counts are read straight from the fake.
#include "gnutella/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gnutella/dynamic_query.h"
#include "gnutella/leaf_tables.h"
#include "gnutella/qrp.h"
#include "gnutella/ultrapeer_routing.h"
#include "gnutella/vendor.h"
#include "library/library.h"
#include "net/host_catcher.h"
#include "node/counters.h"
#include "node/identity.h"
#include "node/settings.h"
#include "platform/event_loop.h"
#include "platform/inet.h"
#include "support/fake_links.h"
#include "support/scripted_peer.h"

namespace qv {
namespace {

using Counts = test::FakeLinks::Counts;
using Strings = std::vector<std::string>;

constexpr platform::Socket kA = 11, kB = 12, kC = 13, kUltrapeer = 14;
// Small, so that a test can run through it.
constexpr std::uint32_t kBudget = 3;

class DispatcherAloneTest : public ::testing::Test {
 protected:
  DispatcherAloneTest() {
    settings.myttl2 = 6;  // maxttl2 stays 7
    settings.forceip = true;
    settings.forceip_addr = platform::addressFromOctets(1, 2, 3, 4);
    settings.port = 6350;
    links.links = {
        {kA, false, false}, {kB, true, false}, {kC, false, false}, {kUltrapeer, true, true}};
    links.counted = 4;
    pingPong.start();
    search.start();
  }

  void dispatch(platform::Socket from, const test::Descriptor& d) {
    const std::string bytes = d.bytes();
    dispatcher.dispatchDescriptor(reinterpret_cast<const std::uint8_t*>(bytes.data()), from,
                                  bytes.size());
  }

  // The pong this servent answers a ping with: our address and port, an
  // empty library.
  std::string ourPong(const platform::Guid& id) const {
    return test::makePong(id, 6, 0, platform::addressFromOctets(1, 2, 3, 4), 6350, 0, 0).bytes();
  }

  platform::EventLoop loop;
  node::Settings settings;
  node::Identity identity{settings};
  node::TrafficCounters counters;
  library::Library library{loop};
  net::HostCatcher hosts;
  std::uint32_t now = 50'000;  // milliseconds, moved by hand
  test::FakeLinks links;
  gnutella::Router router{links, settings, counters};
  gnutella::PingPong pingPong{links, router.routes(), settings, identity, library, hosts};
  gnutella::QueryAnswer queries{links, settings, identity, library};
  gnutella::Search search{links, router.routes(), settings};
  gnutella::LeafRouting leafRouting{links, library};
  gnutella::Dispatcher dispatcher{links,
                                  router,
                                  pingPong,
                                  queries,
                                  search,
                                  leafRouting,
                                  counters,
                                  [this] { return now; },
                                  gnutella::LinkBudgets{kBudget, kBudget}};
};

// A ping is answered with our pong on its own link (counted sent there) and
// goes on, one hop further, to every other link but the ultrapeer's; the same
// id from another link is a duplicate: counted received, nothing else.
TEST_F(DispatcherAloneTest, APingIsAnsweredOnItsLinkAndForwardedOnceOneHopFurther) {
  const platform::Guid id = test::testId(1);
  dispatch(kA, test::makePing(id, 5, 2));

  const std::string forwarded = test::makePing(id, 4, 3).bytes();
  EXPECT_EQ(links.sentTo(kA), Strings{ourPong(id)});
  EXPECT_EQ(links.sentTo(kB), Strings{forwarded});
  EXPECT_EQ(links.sentTo(kC), Strings{forwarded});
  EXPECT_TRUE(links.sentTo(kUltrapeer).empty()) << "a leaf sends an ultrapeer only its own";
  EXPECT_EQ(links.countsOf(kA), (Counts{1, 1, 0}));
  EXPECT_EQ(links.countsOf(kB), (Counts{0, 1, 0}));
  EXPECT_EQ(links.countsOf(kC), (Counts{0, 1, 0}));

  links.sent.clear();
  dispatch(kB, test::makePing(id, 5, 2));
  dispatch(kC, test::makePing(id, 7, 0));
  EXPECT_TRUE(links.sent.empty()) << "a duplicate is neither answered nor forwarded";
  EXPECT_EQ(links.countsOf(kB), (Counts{1, 1, 0}));
  EXPECT_EQ(links.countsOf(kC), (Counts{1, 1, 0}));
  EXPECT_EQ(counters.messagesReceived, 3);
  EXPECT_EQ(counters.droppedMessages, 0);
}

// What is dropped before or at forwarding: nothing is carried on to another
// link (a ping is still answered once it is taken in), the descriptor counts
// as received, and the counters say why it went no further.
struct DropCase {
  const char* name;
  std::uint8_t function;
  std::uint8_t ttl;
  std::uint32_t lengthField;  // the header's; the payload's size too unless over the limit
  bool pongBack;
  std::int32_t routingErrors;
  std::uint32_t dropped;  // droppedMessages and the arrival link's row
};

std::ostream& operator<<(std::ostream& os, const DropCase& c) { return os << c.name; }

class DispatcherDropTest : public DispatcherAloneTest,
                           public ::testing::WithParamInterface<DropCase> {};

TEST_P(DispatcherDropTest, NothingGoesOnAndTheCountersSayWhy) {
  const DropCase& c = GetParam();
  const platform::Guid id = test::testId(2);
  // An over-long descriptor is judged by its header alone.
  const bool overLong = c.lengthField > gnutella::kMaxPayload;
  test::Descriptor d = test::makeDescriptor(c.function, id, c.ttl, 0,
                                            std::string(overLong ? 0 : c.lengthField, 'q'));
  d.lengthField = c.lengthField;

  dispatch(kA, d);

  if (c.pongBack) {
    EXPECT_EQ(links.sentTo(kA), Strings{ourPong(id)});
  } else {
    EXPECT_TRUE(links.sentTo(kA).empty());
  }
  for (platform::Socket other : {kB, kC, kUltrapeer}) EXPECT_TRUE(links.sentTo(other).empty());
  EXPECT_EQ(counters.messagesReceived, 1);
  EXPECT_EQ(counters.routingErrors, c.routingErrors);
  EXPECT_EQ(counters.droppedMessages, static_cast<std::int32_t>(c.dropped));
  EXPECT_EQ(links.countsOf(kA), (Counts{1, c.pongBack ? 1u : 0u, c.dropped}));
}

const DropCase kDropCases[] = {
    // name, function, ttl, length field, pong back, routing errors, dropped
    {"PingWithTtl0", gnutella::kPing, 0, 0, false, 0, 0},
    {"QueryWithTtl0", gnutella::kQuery, 0, 4, false, 0, 0},
    {"PingOverLongIsARoutingError", gnutella::kPing, 5, 64001, false, 1, 0},
    {"QueryOverLongIsARoutingError", gnutella::kQuery, 5, 0x10000, false, 1, 0},
    {"PingWhoseTtlRunsOutIsAnsweredAndDropped", gnutella::kPing, 1, 0, true, 0, 1},
    {"QueryWhoseTtlRunsOutIsDropped", gnutella::kQuery, 1, 4, false, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, DispatcherDropTest, ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& c) {
                           return std::string(c.param.name);
                         });

// A hit goes back only on the link its query came in on, one hop further and
// counted on no link's row; a hit for our own search is taken as results and
// goes nowhere.
TEST_F(DispatcherAloneTest, AHitGoesBackOnlyToTheLinkItsQueryCameIn) {
  const platform::Guid id = test::testId(3);
  dispatch(kA, test::makeQuery(id, 5, 0, "song"));
  EXPECT_EQ(counters.localSearches, 1);
  ASSERT_EQ(links.sentTo(kC), Strings{test::makeQuery(id, 4, 1, "song").bytes()});
  links.sent.clear();
  const Counts toA = links.countsOf(kA);

  const test::Descriptor hit =
      test::makeQueryHit(id, 5, 1, platform::addressFromOctets(5, 6, 7, 8), 6346, 64,
                         {{1, 100, "song.mp3"}}, test::testId(90));
  dispatch(kC, hit);
  test::Descriptor back = hit;
  back.ttl = 4;
  back.hops = 2;
  EXPECT_EQ(links.sentTo(kA), Strings{back.bytes()});
  EXPECT_EQ(links.sent.size(), 1u) << "nothing to any other link";
  EXPECT_EQ(links.countsOf(kA), toA) << "a routed reply counts on no row";
  EXPECT_EQ(search.resultCount(), 0u) << "not ours";

  search.queryAll("tune", 0);
  const platform::Guid ours = search.ourQueryId();
  links.sent.clear();
  dispatch(kB, test::makeQueryHit(ours, 5, 1, platform::addressFromOctets(5, 6, 7, 8), 6346, 64,
                                  {{2, 200, "tune.mp3"}}, test::testId(91)));
  EXPECT_TRUE(links.sent.empty());
  ASSERT_EQ(search.resultCount(), 1u);
  EXPECT_EQ(search.result(0)->fileName, "tune.mp3");
}

// A leaf answers its ultrapeer's ping but carries none of its requests on,
// and that is no dropped message.
TEST_F(DispatcherAloneTest, ARequestFromAnUltrapeerIsAnsweredButNotCarriedOn) {
  const platform::Guid ping = test::testId(4);
  dispatch(kUltrapeer, test::makePing(ping, 5, 0));
  dispatch(kUltrapeer, test::makeQuery(test::testId(5), 5, 0, "song"));

  EXPECT_EQ(links.sentTo(kUltrapeer), Strings{ourPong(ping)});
  EXPECT_EQ(links.sent.size(), 1u);
  EXPECT_EQ(counters.localSearches, 1);
  EXPECT_EQ(counters.droppedMessages, 0);
  EXPECT_EQ(links.countsOf(kUltrapeer), (Counts{2, 1, 0}));
}

// A link's queries, and its pings, beyond their budget for one second of the
// clock are dropped and counted, neither answered nor forwarded; other links
// are not charged, a link's pings do not spend its queries' budget (nor the
// other way round), and the next second the link has its budget again.
struct BudgetCase {
  const char* name;
  bool ping;
};

class DispatcherBudgetTest : public DispatcherAloneTest,
                             public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(DispatcherBudgetTest, DropsAndCountsTheExcessUntilTheNextSecond) {
  const bool ping = GetParam().ping;
  std::uint32_t next = 100;
  const auto request = [&](platform::Socket from, bool aPing) {
    const platform::Guid id = test::testId(next++);
    dispatch(from, aPing ? test::makePing(id, 5) : test::makeQuery(id, 5, 0, "x"));
  };
  const auto send = [&](platform::Socket from) { request(from, ping); };
  const auto forwardedToB = [&] { return links.sentTo(kB).size(); };
  // Pongs for pings, local searches for queries (the empty library answers none).
  const auto answered = [&]() -> std::size_t {
    return ping ? links.sentTo(kA).size() : static_cast<std::size_t>(counters.localSearches);
  };

  for (std::uint32_t i = 0; i < kBudget + 2; ++i) send(kA);
  EXPECT_EQ(forwardedToB(), kBudget);
  EXPECT_EQ(answered(), kBudget);
  EXPECT_EQ(counters.droppedMessages, 2);
  EXPECT_EQ(links.countsOf(kA), (Counts{kBudget + 2, ping ? kBudget : 0, 2}));

  request(kA, !ping);
  EXPECT_EQ(forwardedToB(), kBudget + 1) << "the other kind has a budget of its own";
  send(kC);
  EXPECT_EQ(forwardedToB(), kBudget + 2) << "another link has its own budget";
  EXPECT_EQ(links.countsOf(kC).dropped, 0u);

  now += 999;  // 50.999 s: still the same second
  send(kA);
  EXPECT_EQ(links.countsOf(kA).dropped, 3u);
  EXPECT_EQ(forwardedToB(), kBudget + 2);

  now += 1;
  for (std::uint32_t i = 0; i < kBudget; ++i) send(kA);
  EXPECT_EQ(links.countsOf(kA).dropped, 3u);
  EXPECT_EQ(forwardedToB(), 2 * kBudget + 2);
  EXPECT_EQ(counters.droppedMessages, 3);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DispatcherBudgetTest,
                         ::testing::Values(BudgetCase{"Queries", false}, BudgetCase{"Pings", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// Who the dispatcher hands pushes for us to: it records them.
class RecordingPushes final : public gnutella::PushHandler {
 public:
  const platform::Guid& ourServentId() const override { return ours; }
  void pushForUs(const platform::Guid& pushId, const gnutella::PushRequest& request,
                 platform::Socket link, std::uint32_t linkPeer) override {
    got.push_back({pushId, request, link, linkPeer});
  }
  struct Call {
    platform::Guid pushId;
    gnutella::PushRequest request;
    platform::Socket link;
    std::uint32_t linkPeer;
  };
  platform::Guid ours = test::testId(77, 0x11);
  std::vector<Call> got;
};

// A push travels towards its target along the link its hits came in on, and
// only there; one for a servent no hit has named goes nowhere and counts as
// dropped; one for us is handed to whoever answers pushes; a TTL of 0 ends it
// unread, and one that runs out on the way is dropped.
struct PushCase {
  const char* name;
  int target;  // 0: the servent whose hit came in on C, 1: one never seen, 2: us
  std::uint8_t ttl;
  bool forwardedToC;
  bool answered;
  std::uint32_t dropped;
};

std::ostream& operator<<(std::ostream& os, const PushCase& c) { return os << c.name; }

class DispatcherPushTest : public DispatcherAloneTest,
                           public ::testing::WithParamInterface<PushCase> {};

TEST_P(DispatcherPushTest, APushGoesOnlyTowardsItsTarget) {
  const PushCase& c = GetParam();
  RecordingPushes pushes;
  dispatcher.setPushHandler(&pushes);
  links.links[0].peer = platform::addressFromOctets(9, 8, 7, 6);
  const platform::Guid seen = test::testId(90, 0x22);
  // A hit for someone else's query teaches which link leads to `seen`.
  dispatch(kC, test::makeQueryHit(test::testId(5), 5, 1, platform::addressFromOctets(5, 6, 7, 8),
                                  6346, 64, {{3, 100, "song.mp3"}}, seen));
  links.sent.clear();
  const Counts before = links.countsOf(kA);
  const std::int32_t droppedBefore = counters.droppedMessages;

  const platform::Guid target = c.target == 0   ? seen
                                : c.target == 1 ? test::testId(91)
                                                : pushes.ours;
  const platform::Guid id = test::testId(6);
  const std::uint32_t requester = platform::addressFromOctets(11, 12, 13, 14);
  dispatch(kA, test::makePush(id, c.ttl, 2, target, 3, requester, 6500));

  if (c.forwardedToC) {
    EXPECT_EQ(links.sentTo(kC),
              Strings{test::makePush(id, c.ttl - 1, 3, target, 3, requester, 6500).bytes()});
    EXPECT_EQ(links.sent.size(), 1u) << "never flooded";
  } else {
    EXPECT_TRUE(links.sent.empty());
  }
  if (c.answered) {
    ASSERT_EQ(pushes.got.size(), 1u);
    EXPECT_EQ(pushes.got[0].pushId, id);
    EXPECT_EQ(pushes.got[0].request, (gnutella::PushRequest{pushes.ours, 3, requester, 6500}));
    EXPECT_EQ(pushes.got[0].link, kA);
    EXPECT_EQ(pushes.got[0].linkPeer, platform::addressFromOctets(9, 8, 7, 6));
  } else {
    EXPECT_TRUE(pushes.got.empty());
  }
  EXPECT_EQ(counters.droppedMessages - droppedBefore, static_cast<std::int32_t>(c.dropped));
  EXPECT_EQ(links.countsOf(kA),
            (Counts{before.received + 1, before.sent, before.dropped + c.dropped}));
}

const PushCase kPushCases[] = {
    // name, target, ttl, forwarded to C, answered, dropped
    {"KnownServentGoesOnItsLinkOnly", 0, 5, true, false, 0},
    {"UnknownServentIsDropped", 1, 5, false, false, 1},
    {"OurOwnIdIsAnswered", 2, 5, false, true, 0},
    {"Ttl0EndsUnread", 0, 0, false, false, 0},
    {"Ttl0ForUsIsNotAnswered", 2, 0, false, false, 0},
    {"TtlThatRunsOutIsDropped", 0, 1, false, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, DispatcherPushTest, ::testing::ValuesIn(kPushCases),
                         [](const ::testing::TestParamInfo<PushCase>& c) {
                           return std::string(c.param.name);
                         });

// The same push arriving again (over another path) is a duplicate: neither
// forwarded nor answered a second time.
TEST_F(DispatcherAloneTest, APushSeenBeforeIsADuplicate) {
  RecordingPushes pushes;
  dispatcher.setPushHandler(&pushes);
  const platform::Guid id = test::testId(8);
  dispatch(
      kA, test::makePush(id, 5, 0, pushes.ours, 1, platform::addressFromOctets(11, 1, 1, 1), 6500));
  dispatch(
      kB, test::makePush(id, 5, 0, pushes.ours, 1, platform::addressFromOctets(11, 1, 1, 1), 6500));
  EXPECT_EQ(pushes.got.size(), 1u);
}

// As an ultrapeer: our leaves' route table updates build their tables, a
// query reaches a leaf only when the leaf's table holds every word of it
// (at its last hop, whatever TTL it has left), pings and floods never reach
// a leaf, and what other links send is carried as before.
class UltrapeerDispatchTest : public DispatcherAloneTest {
 protected:
  static constexpr platform::Socket kPeer = 21, kOther = 22, kBlue = 23, kRed = 24, kSilent = 25;

  UltrapeerDispatchTest() {
    links.links = {{kPeer, true, false, 0, false},
                   {kOther, true, false, 0, false},
                   {kBlue, true, false, 0, true},
                   {kRed, true, false, 0, true},
                   {kSilent, true, false, 0, true}};
    links.counted = 5;
    dispatcher.setLeafTables(&tables);
    router.setLeafTables(&tables);
    search.setLeafTables(&tables);
    shareTable(kBlue, {"blue", "song"});
    shareTable(kRed, {"red", "song"});
    links.sent.clear();
  }

  // The leaf on `socket` sends the table of `words`, as our own leaf code
  // builds and frames it.
  void shareTable(platform::Socket socket, const std::vector<std::string>& words) {
    gnutella::QrpTable table;
    for (const std::string& word : words) table.addWord(word);
    std::uint8_t n = 0;
    for (const auto& bytes : gnutella::encodeQrpUpdate(table, [&] { return test::testId(++n); })) {
      dispatcher.dispatchDescriptor(bytes.data(), socket, bytes.size());
    }
  }

  gnutella::LeafTables tables;
};

TEST_F(UltrapeerDispatchTest, AQueryReachesOnlyTheLeavesWhoseTablesHoldAllItsWords) {
  struct Case {
    const char* text;
    std::uint8_t ttl;
    std::vector<platform::Socket> leaves;  // the leaves that get it
    bool onward;                           // it goes on to the other ultrapeer
  };
  const std::vector<Case> cases = {
      {"blue song", 3, {kBlue}, true},
      {"song", 3, {kBlue, kRed}, true},
      {"Song RED", 2, {kRed}, true},
      {"green song", 3, {}, true},
      {"blue song", 1, {kBlue}, false},  // its last hop: leaves only
      {"", 3, {}, true},
  };
  std::uint8_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ttl " + std::to_string(c.ttl));
    links.sent.clear();
    now += 1000;  // a second of its own: no case runs into the link's budget
    const platform::Guid guid = test::testId(++id);
    dispatch(kPeer, test::makeQuery(guid, c.ttl, 1, c.text));
    for (const platform::Socket leaf : {kBlue, kRed, kSilent}) {
      const bool gets = std::find(c.leaves.begin(), c.leaves.end(), leaf) != c.leaves.end();
      EXPECT_EQ(links.sentTo(leaf),
                gets ? Strings{test::makeQuery(guid, 1, 2, c.text).bytes()} : Strings{})
          << "leaf " << leaf;
    }
    EXPECT_EQ(links.sentTo(kOther).size(), c.onward ? 1u : 0u);
  }
}

TEST_F(UltrapeerDispatchTest, PingsAndLeafQueriesAreCarriedWithoutFloodingLeaves) {
  dispatch(kPeer, test::makePing(test::testId(1), 3, 0));
  EXPECT_EQ(links.sentTo(kOther).size(), 1u);
  for (const platform::Socket leaf : {kBlue, kRed, kSilent}) {
    EXPECT_TRUE(links.sentTo(leaf).empty()) << "a ping reaches no leaf";
  }
  // A leaf's query goes to the ultrapeers and to the other leaves that may match.
  links.sent.clear();
  const platform::Guid id = test::testId(2);
  dispatch(kBlue, test::makeQuery(id, 3, 0, "red song"));
  EXPECT_EQ(links.sentTo(kPeer).size(), 1u);
  EXPECT_EQ(links.sentTo(kOther).size(), 1u);
  EXPECT_EQ(links.sentTo(kRed), Strings{test::makeQuery(id, 1, 1, "red song").bytes()});
  EXPECT_TRUE(links.sentTo(kBlue).empty()) << "never back to its sender";
  // A table from a link that is not our leaf is not taken.
  const std::size_t leaves = tables.leafCount();
  shareTable(kOther, {"green"});
  EXPECT_EQ(tables.leafCount(), leaves);
  EXPECT_FALSE(tables.hasTable(kOther));
}

// Our own search goes to every other link, and to the leaves that may match.
TEST_F(UltrapeerDispatchTest, OurSearchReachesOnlyTheLeavesThatMayMatch) {
  search.queryAll("blue song", 0);
  for (const platform::Socket socket : {kPeer, kOther, kBlue}) {
    EXPECT_EQ(links.sentTo(socket).size(), 1u) << socket;
  }
  EXPECT_TRUE(links.sentTo(kRed).empty());
  EXPECT_TRUE(links.sentTo(kSilent).empty());
}

// With the pong cache on, a ping is answered with our pong and the pongs
// other links brought lately (none of the asker's own, none of a leaf's,
// none too old), and goes no further; a ping with TTL 1 gets our pong alone.
TEST_F(UltrapeerDispatchTest, PingsAreAnsweredFromThePongCacheAndNotFlooded) {
  pingPong.setCaching(true);
  const auto pongFrom = [&](platform::Socket from, std::uint8_t last) {
    dispatch(from, test::makePong(test::testId(200 + last), 3, 1,
                                  platform::addressFromOctets(127, 0, 0, last), 6346, 5, 50));
  };
  pongFrom(kOther, 11);
  pongFrom(kOther, 12);
  pongFrom(kBlue, 13);   // a leaf's
  pongFrom(kPeer, 14);   // the asker's own
  pongFrom(kOther, 11);  // again: one entry, the newest
  links.sent.clear();

  const platform::Guid id = test::testId(50);
  dispatch(kPeer, test::makePing(id, 3, 0));
  const auto pongFor = [&](std::uint8_t last) {
    return test::makePong(id, 6, 0, platform::addressFromOctets(127, 0, 0, last), 6346, 5, 50)
        .bytes();
  };
  EXPECT_EQ(links.sentTo(kPeer), (Strings{ourPong(id), pongFor(11), pongFor(12)}));
  EXPECT_TRUE(links.sentTo(kOther).empty()) << "the ping goes no further";

  links.sent.clear();
  now += 1000;
  dispatch(kPeer, test::makePing(test::testId(51), 1, 0));
  EXPECT_EQ(links.sentTo(kPeer), Strings{ourPong(test::testId(51))});

  links.sent.clear();
  now += gnutella::kPongCacheMs + 1;
  dispatch(kPeer, test::makePing(test::testId(52), 3, 0));
  EXPECT_EQ(links.sentTo(kPeer), Strings{ourPong(test::testId(52))}) << "old pongs are not given";
}

// Between ultrapeers: a neighbour's route table is kept, a query at its
// last hop reaches a neighbour only when that table may match it (or it
// sent none), and our leaves' queries and our own searches go to the
// neighbours a few at a time (dynamic querying) until enough results are
// known, the leaf wants no more, or every neighbour has them.
class DynamicQueryTest : public UltrapeerDispatchTest {
 protected:
  static constexpr platform::Socket kGreen = 26, kRedPeer = 27, kPlain = 28, kBare = 29;

  DynamicQueryTest() {
    links.links.push_back({kGreen, true, false, 0, false});
    links.links.push_back({kRedPeer, true, false, 0, false});
    links.links.push_back({kPlain, false, false, 0, false});  // a 0.4 peer: no table
    links.links.push_back({kBare, true, false, 0, false});    // sent no table
    links.counted = static_cast<int>(links.links.size());
    router.setNeighbourTables(&neighbours);
    dispatcher.setNeighbourTables(&neighbours);
    dispatcher.setDynamic(&dynamic);
    shareTable(kGreen, {"green", "song"});
    shareTable(kRedPeer, {"red", "song"});
    shareTable(kPeer, {"song"});
    shareTable(kOther, {"blue"});
    links.sent.clear();
  }

  std::vector<platform::Socket> queried(const platform::Guid& id) const {
    std::vector<platform::Socket> out;
    for (const auto& sent : links.sent) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(sent.bytes.data());
      if (sent.bytes.size() >= gnutella::kHeaderSize && gnutella::readHeader(bytes).id == id &&
          gnutella::readHeader(bytes).function == gnutella::kQuery) {
        out.push_back(sent.socket);
      }
    }
    return out;
  }

  gnutella::LeafTables neighbours;
  gnutella::DynamicQueries dynamic{links, neighbours, settings, [this] { return now; }};
};

TEST_F(DynamicQueryTest, AtTheLastHopOnlyNeighboursThatMayMatchGetAQuery) {
  EXPECT_TRUE(neighbours.hasTable(kGreen));
  EXPECT_FALSE(tables.hasTable(kGreen)) << "a neighbour's table is not a leaf's";
  struct Case {
    const char* text;
    std::vector<platform::Socket> neighbours;  // besides the sender kPeer
  };
  const std::vector<Case> cases = {
      {"green song", {kGreen, kPlain, kBare}},
      {"red song", {kRedPeer, kPlain, kBare}},
      {"song", {kGreen, kRedPeer, kPlain, kBare}},
      {"yellow", {kPlain, kBare}},
  };
  std::uint8_t n = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    links.sent.clear();
    now += 1000;
    const platform::Guid id = test::testId(++n);
    dispatch(kPeer, test::makeQuery(id, 2, 1, c.text));
    std::vector<platform::Socket> got;
    for (const platform::Socket s : queried(id)) {
      if (!links.isLeaf(s)) got.push_back(s);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.neighbours);
    // With TTL left over, a query goes to every neighbour as before.
    links.sent.clear();
    const platform::Guid far = test::testId(++n);
    dispatch(kPeer, test::makeQuery(far, 3, 1, c.text));
    EXPECT_EQ(links.sentTo(kOther).size(), 1u);
  }
}

TEST_F(DynamicQueryTest, ALeafQueryGoesOutAFewNeighboursAtATime) {
  const platform::Guid id = test::testId(70);
  dispatch(kBlue, test::makeQuery(id, 4, 0, "red song"));
  // At once: the other leaves that may match, and a probe of three
  // neighbours: the one whose table may match at TTL 1, then those without
  // a table at TTL 2 (six neighbours: a wide degree), all at hops 1.
  const std::vector<platform::Socket> probe = {kRed, kRedPeer, kPlain, kBare};
  EXPECT_EQ(queried(id), probe);
  EXPECT_EQ(links.sentTo(kRedPeer), Strings{test::makeQuery(id, 1, 1, "red song").bytes()});
  EXPECT_EQ(links.sentTo(kBare), Strings{test::makeQuery(id, 2, 1, "red song").bytes()});
  now += gnutella::kStepMs - 1;
  dynamic.tick();
  EXPECT_EQ(queried(id), probe) << "the next step waits its time";
  now += 1;
  dynamic.tick();
  const std::vector<platform::Socket> all = {kRed, kRedPeer, kPlain, kBare, kPeer, kOther, kGreen};
  EXPECT_EQ(queried(id), all) << "then twice as many: those whose table does not match";
  now += gnutella::kStepMs;
  dynamic.tick();
  EXPECT_FALSE(dynamic.running()) << "every neighbour has it";
  EXPECT_EQ(queried(id), all) << "each neighbour gets it once";
}

// Our own search as an ultrapeer goes out dynamically too: flagged on 0.6
// links, with the classic minimum speed on a 0.4 one.
TEST_F(DynamicQueryTest, OurSearchGoesOutDynamicallyInEachLinksForm) {
  search.setDynamic(&dynamic);
  search.queryAll("red song", 28);
  const platform::Guid id = search.ourQueryId();
  EXPECT_EQ(queried(id), (std::vector<platform::Socket>{kRed, kRedPeer, kPlain, kBare}));
  const std::uint16_t flagged = test::queryFlags(0);
  EXPECT_EQ(links.sentTo(kRedPeer),
            Strings{test::makeQuery(id, 1, 0, "red song", flagged).bytes()});
  EXPECT_EQ(links.sentTo(kBare), Strings{test::makeQuery(id, 2, 0, "red song", flagged).bytes()});
  EXPECT_EQ(links.sentTo(kPlain), Strings{test::makeQuery(id, 2, 0, "red song", 28).bytes()});
}

TEST_F(DynamicQueryTest, AQueryStopsWhenEnoughResultsAreKnown) {
  const auto hit = [&](const platform::Guid& id, std::size_t results) {
    std::vector<test::HitResult> list;
    for (std::size_t i = 0; i < results; ++i) list.push_back({1, 10, "red song.mp3"});
    dispatch(kPeer, test::makeQueryHit(id, 3, 1, platform::addressFromOctets(127, 0, 0, 9), 6346, 5,
                                       list, test::testId(99)));
  };
  const auto status = [&](const platform::Guid& id, std::uint16_t count) {
    const std::vector<std::uint8_t> bytes = gnutella::makeQueryStatusResponse(id, count);
    dispatcher.dispatchDescriptor(bytes.data(), kBlue, bytes.size());
  };
  struct Case {
    const char* what;
    std::function<void(const platform::Guid&)> answer;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"routed hits below the goal", [&](auto& id) { hit(id, 100); }, false},
      {"routed hits reach the goal",
       [&](auto& id) {
         hit(id, 100);
         hit(id, 50);
       },
       true},
      {"the leaf counts enough", [&](auto& id) { status(id, gnutella::kWantedResults); }, true},
      {"the leaf wants no more", [&](auto& id) { status(id, gnutella::kQueryStatusEnough); }, true},
      {"another leaf's count",
       [&](auto& id) {
         const std::vector<std::uint8_t> bytes = gnutella::makeQueryStatusResponse(id, 0xFFFF);
         dispatcher.dispatchDescriptor(bytes.data(), kRed, bytes.size());
       },
       false},
  };
  std::uint8_t n = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += 1000;
    const platform::Guid id = test::testId(++n);
    dispatch(kBlue, test::makeQuery(id, 4, 0, "red song"));
    const std::size_t probed = queried(id).size();
    c.answer(id);
    now += gnutella::kStepMs;
    dynamic.tick();
    EXPECT_EQ(queried(id).size() == probed, c.stops);
    EXPECT_EQ(dynamic.sentTo(id).empty(), c.stops);
  }
}

TEST_F(DynamicQueryTest, QueryStatusIsAskedOfLeavesThatAnswerItAndAnsweredToOurUltrapeer) {
  // The leaf's "Messages Supported" names the request: it is asked before each step.
  const auto supported = gnutella::makeMessagesSupported(test::testId(90));
  dispatcher.dispatchDescriptor(supported.data(), kBlue, supported.size());
  const platform::Guid id = test::testId(91);
  dispatch(kBlue, test::makeQuery(id, 4, 0, "red song"));
  links.sent.clear();
  now += gnutella::kStepMs;
  dynamic.tick();
  const auto ask = gnutella::makeVendorMessage(id, gnutella::kQueryStatusRequest);
  ASSERT_FALSE(links.sentTo(kBlue).empty());
  EXPECT_EQ(links.sentTo(kBlue).front(), std::string(ask.begin(), ask.end()));

  // As a leaf: our ultrapeer asks about our search, and about one we no longer run.
  links.links.push_back({kUltrapeer, true, true});
  search.queryAll("red", 0);
  const platform::Guid ours = search.ourQueryId();
  links.sent.clear();
  for (const platform::Guid& asked : {ours, test::testId(92)}) {
    const auto request = gnutella::makeVendorMessage(asked, gnutella::kQueryStatusRequest);
    dispatcher.dispatchDescriptor(request.data(), kUltrapeer, request.size());
  }
  const auto answer = [](const platform::Guid& query, std::uint16_t n) {
    const auto bytes = gnutella::makeQueryStatusResponse(query, n);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(links.sentTo(kUltrapeer),
            (Strings{answer(ours, 0), answer(test::testId(92), gnutella::kQueryStatusEnough)}));
}

// Our neighbours get one table: our leaves' words and our own, sent once
// per neighbour and again only when it changed, at most every few seconds.
TEST_F(DynamicQueryTest, NeighboursGetTheTableOfOurLeavesOnceAndAgainWhenItChanges) {
  gnutella::UltrapeerRouting routing{links, tables, leafRouting};
  // What `socket` was sent, read as a leaf's table is.
  const auto tableOf = [&](platform::Socket socket) {
    auto got = std::make_unique<gnutella::LeafTables>();
    for (const std::string& bytes : links.sentTo(socket)) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
      EXPECT_EQ(gnutella::readHeader(p).function, gnutella::kRouteTableUpdate);
      got->take(socket, p + gnutella::kHeaderSize, bytes.size() - gnutella::kHeaderSize);
    }
    return got;
  };
  routing.refresh(now);
  for (const platform::Socket s : {kPeer, kOther, kGreen, kRedPeer, kBare}) {
    const auto got = tableOf(s);
    ASSERT_TRUE(got->hasTable(s)) << s;
    EXPECT_TRUE(got->mayMatch(s, gnutella::QueryWords("blue song")));
    EXPECT_TRUE(got->mayMatch(s, gnutella::QueryWords("red")));
    EXPECT_FALSE(got->mayMatch(s, gnutella::QueryWords("green")))
        << "a neighbour's words are not ours";
  }
  for (const platform::Socket s : {kPlain, kBlue, kRed, kSilent}) {
    EXPECT_TRUE(links.sentTo(s).empty()) << "no table for a 0.4 peer or a leaf: " << s;
  }
  links.sent.clear();
  routing.refresh(now + 100);
  EXPECT_TRUE(links.sent.empty()) << "unchanged: nothing sent again";

  shareTable(kSilent, {"green"});
  links.sent.clear();
  routing.refresh(now + gnutella::kMergedTableMs - 1);
  EXPECT_TRUE(links.sent.empty()) << "not sooner than the interval";
  routing.refresh(now + gnutella::kMergedTableMs);
  EXPECT_TRUE(tableOf(kGreen)->mayMatch(kGreen, gnutella::QueryWords("green")));
}

}  // namespace
}  // namespace qv
