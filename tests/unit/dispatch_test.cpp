// Descriptor dispatch, routing, ping answering and pong collection, driven
// in-process: each link is one end of a socket pair owned by the servent, and
// the test reads the other end to see exactly what the servent wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/servent.h"
#include "net/host_catcher.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using platform::Guid;
using platform::Socket;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPing = 0x00;
constexpr std::uint8_t kPong = 0x01;
constexpr std::uint8_t kPush = 0x40;
constexpr std::uint8_t kQuery = 0x80;
constexpr std::uint8_t kHit = 0x81;
constexpr std::size_t kHeader = 23;

// Distinct, never zero.
Guid idOf(std::uint32_t n) {
  Guid id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[15] = 0xA5;
  return id;
}

Bytes patterned(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// Laid out by hand, so that the engine's own header writer is not trusted here.
Bytes descriptor(const Guid& id, std::uint8_t function, std::uint8_t ttl, std::uint8_t hops,
                 const Bytes& payload, std::uint32_t lengthField) {
  Bytes out(id.begin(), id.end());
  out.push_back(function);
  out.push_back(ttl);
  out.push_back(hops);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(lengthField >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes descriptor(const Guid& id, std::uint8_t function, std::uint8_t ttl, std::uint8_t hops,
                 const Bytes& payload = {}) {
  return descriptor(id, function, ttl, hops, payload, static_cast<std::uint32_t>(payload.size()));
}

void putLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes pongPayload(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                  std::uint16_t port, std::uint32_t files, std::uint32_t kilobytes) {
  Bytes out{static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8), a, b, c, d};
  putLe32(out, files);
  putLe32(out, kilobytes);
  return out;
}

Guid idIn(const Bytes& d) {
  Guid id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

// The same descriptor as `in`, with the ttl and hops a forwarder writes.
Bytes withTtlHops(Bytes in, std::uint8_t ttl, std::uint8_t hops) {
  in[17] = ttl;
  in[18] = hops;
  return in;
}

std::size_t framedSize(const Bytes& buf, std::size_t at) {
  return kHeader + (buf[at + 19] | buf[at + 20] << 8);
}

// True when `buf` is a run of whole descriptors.
bool whole(const Bytes& buf) {
  std::size_t at = 0;
  while (at + kHeader <= buf.size()) at += framedSize(buf, at);
  return at == buf.size();
}

struct Peer {
  Socket ours = platform::kInvalidSocket;  // the servent's link socket
  Socket theirs = platform::kInvalidSocket;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { s->start(); }

  // A link as the accept path makes one, with its handshake optionally done.
  Peer addLink(bool handshaken = true) {
    Peer p;
    EXPECT_TRUE(loop.socketPair(&p.ours, &p.theirs));
    s->links().adoptIncoming(p.ours, {});
    if (handshaken) s->links().connections().setHandshaken(p.ours);
    return p;
  }

  void dispatch(const Peer& from, const Bytes& d) {
    s->dispatcher().dispatchDescriptor(d.data(), from.ours, d.size());
  }

  const net::SocketSlot& slotOf(const Peer& p) {
    const int i = s->links().connections().find(p.ours);
    EXPECT_NE(i, 0);
    return s->links().connections().slot(i);
  }

  bool queueEmpty(const Peer& p) {
    const net::SocketSlot* slot = s->links().connections().slotFor(p.ours);
    return !slot || slot->output.empty();
  }

  // Every descriptor the servent has written to the peer since the last call,
  // including what its output queue still held.
  std::vector<Bytes> take(const Peer& p) {
    Bytes buf;
    const auto pull = [&] {
      std::uint8_t chunk[65536];
      int n;
      while ((n = loop.recv(p.theirs, chunk, sizeof chunk)) > 0)
        buf.insert(buf.end(), chunk, chunk + n);
      return queueEmpty(p) && whole(buf);
    };
    if (!pull()) {
      EXPECT_TRUE(test::waitFor(loop, pull)) << "a descriptor never arrived whole";
    }
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at + kHeader <= buf.size()) {
      const std::size_t size = std::min(framedSize(buf, at), buf.size() - at);
      out.emplace_back(buf.begin() + at, buf.begin() + at + size);
      at += size;
    }
    return out;
  }

  // The peer's end closes; the servent drops the link when it sees that.
  void closeFromFarEnd(const Peer& p) {
    loop.close(p.theirs);
    EXPECT_TRUE(test::waitFor(loop, [&] { return s->links().connections().find(p.ours) == 0; }));
  }

  platform::EventLoop loop;
  // No keep-up: the host list these tests fill must never be dialled. No
  // query budget: several tests push thousands of queries through one link
  // (the budget has a test of its own).
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\n", {}, true, gnutella::LinkBudgets{0, 0}};
};

// A link's queries beyond its budget for one second of the clock are dropped
// and counted, neither answered nor forwarded; the next second it has its
// budget again, and other links are never charged for it.
TEST(QueryBudget, AFloodingLinkHasItsExcessDroppedAndCounted) {
  platform::EventLoop loop;
  test::ServentHarness s(loop, "port=0\nkeepupnet=0\n");
  s.fakeTime = 10'000;
  s->start();
  const auto link = [&] {
    Peer p;
    EXPECT_TRUE(loop.socketPair(&p.ours, &p.theirs));
    s->links().adoptIncoming(p.ours, {});
    s->links().connections().setHandshaken(p.ours);
    return p;
  };
  const Peer flooder = link(), quiet = link();
  std::uint32_t id = 1;
  const auto query = [&](const Peer& from) {
    Bytes d = descriptor(idOf(id++), 0x80, 5, 0, Bytes{0, 0, 'x', 0});
    s->dispatcher().dispatchDescriptor(d.data(), from.ours, d.size());
  };
  const auto dropped = [&](const Peer& p) {
    return s->links().connections().slot(s->links().connections().find(p.ours)).droppedCount;
  };
  const std::uint32_t budget = gnutella::kQueriesPerLinkPerSecond;

  for (std::uint32_t i = 0; i < budget + 50; ++i) query(flooder);
  EXPECT_EQ(dropped(flooder), 50u);
  EXPECT_EQ(s->counters().droppedMessages, 50u);
  EXPECT_EQ(s->counters().localSearches, static_cast<std::int32_t>(budget));
  query(quiet);
  EXPECT_EQ(dropped(quiet), 0u);

  *s.fakeTime += 999;  // still the same second
  query(flooder);
  EXPECT_EQ(dropped(flooder), 51u);
  *s.fakeTime += 1;
  for (std::uint32_t i = 0; i < budget; ++i) query(flooder);
  EXPECT_EQ(dropped(flooder), 51u);
}

// --- one descriptor in, what goes out and what is counted ---------------------

struct Case {
  const char* name;
  std::uint8_t function;
  std::uint8_t ttl;
  std::uint8_t hops;
  std::uint32_t payloadSize;
  std::uint32_t lengthField;  // the header's length field
  bool pongBack;              // the arrival link is answered with a pong
  int forwardTtl;             // -1: nothing reaches the other link
  int forwardHops;
  int dropped;  // droppedMessages and the arrival link's droppedCount
  int routingErrors;
  int localSearches;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class DispatchCaseTest : public DispatchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatchCaseTest, AnswersForwardsAndCountsAsTheRulesSay) {
  const Case& c = GetParam();
  const Peer a = addLink();
  const Peer b = addLink();
  const node::TrafficCounters before = s->counters();
  const Guid id = idOf(77);
  const Bytes in =
      descriptor(id, c.function, c.ttl, c.hops, patterned(c.payloadSize), c.lengthField);

  dispatch(a, in);

  const node::TrafficCounters& after = s->counters();
  EXPECT_EQ(after.messagesReceived - before.messagesReceived, 1);
  EXPECT_EQ(after.routingErrors - before.routingErrors, c.routingErrors);
  EXPECT_EQ(after.droppedMessages - before.droppedMessages, c.dropped);
  EXPECT_EQ(after.localSearches - before.localSearches, c.localSearches);
  EXPECT_EQ(slotOf(a).receivedCount, 1u);
  EXPECT_EQ(slotOf(a).droppedCount, static_cast<std::uint32_t>(c.dropped));
  EXPECT_EQ(slotOf(b).receivedCount, 0u);

  const std::vector<Bytes> toA = take(a);
  if (c.pongBack) {
    ASSERT_EQ(toA.size(), 1u);
    EXPECT_EQ(toA[0][16], kPong);
    EXPECT_EQ(idIn(toA[0]), id);
  } else {
    EXPECT_TRUE(toA.empty());
  }
  EXPECT_EQ(slotOf(a).sentCount, c.pongBack ? 1u : 0u);

  const std::vector<Bytes> toB = take(b);
  if (c.forwardTtl >= 0) {
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_EQ(toB[0], withTtlHops(in, static_cast<std::uint8_t>(c.forwardTtl),
                                  static_cast<std::uint8_t>(c.forwardHops)));
    EXPECT_EQ(slotOf(b).sentCount, 1u);
  } else {
    EXPECT_TRUE(toB.empty());
    EXPECT_EQ(slotOf(b).sentCount, 0u);
  }
  EXPECT_EQ(slotOf(b).droppedCount, 0u);
}

// maxttl2 is 7 (the default) throughout.
const Case kCases[] = {
    // name, function, ttl, hops, payload, length field, pong, fwd ttl, fwd hops, dropped, errors,
    // searches
    {"QueryOf64000BytesIsForwarded", kQuery, 5, 0, 64000, 64000, false, 4, 1, 0, 0, 1},
    {"QueryOf64001BytesIsARoutingError", kQuery, 5, 0, 64001, 64001, false, -1, -1, 0, 1, 0},
    {"PingOf64001BytesIsNotAnswered", kPing, 5, 0, 64001, 64001, false, -1, -1, 0, 1, 0},
    {"LengthFieldBeyond16BitsIsARoutingError", kQuery, 5, 0, 0, 0x10000, false, -1, -1, 0, 1, 0},
    {"PingWithTtl0IsIgnored", kPing, 0, 0, 0, 0, false, -1, -1, 0, 0, 0},
    {"QueryWithTtl0IsNotEvenCounted", kQuery, 0, 3, 10, 10, false, -1, -1, 0, 0, 0},
    {"PingWithTtl1IsAnsweredAndDropped", kPing, 1, 0, 0, 0, true, -1, -1, 1, 0, 0},
    {"QueryWithTtl1IsCountedAndDropped", kQuery, 1, 2, 12, 12, false, -1, -1, 1, 0, 1},
    {"PingWithTtl2GoesOutWithTtl1", kPing, 2, 0, 0, 0, true, 1, 1, 0, 0, 0},
    {"PingWithHopsAboveMaxIsAnsweredOnly", kPing, 5, 8, 0, 0, true, -1, -1, 0, 0, 0},
    {"HopsAboveMaxWinsOverTtl1", kPing, 1, 8, 0, 0, true, -1, -1, 0, 0, 0},
    {"PingWithHopsAtMaxIsForwarded", kPing, 5, 7, 0, 0, true, 4, 8, 0, 0, 0},
    {"MaximalTtlAndHopsAreNotForwarded", kQuery, 255, 255, 4, 4, false, -1, -1, 0, 0, 1},
    {"QueryTtl50IsCappedTo7", kQuery, 50, 0, 9, 9, false, 7, 1, 0, 0, 1},
    {"QueryTtl3Hops2GoesOutTtl2Hops3", kQuery, 3, 2, 9, 9, false, 2, 3, 0, 0, 1},
    {"PingTtl8GoesOutAtTheCap", kPing, 8, 0, 0, 0, true, 7, 1, 0, 0, 0},
    {"PingWithPayloadIsForwardedWhole", kPing, 4, 1, 30, 30, true, 3, 2, 0, 0, 0},
    // A push for a servent no hit has named goes nowhere.
    {"PushForAnUnknownServentIsDropped", kPush, 5, 0, 26, 26, false, -1, -1, 1, 0, 0},
    {"UnknownCode02IsOnlyCounted", 0x02, 5, 0, 8, 8, false, -1, -1, 0, 0, 0},
    {"UnknownCode3FIsOnlyCounted", 0x3F, 5, 0, 0, 0, false, -1, -1, 0, 0, 0},
    {"UnknownCode41IsOnlyCounted", 0x41, 5, 0, 0, 0, false, -1, -1, 0, 0, 0},
    {"UnknownCode82IsOnlyCounted", 0x82, 5, 0, 0, 0, false, -1, -1, 0, 0, 0},
    {"UnknownCodeFFIsOnlyCounted", 0xFF, 1, 0, 0, 0, false, -1, -1, 0, 0, 0},
    {"PongWithoutRouteIsDroppedSilently", kPong, 5, 0, 14, 14, false, -1, -1, 0, 0, 0},
    {"HitWithoutRouteIsDroppedSilently", kHit, 5, 0, 40, 40, false, -1, -1, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, DispatchCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& c) {
                           return std::string(c.param.name);
                         });

// --- the route table as duplicate filter and return path -----------------------

TEST_F(DispatchTest, ARequestIdIsTakenOnlyFromTheFirstLinkItArrivesOn) {
  const Peer a = addLink();
  const Peer b = addLink();
  const Peer c = addLink();

  const Bytes ping = descriptor(idOf(1), kPing, 5, 0);
  dispatch(a, ping);
  EXPECT_EQ(take(a).size(), 1u);  // the pong
  EXPECT_EQ(take(b), std::vector<Bytes>{withTtlHops(ping, 4, 1)});
  EXPECT_EQ(take(c), std::vector<Bytes>{withTtlHops(ping, 4, 1)});
  // An accepted ping holds two consecutive entries: one from its pong, one from itself.
  const int w = s->router().routes().writePosition();
  ASSERT_GE(w, 2);
  for (int back : {1, 2}) {
    EXPECT_EQ(s->router().routes().entry(w - back).id, idOf(1));
    EXPECT_EQ(s->router().routes().entry(w - back).socket, a.ours);
  }

  dispatch(b, withTtlHops(ping, 3, 2));  // the same ping over another path
  const Bytes query = descriptor(idOf(2), kQuery, 5, 0, patterned(20));
  dispatch(b, query);
  dispatch(c, query);
  // One id space for all requests: a ping reusing the query's id is a duplicate too.
  dispatch(a, descriptor(idOf(2), kPing, 5, 0));

  EXPECT_EQ(take(a), std::vector<Bytes>{withTtlHops(query, 4, 1)});
  EXPECT_TRUE(take(b).empty());
  EXPECT_EQ(take(c), std::vector<Bytes>{withTtlHops(query, 4, 1)});
  EXPECT_EQ(s->counters().localSearches, 1);
  EXPECT_EQ(s->counters().messagesReceived, 5);
  EXPECT_EQ(slotOf(b).receivedCount, 2u);
  EXPECT_EQ(slotOf(c).receivedCount, 1u);
}

TEST_F(DispatchTest, AnIdIsForgottenAfterAThousandFurtherRouteEntries) {
  const Peer a = addLink();
  const Peer b = addLink();
  const Peer c = addLink();
  const Bytes old = descriptor(idOf(1), kQuery, 5, 0, patterned(8));
  dispatch(a, old);  // one entry
  for (std::uint32_t i = 0; i < 999; ++i) dispatch(b, descriptor(idOf(100 + i), kQuery, 5, 0));
  take(a);
  take(b);
  take(c);

  dispatch(c, old);
  EXPECT_TRUE(take(a).empty()) << "still known after 999 entries";
  EXPECT_TRUE(take(b).empty());
  const Bytes lateReply = descriptor(idOf(1), kPong, 5, 0, pongPayload(127, 0, 0, 1, 6346, 0, 0));
  dispatch(b, lateReply);
  EXPECT_EQ(take(a), std::vector<Bytes>{withTtlHops(lateReply, 4, 1)});

  dispatch(b, descriptor(idOf(5000), kQuery, 5, 0));  // the 1000th overwrites it
  take(a);
  take(c);
  dispatch(b, lateReply);
  EXPECT_TRUE(take(a).empty()) << "a late reply has no route any more";

  const int searches = s->counters().localSearches;
  dispatch(c, old);
  EXPECT_EQ(take(a), std::vector<Bytes>{withTtlHops(old, 4, 1)});
  EXPECT_EQ(take(b), std::vector<Bytes>{withTtlHops(old, 4, 1)});
  EXPECT_EQ(s->counters().localSearches, searches + 1);
}

TEST_F(DispatchTest, TheRingRemembersTheLastFiveHundredPings) {
  const Peer a = addLink();
  const Peer b = addLink();
  const Peer c = addLink();
  const Bytes old = descriptor(idOf(1), kPing, 5, 0);
  dispatch(a, old);
  for (std::uint32_t i = 0; i < 499; ++i) dispatch(b, descriptor(idOf(100 + i), kPing, 5, 0));
  take(a);
  take(b);
  take(c);

  dispatch(c, old);
  EXPECT_TRUE(take(c).empty()) << "the 499 pings since took 998 entries";

  dispatch(b, descriptor(idOf(5000), kPing, 5, 0));
  take(a);
  take(b);
  take(c);
  dispatch(c, old);
  const std::vector<Bytes> toC = take(c);
  ASSERT_EQ(toC.size(), 1u);
  EXPECT_EQ(toC[0][16], kPong);
}

TEST_F(DispatchTest, TheZeroIdIsADuplicateUntilTheRingHasBeenFilledOnce) {
  const Peer a = addLink();
  const Peer b = addLink();
  const Bytes zeroQuery = descriptor(Guid{}, kQuery, 5, 0, patterned(5));
  dispatch(a, zeroQuery);
  dispatch(a, descriptor(Guid{}, kPing, 5, 0));
  EXPECT_TRUE(take(a).empty()) << "no pong for the zero-id ping";
  EXPECT_TRUE(take(b).empty());
  EXPECT_EQ(s->counters().localSearches, 0);

  for (std::uint32_t i = 0; i < 999; ++i) dispatch(b, descriptor(idOf(100 + i), kQuery, 5, 0));
  take(a);
  dispatch(a, zeroQuery);
  EXPECT_TRUE(take(b).empty()) << "one start-up entry is left";

  dispatch(b, descriptor(idOf(5000), kQuery, 5, 0));
  take(a);
  dispatch(a, zeroQuery);
  EXPECT_EQ(take(b), std::vector<Bytes>{withTtlHops(zeroQuery, 4, 1)});
}

TEST_F(DispatchTest, RepliesToOthersGoBackToTheLinkTheRequestCameFrom) {
  const Peer a = addLink();
  const Peer b = addLink();
  const Peer c = addLink();
  dispatch(a, descriptor(idOf(1), kPing, 5, 0));
  dispatch(a, descriptor(idOf(2), kQuery, 5, 0, patterned(11)));
  take(a);
  take(b);
  take(c);
  const std::uint32_t sentToA = slotOf(a).sentCount;

  const Bytes pong = descriptor(idOf(1), kPong, 6, 1, pongPayload(172, 16, 0, 9, 6346, 3, 4));
  const Bytes hit = descriptor(idOf(2), kHit, 5, 2, patterned(60));
  dispatch(b, pong);
  dispatch(c, hit);
  EXPECT_EQ(take(a), (std::vector<Bytes>{withTtlHops(pong, 5, 2), withTtlHops(hit, 4, 3)}));
  EXPECT_TRUE(take(b).empty());
  EXPECT_TRUE(take(c).empty());
  EXPECT_EQ(slotOf(a).sentCount, sentToA) << "a routed reply counts on no link";
  // Someone else's pong adds nothing to what this servent knows.
  EXPECT_TRUE(s.hostList().empty());
  EXPECT_EQ(s->pingPong().totals().hosts, 0u);
  EXPECT_EQ(s->pingPong().pongSamples().pending, 0);

  // A reply whose TTL runs out on the way back is counted on the link it came from.
  dispatch(b, withTtlHops(pong, 1, 1));
  EXPECT_TRUE(take(a).empty());
  EXPECT_EQ(s->counters().droppedMessages, 1);
  EXPECT_EQ(slotOf(b).droppedCount, 1u);
}

TEST_F(DispatchTest, AReplyTakesTheLowestEntryWhoseLinkIsStillUp) {
  const Peer a = addLink(), b = addLink(), c = addLink();
  // Entry (P1, b), then a later entry (P1, a), though a holds the lower slot.
  Guid p1{};
  p1.fill(0x51);
  s->router().recordRoute(p1, b.ours);
  s->router().recordRoute(p1, a.ours);

  const Bytes pong = descriptor(p1, kPong, 5, 0, pongPayload(172, 16, 0, 9, 6346, 3, 4));
  dispatch(c, pong);
  EXPECT_EQ(take(b), std::vector<Bytes>{withTtlHops(pong, 4, 1)});
  EXPECT_TRUE(take(a).empty());

  closeFromFarEnd(b);  // its entry stays, but is passed over
  dispatch(c, pong);
  EXPECT_EQ(take(a), std::vector<Bytes>{withTtlHops(pong, 4, 1)});

  closeFromFarEnd(a);
  dispatch(c, pong);
  EXPECT_TRUE(take(c).empty()) << "no link left to take it";
  EXPECT_EQ(s->counters().droppedMessages, 0);
}

// A reply to an earlier request of ours (the ping of the last cycle, the
// search before this one) is counted and dropped: sent back along the route
// it came in on, two servents would bounce it until its TTL ran out.
TEST_F(DispatchTest, LateRepliesToOurOwnRequestsEndHere) {
  const Peer a = addLink(), b = addLink();
  s->pingPong().pingAll();
  const Guid oldPing = s->pingPong().ourPingId();
  s->pingPong().pingAll();
  s->search().queryAll("first", 0);
  const Guid oldSearch = s->search().ourQueryId();
  s->search().queryAll("second", 0);
  take(a);
  take(b);

  const Bytes pong = descriptor(oldPing, kPong, 6, 1, pongPayload(172, 16, 0, 9, 6346, 3, 4));
  Bytes hitPayload{1, 0xBA, 0x18, 1, 2, 3, 4, 56, 0, 0, 0};
  putLe32(hitPayload, 1);
  putLe32(hitPayload, 100);
  for (char ch : std::string("late.mp3")) hitPayload.push_back(static_cast<std::uint8_t>(ch));
  hitPayload.insert(hitPayload.end(), 3 + 16, 0);
  const Bytes hit = descriptor(oldSearch, gnutella::kQueryHit, 6, 1, hitPayload);
  for (const Bytes& late : {pong, hit}) {
    dispatch(b, late);
    dispatch(a, late);
  }
  EXPECT_TRUE(take(a).empty());
  EXPECT_TRUE(take(b).empty());
  EXPECT_EQ(s->counters().droppedMessages, 4);
  EXPECT_EQ(slotOf(a).droppedCount, 2u);
  EXPECT_EQ(s->search().resultCount(), 0u) << "an answer to an earlier search is not shown";
}

TEST_F(DispatchTest, APongForOurOwnPingIsCollectedAndNotRouted) {
  const Peer a = addLink();
  const Peer b = addLink();
  s->pingPong().pingAll();  // entries (P, a), (P, b)
  const Guid p = s->pingPong().ourPingId();
  EXPECT_EQ(take(a), std::vector<Bytes>{descriptor(p, kPing, 7, 0)});
  EXPECT_EQ(take(b), std::vector<Bytes>{descriptor(p, kPing, 7, 0)});

  dispatch(b, descriptor(p, kPong, 5, 0, pongPayload(127, 0, 0, 1, 6346, 10, 20)));
  EXPECT_TRUE(take(a).empty());
  EXPECT_TRUE(take(b).empty());
  EXPECT_EQ(s.hostList(), std::vector<std::string>{"127.0.0.1:6346"});
  EXPECT_EQ(s->pingPong().totals().hosts, 1u);
}

TEST_F(DispatchTest, WithOneLinkARequestIsAnsweredButGoesNowhere) {
  const Peer a = addLink();
  dispatch(a, descriptor(idOf(1), kPing, 5, 0));
  dispatch(a, descriptor(idOf(2), kQuery, 5, 0, patterned(6)));
  const std::vector<Bytes> toA = take(a);
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0][16], kPong);
  EXPECT_EQ(s->counters().droppedMessages, 0);
  EXPECT_EQ(s->counters().localSearches, 1);
}

TEST_F(DispatchTest, ALinkStillInItsHandshakeIsSentNothing) {
  const Peer a = addLink();
  const Peer b = addLink();
  const Peer pending = addLink(false);
  const Bytes ping = descriptor(idOf(1), kPing, 5, 0);
  const Bytes query = descriptor(idOf(2), kQuery, 5, 0, patterned(6));
  dispatch(a, ping);
  dispatch(a, query);
  s->pingPong().pingAll();
  EXPECT_EQ(take(b), (std::vector<Bytes>{withTtlHops(ping, 4, 1), withTtlHops(query, 4, 1),
                                         descriptor(s->pingPong().ourPingId(), kPing, 7, 0)}));
  EXPECT_TRUE(take(pending).empty());
  EXPECT_EQ(slotOf(pending).sentCount, 0u);
}

TEST_F(DispatchTest, ThePongAdvertisesThisServentWhateverThePingCarried) {
  s->settings().myttl2 = 4;
  s->settings().port = 6346;
  s->settings().forceip = true;
  s->settings().forceip_addr = platform::addressFromOctets(198, 51, 100, 23);
  const Peer a = addLink();
  const Guid id = idOf(0x04030201);
  dispatch(a, descriptor(id, kPing, 3, 2));

  // clang-format off
  const Bytes expected = {
      0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5,  // the ping's id
      0x01, 4, 0,              // pong, myttl2, hops 0
      14, 0, 0, 0,             // payload length
      0xCA, 0x18,              // port 6346
      198, 51, 100, 23,        // the forced address, in wire order
      0, 0, 0, 0, 0, 0, 0, 0,  // no files, no kilobytes
  };
  // clang-format on
  EXPECT_EQ(take(a), std::vector<Bytes>{expected});

  // Without the forced address the pong carries the detected one.
  s->settings().forceip = false;
  s->settings().port = 0x12345;  // only the low 16 bits travel
  dispatch(a, descriptor(idOf(2), kPing, 9, 0));
  const std::vector<Bytes> toA = take(a);
  ASSERT_EQ(toA.size(), 1u);
  ASSERT_EQ(toA[0].size(), 37u);
  EXPECT_EQ(toA[0][23] | toA[0][24] << 8, 0x2345);
  const std::uint32_t local = s->identity().localAddress();
  EXPECT_EQ(
      Bytes(toA[0].begin() + 25, toA[0].begin() + 29),
      (Bytes{static_cast<std::uint8_t>(local), static_cast<std::uint8_t>(local >> 8),
             static_cast<std::uint8_t>(local >> 16), static_cast<std::uint8_t>(local >> 24)}));
}

// --- the per-link output queue ---------------------------------------------------

TEST_F(DispatchTest, ASlowLinkLosesRequestsButStillTakesRepliesAndGetsThemWholeInOrder) {
  const Peer a = addLink();
  const Peer slow = addLink();  // never read until the end
  const Peer c = addLink();
  const Bytes ping = descriptor(idOf(1), kPing, 5, 0);
  dispatch(slow, ping);  // gives a return path through the slow link
  take(a);
  take(c);

  std::uint32_t sentQueries = 0;
  for (std::uint32_t i = 0; i < 5000 && slotOf(slow).droppedCount == 0; ++i) {
    dispatch(a, descriptor(idOf(1000 + i), kQuery, 5, 0, patterned(1000)));
    if (slotOf(slow).droppedCount == 0) ++sentQueries;
    take(c);
  }
  ASSERT_EQ(slotOf(slow).droppedCount, 1u) << "the request queue never filled";
  EXPECT_EQ(s->counters().droppedMessages, 1);
  EXPECT_EQ(slotOf(slow).sentCount, 1 + sentQueries) << "the pong, then each query taken";
  EXPECT_EQ(slotOf(c).droppedCount, 0u);

  // Requests stay refused, while replies still find room behind them: the
  // queue keeps a share for them that requests cannot take.
  dispatch(a, descriptor(idOf(9000), kQuery, 5, 0, patterned(1000)));
  EXPECT_EQ(slotOf(slow).droppedCount, 2u);
  constexpr std::uint32_t kReplies = 200;  // 7,400 bytes
  const Bytes pong = descriptor(idOf(1), kPong, 5, 0, pongPayload(172, 16, 0, 9, 6346, 3, 4));
  for (std::uint32_t i = 0; i < kReplies; ++i) dispatch(c, pong);
  EXPECT_EQ(slotOf(slow).droppedCount, 2u);
  EXPECT_EQ(s->counters().droppedMessages, 2);

  const std::vector<Bytes> got = take(slow);
  ASSERT_EQ(got.size(), 1 + sentQueries + kReplies);
  EXPECT_EQ(got.front()[16], kPong);
  for (std::uint32_t i = 0; i < sentQueries; ++i) {
    ASSERT_EQ(got[1 + i],
              withTtlHops(descriptor(idOf(1000 + i), kQuery, 5, 0, patterned(1000)), 4, 1));
  }
  for (std::uint32_t i = 1 + sentQueries; i < got.size(); ++i) {
    ASSERT_EQ(got[i], withTtlHops(pong, 4, 1));
  }
  EXPECT_TRUE(queueEmpty(slow));
}

// --- reading the stream ----------------------------------------------------------

// A peer that writes faster than the servent reads leaves more than one
// buffer's worth waiting; each read must still fit behind the bytes the link
// holds, or whole descriptors are thrown away and the stream loses its place.
TEST_F(DispatchTest, ABacklogOfSeveralBuffersIsDispatchedWithoutLoss) {
  const Peer a = addLink();
  const Peer b = addLink();
  constexpr std::uint32_t kCount = 3000;  // 180,000 bytes: 60-byte queries
  Bytes stream;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const Bytes d = descriptor(idOf(i), kQuery, 5, 0, patterned(37));
    stream.insert(stream.end(), d.begin(), d.end());
  }
  std::size_t written = 0;
  Bytes got;  // what b received
  const auto progress = [&] {
    while (written < stream.size()) {
      const int n = loop.send(a.theirs, stream.data() + written, stream.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    std::uint8_t chunk[65536];
    int n;
    while ((n = loop.recv(b.theirs, chunk, sizeof chunk)) > 0)
      got.insert(got.end(), chunk, chunk + n);
    return written == stream.size() && got.size() >= stream.size();
  };
  progress();  // the backlog is written before the servent reads anything
  ASSERT_GT(written, 2 * net::kReceiveBufferSize);
  test::waitFor(loop, progress);

  EXPECT_EQ(s->counters().routingErrors, 0);
  EXPECT_EQ(s->counters().messagesReceived, static_cast<int>(kCount));
  EXPECT_EQ(s->counters().localSearches, static_cast<int>(kCount));
  Bytes expected;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const Bytes d = withTtlHops(descriptor(idOf(i), kQuery, 5, 0, patterned(37)), 4, 1);
    expected.insert(expected.end(), d.begin(), d.end());
  }
  EXPECT_TRUE(got == expected) << "forwarded " << got.size() << " bytes of " << expected.size();
}

// --- collecting the pongs that answer our own ping -------------------------------

struct PongCase {
  const char* name;
  std::uint8_t a, b, c, d;
  std::uint16_t port;
  std::uint32_t files, kilobytes;
  const char* listed;  // nullptr: ignored completely
  std::uint32_t filesAdded, kilobytesAdded;
};

std::ostream& operator<<(std::ostream& os, const PongCase& c) { return os << c.name; }

class PongCollectionTest : public DispatchTest, public ::testing::WithParamInterface<PongCase> {};

TEST_P(PongCollectionTest, ListsTheHostAndAddsPlausibleCounts) {
  const PongCase& c = GetParam();
  const Peer a = addLink();
  dispatch(a, descriptor(s->pingPong().ourPingId(), kPong, 5, 0,
                         pongPayload(c.a, c.b, c.c, c.d, c.port, c.files, c.kilobytes)));
  if (!c.listed) {
    EXPECT_TRUE(s.hostList().empty());
    EXPECT_EQ(s->pingPong().totals().hosts, 0u);
    EXPECT_EQ(s->pingPong().pongSamples().pending, 0);
    return;
  }
  EXPECT_EQ(s.hostList(), std::vector<std::string>{c.listed});
  EXPECT_EQ(s->pingPong().totals().hosts, 1u);
  EXPECT_EQ(s->pingPong().totals().files, c.filesAdded);
  EXPECT_EQ(s->pingPong().totals().kilobytes, c.kilobytesAdded);
  EXPECT_EQ(s->pingPong().pongSamples().pending, 1);
}

const PongCase kPongCases[] = {
    {"Private172Ignored", 172, 16, 0, 1, 6346, 5, 100, nullptr, 0, 0},
    {"LoopbackAccepted", 127, 0, 0, 1, 6347, 0, 0, "127.0.0.1:6347", 0, 0},
    {"TenIgnored", 10, 0, 0, 1, 6346, 5, 100, nullptr, 0, 0},
    {"Private192Ignored", 192, 168, 0, 1, 6346, 5, 100, nullptr, 0, 0},
    {"SharedAddressSpaceIgnored", 100, 64, 0, 1, 6346, 1, 1, nullptr, 0, 0},
    {"HundredDotIsNotTen", 100, 128, 0, 1, 6346, 1, 1, "100.128.0.1:6346", 1, 1},
    {"Ten0IsNotTen", 110, 0, 0, 1, 1, 1, 1, "110.0.0.1:1", 1, 1},
    {"Private192NeighbourAccepted", 192, 169, 0, 1, 6346, 1, 1, "192.169.0.1:6346", 1, 1},
    {"HighPortUnsigned", 127, 16, 0, 1, 65535, 0, 0, "127.16.0.1:65535", 0, 0},
    {"Files99999Added", 127, 16, 0, 1, 6346, 99999, 7, "127.16.0.1:6346", 99999, 7},
    {"Files100000LeftOut", 127, 16, 0, 1, 6346, 100000, 7, "127.16.0.1:6346", 0, 7},
    {"FilesAllOnesLeftOut", 127, 16, 0, 1, 6346, 0xFFFFFFFF, 7, "127.16.0.1:6346", 0, 7},
    {"KilobytesJustBelowLimitAdded", 127, 16, 0, 1, 6346, 2, 104857599, "127.16.0.1:6346", 2,
     104857599},
    {"Kilobytes104857600LeftOut", 127, 16, 0, 1, 6346, 2, 104857600, "127.16.0.1:6346", 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, PongCollectionTest, ::testing::ValuesIn(kPongCases),
                         [](const ::testing::TestParamInfo<PongCase>& c) {
                           return std::string(c.param.name);
                         });

TEST_F(DispatchTest, EveryPongForOurPingCountsButAHostIsListedOnce) {
  const Peer a = addLink();
  const Guid p = s->pingPong().ourPingId();
  dispatch(a, descriptor(p, kPong, 5, 0, pongPayload(127, 16, 0, 1, 6346, 10, 100)));
  dispatch(a, descriptor(p, kPong, 4, 2, pongPayload(127, 16, 0, 1, 6346, 20, 200)));
  dispatch(a, descriptor(p, kPong, 5, 0, pongPayload(127, 16, 0, 1, 6347, 1, 1)));
  EXPECT_EQ(s.hostList(), (std::vector<std::string>{"127.16.0.1:6346", "127.16.0.1:6347"}));
  EXPECT_EQ(s->pingPong().totals().hosts, 3u);
  EXPECT_EQ(s->pingPong().totals().files, 31u);
  EXPECT_EQ(s->pingPong().totals().kilobytes, 301u);
  EXPECT_EQ(s->pingPong().pongSamples().pending, 3);
  const gnutella::PongSampleRing& ring = s->pingPong().pongSamples();
  const gnutella::NetworkTotals& second = ring.samples[(ring.writePosition + 998) % 1000];
  EXPECT_EQ(second.hosts, 2u) << "each sample holds the totals after its pong";
  EXPECT_EQ(second.files, 30u);
  EXPECT_EQ(second.kilobytes, 300u);

  // Pongs for anyone else's ping, short or whole, add nothing.
  dispatch(a, descriptor(idOf(5), kPong, 5, 0, pongPayload(127, 16, 0, 2, 6346, 1, 1)));
  Bytes shortPayload = pongPayload(127, 16, 0, 3, 6346, 1, 1);
  shortPayload.pop_back();
  dispatch(a, descriptor(p, kPong, 5, 0, shortPayload));
  dispatch(a, descriptor(p, kPong, 5, 0));
  EXPECT_EQ(s.hostList().size(), 2u);
  EXPECT_EQ(s->pingPong().totals().hosts, 3u);
  EXPECT_EQ(s->pingPong().pongSamples().pending, 3);

  // A longer payload is read for its first 14 bytes.
  Bytes longPayload = pongPayload(127, 16, 0, 4, 6346, 1, 1);
  longPayload.push_back(0xEE);
  dispatch(a, descriptor(p, kPong, 5, 0, longPayload));
  EXPECT_EQ(s.hostList().back(), "127.16.0.4:6346");
  EXPECT_EQ(s->pingPong().totals().hosts, 4u);
}

// A peer that answers our pings with ever new hosts offers at most
// kPongHostsPerLink of them per ping, never one the rules refuse, and holds
// at most its share of the list however long it goes on: the entries that
// others named stay.
TEST_F(DispatchTest, APongFloodFillsOnlyItsSourcesShareOfTheList) {
  const auto good = [](int n) {
    return platform::Endpoint{
        platform::addressFromOctets(127, 1, static_cast<std::uint8_t>(n / 250),
                                    static_cast<std::uint8_t>(1 + n % 250)),
        6346};
  };
  for (int n = 0; n < net::kHostCatcherCap; ++n) {
    const auto informant =
        platform::addressFromOctets(127, static_cast<std::uint8_t>(2 + n % 40), 0, 1);
    ASSERT_TRUE(s->hostCatcher().offer(good(n), net::HostSource::peer(informant)));
  }
  const Peer a = addLink();
  constexpr int kRounds = 12, kPerRound = 3 * static_cast<int>(gnutella::kPongHostsPerLink);
  std::uint32_t sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    s->pingPong().pingAll();
    const Guid p = s->pingPong().ourPingId();
    for (int i = 0; i < kPerRound; ++i, ++sent) {
      dispatch(a, descriptor(p, kPong, 5, 0,
                             pongPayload(127, 200, static_cast<std::uint8_t>(sent / 250),
                                         static_cast<std::uint8_t>(sent % 250), 6346, 0, 0)));
    }
    const std::uint8_t forbidden[][2] = {{224, 0}, {0, 1}, {169, 254}, {100, 64}, {172, 16}};
    for (const auto& block : forbidden) {
      dispatch(a, descriptor(p, kPong, 5, 0,
                             pongPayload(block[0], block[1], 0, static_cast<std::uint8_t>(round), 6346,
                                         0, 0)));
    }
    if (round == 0) {
      EXPECT_EQ(s->hostCatcher().heldBy(net::HostSource::peer(0)),
                static_cast<int>(gnutella::kPongHostsPerLink));
    }
  }
  const std::vector<std::string> hosts = s.hostList();
  ASSERT_EQ(hosts.size(), static_cast<std::size_t>(net::kHostCatcherCap));
  int flood = 0, kept = 0;
  for (const std::string& host : hosts) {
    if (host.starts_with("127.200.")) {
      ++flood;
    } else if (host.starts_with("127.1.")) {
      ++kept;
    } else {
      ADD_FAILURE() << "listed: " << host;
    }
  }
  EXPECT_GT(flood, static_cast<int>(gnutella::kPongHostsPerLink));
  EXPECT_LE(flood, net::kHostsPerSource);
  EXPECT_EQ(s->hostCatcher().heldBy(net::HostSource::peer(0)), flood);
  EXPECT_GE(kept, net::kHostCatcherCap - net::kHostsPerSource);
  const std::uint32_t newest = sent - kPerRound + gnutella::kPongHostsPerLink - 1;
  EXPECT_EQ(hosts.back(), "127.200." + std::to_string(newest / 250) + "." +
                              std::to_string(newest % 250) + ":6346")
      << "the flood's newest entries replace its oldest";
  EXPECT_EQ(s->pingPong().totals().hosts, sent) << "every pong the rules take still counts";
}

}  // namespace
}  // namespace qv
