// The handshake objects on their own: what each reads, what it answers and
// which end it comes to, through a port that records what the link layer
// would do.
#include "net/greeting.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/link06.h"

namespace qv::net {
namespace {

// Takes the place of the link layer. Whatever the greeting sends piles up in sent, and every host
// list it hands on piles up in offered. Its questions are answered from the flags below, which
// each case sets before feeding.
struct FakePort final : GreetingPort {
  void send(std::string_view text) override { sent += text; }
  void hostsOffered(const std::vector<platform::Endpoint>& hosts) override {
    offered.insert(offered.end(), hosts.begin(), hosts.end());
  }
  // One fixed host, looked for in the X-Try-Ultrapeers header of a refusal.
  std::string hostsToOffer() override { return "10.0.0.9:6346"; }
  bool speaks06() override { return with06; }
  bool incoming06Full() override { return full; }
  bool ultrapeer() override { return asUltrapeer; }
  bool leavesFull() override { return fullOfLeaves; }
  // Expected back in our answer as X-Degree: 32.
  int degree() override { return 32; }
  platform::Endpoint listenAt() override { return {platform::addressFromOctets(1, 2, 3, 4), 6346}; }
  // The address our 200 offers a leaf in X-Push-Proxy.
  std::optional<platform::Endpoint> pushProxyAt() override {
    return platform::Endpoint{platform::addressFromOctets(127, 0, 0, 5), 6351};
  }
  std::optional<bool> ultrapeerNeeded() override { return needed; }
  bool mayStepDown() override { return stepDown; }

  std::string sent;
  std::vector<platform::Endpoint> offered;
  // Defaults: 0.6 spoken, room on every link, ourselves no ultrapeer, ultrapeerNeeded() answering
  // true, and no stepping down.
  bool with06 = true;
  bool full = false;
  bool asUltrapeer = false;
  bool fullOfLeaves = false;
  bool needed = true;
  bool stepDown = false;
};

// Hands the text to read() as the byte buffer it takes. A greeting must cope with a message split
// over several calls, so the tests feed pieces as well as wholes.
GreetingStep feed(Greeting& greeting, FakePort& port, Link& link, std::string_view text) {
  return greeting.read(port, link, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

constexpr std::uint32_t kPeer = platform::addressFromOctets(127, 0, 0, 1);

TEST(GreetingTest, Incoming04AnswersTheConnectLineAndOpensAsAccepted) {
  FakePort port;
  Link link;
  Greeting04 greeting(false, kPeer);
  // Until the peer's first line arrives, an incoming greeting cannot tell 0.4 from 0.6.
  EXPECT_EQ(greeting.version(), ProtocolVersion::Undecided);
  // A split connect line leaves the greeting waiting. The final check of sent shows the answer
  // went out only once.
  EXPECT_EQ(feed(greeting, port, link, "GNUTELLA CONN").end, GreetingEnd::Pending);
  const GreetingStep step = feed(greeting, port, link, "ECT/0.4\n\n");
  EXPECT_EQ(step.end, GreetingEnd::Open);
  EXPECT_EQ(step.version, ProtocolVersion::V04);
  // accepted marks the side that answered a connect; a greeting that dialled reports false.
  EXPECT_TRUE(step.accepted);
  EXPECT_EQ(port.sent, "GNUTELLA OK\n");
}

TEST(GreetingTest, Incoming04EndsEachWayItCan) {
  const struct {
    std::string text;
    bool with06;
    GreetingEnd end;
    bool next;
  } cases[] = {
      {"GET /get/1/a.mp3 HTTP/1.0\r\n\r\n", true, GreetingEnd::HttpHandoff, false},
      {"GNUTELLA CONNECT/0.6\r\n", true, GreetingEnd::Pending, true},
      {"GNUTELLA CONNECT/0.6\r\n", false, GreetingEnd::Close, false},
      {"GNUTELLA OK\n", true, GreetingEnd::Pending, false},  // not asked for
      {std::string(5000, 'x'), true, GreetingEnd::Close, false},
  };
  // Each case starts from a fresh port and greeting, so nothing sent in one can show up in
  // another.
  for (const auto& c : cases) {
    FakePort port;
    port.with06 = c.with06;
    Link link;
    Greeting04 greeting(false, kPeer);
    const GreetingStep step = feed(greeting, port, link, c.text);
    EXPECT_EQ(step.end, c.end) << c.text.substr(0, 30);
    // Only a 0.6 connect line, on a port that speaks 0.6, yields a further greeting in step.next
    // to carry on. Without 0.6 the link closes, and 5000 bytes with no line end close it too.
    EXPECT_EQ(step.next != nullptr, c.next) << c.text.substr(0, 30);
    // None of these ends sends anything: a GET is handed to HTTP, and the 0.6 answer is left to
    // the next greeting.
    EXPECT_EQ(port.sent, "") << c.text.substr(0, 30);
  }
}

TEST(GreetingTest, Outgoing04SendsTheConnectLineAndOpensOnOk) {
  FakePort port;
  Link link;
  Greeting04 greeting(true, kPeer);
  // An outgoing 0.4 greeting knows its version as soon as start() has sent the connect line.
  greeting.start(port);
  EXPECT_EQ(port.sent, "GNUTELLA CONNECT/0.4\n\n");
  EXPECT_EQ(greeting.version(), ProtocolVersion::V04);
  const GreetingStep step = feed(greeting, port, link, "GNUTELLA OK\n");
  EXPECT_EQ(step.end, GreetingEnd::Open);
  EXPECT_FALSE(step.accepted);
  // A fresh dialled greeting, never started, that hears a 0.6 connect line instead of GNUTELLA OK
  // closes.
  EXPECT_EQ(
      feed(*std::make_unique<Greeting04>(true, kPeer), port, link, "GNUTELLA CONNECT/0.6\r\n").end,
      GreetingEnd::Close);
}

TEST(GreetingTest, Incoming06AnswersOrRefusesThenOpensWithWhatFollows) {
  const std::string connect =
      "GNUTELLA CONNECT/0.6\r\nUser-Agent: x\r\nX-Try: 5.6.7.8:6346\r\n"
      "Accept-Encoding: deflate\r\n\r\n";
  {
    FakePort port;
    port.full = true;
    Link link;
    Greeting06In greeting(kPeer);
    // With incoming 0.6 links full, the connect is refused with a 503 that names hosts from the
    // port for the peer to try instead.
    EXPECT_EQ(feed(greeting, port, link, connect).end, GreetingEnd::Refuse);
    EXPECT_TRUE(port.sent.starts_with("GNUTELLA/0.6 503 Full\r\n")) << port.sent;
    EXPECT_NE(port.sent.find("X-Try-Ultrapeers: 10.0.0.9:6346\r\n"), std::string::npos);
    EXPECT_TRUE(port.offered.empty()) << "a greeting we refuse teaches nothing";
  }
  FakePort port;
  Link link;
  Greeting06In greeting(kPeer);
  // With room, our 200 goes out at once and the greeting waits for the peer's final 200.
  EXPECT_EQ(feed(greeting, port, link, connect).end, GreetingEnd::Pending);
  EXPECT_EQ(greeting.version(), ProtocolVersion::V06);
  EXPECT_TRUE(port.sent.starts_with("GNUTELLA/0.6 200 OK\r\n")) << port.sent;
  EXPECT_NE(port.sent.find("Listen-IP: 1.2.3.4:6346\r\n"), std::string::npos);
  // Our 200 says we will compress because the peer's connect carried Accept-Encoding: deflate.
  EXPECT_NE(port.sent.find("Content-Encoding: deflate\r\n"), std::string::npos);
  const GreetingStep step = feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n\r\nrest");
  EXPECT_EQ(step.end, GreetingEnd::Open);
  EXPECT_EQ(step.version, ProtocolVersion::V06);
  EXPECT_TRUE(step.accepted);
  // We compress what we send. The peer's final 200 named no Content-Encoding, so incoming bytes
  // stay plain.
  EXPECT_TRUE(step.encoding.deflateOutgoing);
  EXPECT_FALSE(step.encoding.inflateIncoming);
  // rest and restSize point at the bytes after the peer's blank line, which already belong to the
  // opened link.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(step.rest), step.restSize), "rest");
}

TEST(GreetingTest, Outgoing06TakesA04AnswerOrAnswersA200) {
  {
    FakePort port;
    Link link;
    Greeting06Out greeting(kPeer);
    greeting.start(port);
    EXPECT_TRUE(port.sent.starts_with("GNUTELLA CONNECT/0.6\r\n")) << port.sent;
    // unanswered06 is true once the 0.6 connect has gone out and no answer has come.
    EXPECT_TRUE(greeting.unanswered06());
    // A 0.4 servent's answer is taken as it is, and the link opens as 0.4.
    const GreetingStep step = feed(greeting, port, link, "GNUTELLA OK\n");
    EXPECT_EQ(step.end, GreetingEnd::Open);
    EXPECT_EQ(step.version, ProtocolVersion::V04);
  }
  {
    FakePort port;
    Link link;
    Greeting06Out greeting(kPeer);
    // A 503 from the peer ends in Close. Refuse is the end for refusals we send ourselves.
    EXPECT_EQ(feed(greeting, port, link, "GNUTELLA/0.6 503 Full\r\n\r\n").end, GreetingEnd::Close);
  }
  FakePort port;
  Link link;
  Greeting06Out greeting(kPeer);
  const GreetingStep step = feed(greeting, port, link,
                                 "GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\n"
                                 "Accept-Encoding: deflate\r\nContent-Encoding: deflate\r\n\r\n");
  EXPECT_EQ(step.end, GreetingEnd::Open);
  EXPECT_EQ(step.version, ProtocolVersion::V06);
  EXPECT_FALSE(step.accepted);
  EXPECT_TRUE(step.encoding.peerIsUltrapeer);
  EXPECT_TRUE(step.encoding.inflateIncoming);
  EXPECT_TRUE(step.encoding.deflateOutgoing);
  // This greeting was never started, so sent holds only our closing 200: the status line, the one
  // Content-Encoding header the peer's Accept-Encoding allowed, and the blank line.
  EXPECT_EQ(port.sent, "GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\n\r\n");
}

// An ultrapeer's push proxy offer comes with the opened link, whichever side
// asked for it; a peer that is no ultrapeer offers nothing we take.
TEST(GreetingTest, AnUltrapeersPushProxyOfferComesWithTheOpenLink) {
  const std::string offer = "X-Push-Proxy: 127.0.0.9:6350\r\n";
  const platform::Endpoint named{platform::addressFromOctets(127, 0, 0, 9), 6350};
  // The port keeps asUltrapeer false, so we are a leaf in both rounds. That is the role in which
  // an ultrapeer's offer is taken.
  for (const bool ultrapeer : {true, false}) {
    SCOPED_TRACE(ultrapeer);
    const std::string role = ultrapeer ? "X-Ultrapeer: True\r\n" : "X-Ultrapeer: False\r\n";
    {
      FakePort port;
      Link link;
      Greeting06Out greeting(kPeer);
      const GreetingStep step =
          feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n" + role + offer + "\r\n");
      ASSERT_EQ(step.end, GreetingEnd::Open);
      EXPECT_EQ(step.pushProxy, ultrapeer ? std::optional(named) : std::nullopt);
    }
    {
      FakePort port;
      Link link;
      Greeting06In greeting(kPeer);
      // On the incoming side the offer arrives with the connect, yet it shows up in the step only
      // when the peer's final 200 opens the link.
      EXPECT_EQ(feed(greeting, port, link, "GNUTELLA CONNECT/0.6\r\n" + role + offer + "\r\n").end,
                GreetingEnd::Pending);
      const GreetingStep step = feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n\r\n");
      ASSERT_EQ(step.end, GreetingEnd::Open);
      EXPECT_EQ(step.pushProxy, ultrapeer ? std::optional(named) : std::nullopt);
    }
  }
}

// The hosts a peer names in X-Try and X-Try-Ultrapeers are handed on only
// when its greeting completes, at most kTakenHostsLimit of them in all: a
// greeting that is refused, refuses us or stops half way names nothing.
TEST(GreetingTest, HostListsCountOnlyFromGreetingsThatComplete) {
  std::string many;
  for (int i = 1; i <= 30; ++i)
    many += (i > 1 ? "," : "") + std::string("127.0.1.") + std::to_string(i) + ":6346";
  const std::string connect =
      "GNUTELLA CONNECT/0.6\r\nX-Try: " + many + "\r\nX-Try-Ultrapeers: 127.0.2.1:6346\r\n\r\n";
  {
    FakePort port;
    Link link;
    Greeting06In greeting(kPeer);
    EXPECT_EQ(feed(greeting, port, link, connect).end, GreetingEnd::Pending);
    EXPECT_TRUE(port.offered.empty()) << "not before the peer's final 200";
    EXPECT_EQ(feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n\r\n").end, GreetingEnd::Open);
    ASSERT_EQ(port.offered.size(), kTakenHostsLimit);
    // Hosts are handed on in the order named, so X-Try's first entry is at the front.
    EXPECT_EQ(port.offered.front(),
              (platform::Endpoint{platform::addressFromOctets(127, 0, 1, 1), 6346}));
  }
  {
    FakePort port;
    Link link;
    Greeting06In greeting(kPeer);
    feed(greeting, port, link, connect);
    // The peer's 503 comes after our 200, and the hosts named in its connect are dropped with it.
    EXPECT_EQ(feed(greeting, port, link, "GNUTELLA/0.6 503 No\r\n\r\n").end, GreetingEnd::Close);
    EXPECT_TRUE(port.offered.empty()) << "the peer gave up";
  }
  // Headers and the blank line that ends them, to follow either status line below.
  const std::string answer = "X-Try-Ultrapeers: 127.0.2.1:6346,127.0.2.2:6346\r\n\r\n";
  {
    FakePort port;
    Link link;
    Greeting06Out greeting(kPeer);
    greeting.start(port);
    EXPECT_EQ(feed(greeting, port, link, "GNUTELLA/0.6 503 Full\r\n" + answer).end,
              GreetingEnd::Close);
    EXPECT_TRUE(port.offered.empty()) << "the peer refused us";
  }
  FakePort port;
  Link link;
  Greeting06Out greeting(kPeer);
  greeting.start(port);
  EXPECT_EQ(feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n" + answer).end, GreetingEnd::Open);
  // A 200 to our connect hands on both X-Try-Ultrapeers hosts at once; there is no further message
  // to wait for.
  EXPECT_EQ(port.offered.size(), 2u);
}

// As an ultrapeer: a peer that says it is a leaf is taken while we hold
// fewer leaves than we take, any other 0.6 peer while the other links
// allow; we say we are an ultrapeer, a leaf comes out as ours, and no
// ultrapeer's offer to pass pushes on is taken (we are nobody's leaf).
TEST(GreetingTest, AsAnUltrapeerLeavesAndOtherPeersHaveLimitsOfTheirOwn) {
  const std::string leaf = "GNUTELLA CONNECT/0.6\r\nX-Ultrapeer: False\r\n\r\n";
  const std::string peer =
      "GNUTELLA CONNECT/0.6\r\nX-Ultrapeer: True\r\nX-Push-Proxy: 127.0.0.9:6350\r\n\r\n";
  struct Case {
    const char* label;
    const std::string* connect;
    bool full;          // the other links are as many as we take
    bool fullOfLeaves;  // so are the leaves
    bool taken;
  };
  // In the leaf cases the other links are full, and in the ultrapeer cases the leaf slots are. So
  // each kind of peer is shown to be limited only by its own count.
  const Case cases[] = {
      {"a leaf with room", &leaf, true, false, true},
      {"a leaf when full of leaves", &leaf, false, true, false},
      {"an ultrapeer with room", &peer, false, true, true},
      {"an ultrapeer when the other links are full", &peer, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePort port;
    port.asUltrapeer = true;
    port.full = c.full;
    port.fullOfLeaves = c.fullOfLeaves;
    Link link;
    Greeting06In greeting(kPeer);
    const GreetingStep answer = feed(greeting, port, link, *c.connect);
    if (!c.taken) {
      EXPECT_EQ(answer.end, GreetingEnd::Refuse);
      EXPECT_TRUE(port.sent.starts_with("GNUTELLA/0.6 503 Full\r\n")) << port.sent;
      continue;
    }
    EXPECT_EQ(answer.end, GreetingEnd::Pending);
    // Our answer names our role and the degree taken from the port.
    EXPECT_NE(port.sent.find("X-Ultrapeer: True\r\n"), std::string::npos) << port.sent;
    EXPECT_NE(port.sent.find("X-Degree: 32\r\n"), std::string::npos) << port.sent;
    const GreetingStep step = feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n\r\n");
    EXPECT_EQ(step.end, GreetingEnd::Open);
    // Only the peer that called itself a leaf comes out as ours.
    EXPECT_EQ(step.encoding.peerIsLeaf, c.connect == &leaf);
    EXPECT_FALSE(step.pushProxy.has_value());
  }

  FakePort port;
  port.asUltrapeer = true;
  Link link;
  // Dialling as an ultrapeer: start() puts our role in the connect, and the answering ultrapeer's
  // push proxy offer is not taken.
  Greeting06Out greeting(kPeer);
  greeting.start(port);
  EXPECT_NE(port.sent.find("X-Ultrapeer: True\r\n"), std::string::npos) << port.sent;
  const GreetingStep step =
      feed(greeting, port, link,
           "GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\nX-Push-Proxy: 127.0.0.9:6350\r\n\r\n");
  EXPECT_EQ(step.end, GreetingEnd::Open);
  EXPECT_TRUE(step.encoding.peerIsUltrapeer);
  EXPECT_FALSE(step.encoding.peerIsLeaf);
  EXPECT_FALSE(step.pushProxy.has_value());
}

// Leaf guidance, the side that is dialled: as an ultrapeer we offer a leaf
// to be its push proxy; an ultrapeer hears whether we need more of them, is
// offered our push proxy only when asked to come as our leaf, and comes as
// our leaf only then.
TEST(GreetingTest, AsAnUltrapeerWeGuideUltrapeersAndOfferLeavesOurPushProxy) {
  const std::string proxy = "X-Push-Proxy: 127.0.0.5:6351\r\n";
  const std::string asLeaf = "X-Ultrapeer: False\r\n";
  const std::string asUltrapeer = "X-Ultrapeer: True\r\n";
  struct Case {
    const char* label;
    std::string connect;   // the peer's role
    bool needed;           // what ultrapeerNeeded() says
    std::string final;     // the peer's 200
    const char* guidance;  // what our 200 says in X-Ultrapeer-Needed, or nullptr
    bool offered;          // our 200 offers our push proxy
    GreetingEnd end;
    bool ourLeaf;
  };
  // With ultrapeerNeeded() false, an ultrapeer hears X-Ultrapeer-Needed: False and is offered our
  // push proxy; it becomes our leaf only if its final 200 says X-Ultrapeer: False. With it true,
  // the ultrapeer hears True and gets no offer, and a final 200 that steps down anyway closes the
  // link.
  const Case cases[] = {
      {"a leaf", asLeaf, true, "", nullptr, true, GreetingEnd::Open, true},
      {"an ultrapeer while we need more", asUltrapeer, true, "", "True", false, GreetingEnd::Open,
       false},
      {"an ultrapeer that takes our guidance", asUltrapeer, false, asLeaf, "False", true,
       GreetingEnd::Open, true},
      {"an ultrapeer that does not", asUltrapeer, false, asUltrapeer, "False", true,
       GreetingEnd::Open, false},
      {"an ultrapeer that steps down unasked", asUltrapeer, true, asLeaf, "True", false,
       GreetingEnd::Close, false},
      {"a peer that names no role", "", false, "", nullptr, false, GreetingEnd::Open, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePort port;
    port.asUltrapeer = true;
    // needed is what the port's ultrapeerNeeded() answers in this case.
    port.needed = c.needed;
    Link link;
    Greeting06In greeting(kPeer);
    ASSERT_EQ(feed(greeting, port, link, "GNUTELLA CONNECT/0.6\r\n" + c.connect + "\r\n").end,
              GreetingEnd::Pending);
    // Both values are looked for, so a case with no guidance also checks that neither was sent.
    EXPECT_EQ(port.sent.find("X-Ultrapeer-Needed: True\r\n") != std::string::npos,
              c.guidance && std::string_view(c.guidance) == "True")
        << port.sent;
    EXPECT_EQ(port.sent.find("X-Ultrapeer-Needed: False\r\n") != std::string::npos,
              c.guidance && std::string_view(c.guidance) == "False")
        << port.sent;
    EXPECT_EQ(port.sent.find(proxy) != std::string::npos, c.offered) << port.sent;
    const GreetingStep step =
        feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n" + c.final + "\r\n");
    EXPECT_EQ(step.end, c.end);
    // A link that did not open has no role to check.
    if (step.end != GreetingEnd::Open) continue;
    EXPECT_EQ(step.encoding.peerIsLeaf, c.ourLeaf);
    // We stay the ultrapeer whatever the peer says.
    EXPECT_FALSE(step.encoding.weAreLeaf);
  }

  // As a leaf we guide nobody and offer nothing.
  FakePort port;
  // needed false brings guidance when we are an ultrapeer. As a leaf it still brings none.
  port.needed = false;
  Link link;
  Greeting06In greeting(kPeer);
  feed(greeting, port, link, "GNUTELLA CONNECT/0.6\r\n" + asUltrapeer + "\r\n");
  EXPECT_EQ(port.sent.find("X-Ultrapeer-Needed"), std::string::npos) << port.sent;
  EXPECT_EQ(port.sent.find("X-Push-Proxy"), std::string::npos) << port.sent;
}

// Leaf guidance, the side that dials: an ultrapeer that may step down and
// hears "X-Ultrapeer-Needed: False" says "X-Ultrapeer: False" in its 200
// and opens as the peer's leaf, taking its push proxy; otherwise nothing of
// the answer changes.
TEST(GreetingTest, AnUltrapeerWithFewLeavesStepsDownWhenAnUltrapeerSaysSo) {
  const std::string offer = "X-Push-Proxy: 127.0.0.9:6350\r\n";
  const platform::Endpoint named{platform::addressFromOctets(127, 0, 0, 9), 6350};
  struct Case {
    const char* label;
    bool asUltrapeer;
    bool stepDown;
    std::string answer;  // the peer's headers
    bool steps;
  };
  // The value is compared in any case, so the lower-case "false" in the first case still asks us
  // to step down.
  const Case cases[] = {
      {"asked, and free to", true, true, "X-Ultrapeer: True\r\nX-Ultrapeer-Needed: false\r\n",
       true},
      {"asked, but not free to", true, false, "X-Ultrapeer: True\r\nX-Ultrapeer-Needed: False\r\n",
       false},
      {"needed", true, true, "X-Ultrapeer: True\r\nX-Ultrapeer-Needed: True\r\n", false},
      {"no guidance", true, true, "X-Ultrapeer: True\r\n", false},
      {"guidance from a leaf", true, true, "X-Ultrapeer: False\r\nX-Ultrapeer-Needed: False\r\n",
       false},
      {"a leaf already", false, true, "X-Ultrapeer: True\r\nX-Ultrapeer-Needed: False\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePort port;
    port.asUltrapeer = c.asUltrapeer;
    port.stepDown = c.stepDown;
    Link link;
    Greeting06Out greeting(kPeer);
    greeting.start(port);
    // Drop the connect so only what our final 200 adds is checked.
    port.sent.clear();
    const GreetingStep step =
        feed(greeting, port, link, "GNUTELLA/0.6 200 OK\r\n" + c.answer + offer + "\r\n");
    ASSERT_EQ(step.end, GreetingEnd::Open);
    EXPECT_EQ(port.sent.find("X-Ultrapeer: False\r\n") != std::string::npos, c.steps) << port.sent;
    // We are the peer's leaf, and take its push proxy, when we stepped down, or when we were a
    // leaf already and the peer says it is an ultrapeer.
    const bool leafOfPeer =
        c.steps || (!c.asUltrapeer && c.answer.starts_with("X-Ultrapeer: True"));
    // Stepping down makes us a leaf; a port that was no ultrapeer is one already.
    EXPECT_EQ(step.encoding.weAreLeaf, c.steps || !c.asUltrapeer);
    EXPECT_EQ(step.pushProxy, leafOfPeer ? std::optional(named) : std::nullopt);
  }
}

TEST(GreetingTest, WeNeedNoMoreUltrapeersWithEnoughOfThemAndMostLeafSlotsFree) {
  const struct {
    int leaves, limit, ultrapeers;
    bool needed;
  } cases[] = {
      {0, 30, kUltrapeerLinksEnough, false},
      {14, 30, kUltrapeerLinksEnough + 10, false},
      {15, 30, kUltrapeerLinksEnough, true},  // half the slots taken
      {0, 30, kUltrapeerLinksEnough - 1, true},
      {30, 30, 32, true},
      {0, 0, 32, true},  // no room for leaves at all
  };
  // The cases bound the rule. With 30 slots, 14 leaves still leaves most slots free but 15 does
  // not. kUltrapeerLinksEnough - 1 ultrapeers is too few. A limit of 0 has no free slot, so more
  // ultrapeers are needed even with 32 of them.
  for (const auto& c : cases) {
    EXPECT_EQ(ultrapeerNeeded(c.leaves, c.limit, c.ultrapeers), c.needed)
        << c.leaves << "/" << c.limit << " leaves, " << c.ultrapeers << " ultrapeers";
  }
}

}  // namespace
}  // namespace qv::net
