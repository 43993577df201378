// Pushes over real loopback sockets: a firewalled servent's file fetched by
// push through the servent between, the GIV a waiting download takes (and
// those it does not), the bounded wait, and the limits of answering pushes.
#include "gnutella/push.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "http/giv.h"
#include "http/push_answer.h"
#include "http/push_proxy.h"
#include "platform/base32.h"
#include "support/held_port.h"
#include "support/sandbox.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/stub_web_server.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using test::ScriptedPeer;
using test::ServentHarness;
using test::testId;
using test::waitFor;

constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);
constexpr std::uint32_t kStart = 1'000'000;

// Settings of a servent on `port` advertising 127.0.0.1 there.
std::string on(const test::HeldPort& port, int keepUp, const std::string& extra = "") {
  return "port=" + port.text() + "\nkeepupnet=" + std::to_string(keepUp) +
         "\nforceip=1\nforceip_addr=16777343\nmyttl2=5\nmaxttl2=7\n" + extra;
}

// Bytes that do not repeat at any chunk-sized distance.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 997) & 0xFF);
  return out;
}

// A list's rows as "first|second|third" cells.
std::vector<std::string> rowsOf(dialog::Dialog& page, const char* list) {
  std::vector<std::string> out;
  for (const dialog::ListRow& row : page.findByName(list)->rows()) {
    std::string text;
    for (std::size_t i = 0; i < row.texts.size() && i < 3; ++i) {
      text += (i ? "|" : "") + row.texts[i];
    }
    out.push_back(text);
  }
  return out;
}

std::string downloadStatus(ServentHarness& h, const std::string& name) {
  for (const dialog::ListRow& row :
       h.dialogs().downloads.findByName(ids::downloads::kDownloadList)->rows()) {
    if (row.texts.size() > 2 && row.texts[0] == name) return row.texts[2];
  }
  return "(no row)";
}

void setKeepUp(ServentHarness& h, const std::string& target) {
  h.dialogs().gnutellaNet.at(ids::net::kKeepUp).setText(target);
}

// A result of a servent that says push, whose hit came in on `link` and
// named `proxies`.
gnutella::SearchResult proxiedResult(const std::string& name, std::uint32_t index,
                                     const platform::Guid& servent, platform::Socket link,
                                     std::vector<platform::Endpoint> proxies) {
  gnutella::SearchResult r;
  r.hostAddress = kLoopback;
  r.hostPort = 1;  // never dialled: the hit said push
  r.fileName = name;
  r.fileIndex = index;
  r.fileSize = 5;
  r.hostSpeed = 56;
  r.trailer = gnutella::HitTrailer{"LIME", true, false, false};
  r.servent = servent;
  r.link = link;
  r.pushProxies = std::move(proxies);
  return r;
}

// A downloading servent B whose results came in on a link that a test's
// socket stands for (`link.theirs`).
class PushDownload : public ::testing::Test {
 protected:
  // Starts B, on the servent's fake clock when `fakeClock`, and makes the link.
  void start(bool fakeClock) {
    if (fakeClock) b.fakeTime = kStart;
    b->start();
    link = test::adoptPairLink(loop, *b);
  }

  platform::EventLoop loop;
  const test::HeldPort port{test::HeldPort::kServentListens};
  test::Sandbox downloads;
  ServentHarness b{loop, on(port, 0, "downloadpath=" + downloads.path() + "\n")};
  test::PairLink link;
};

// A and B are linked only through C; A has no connection from outside, so
// it is firewalled and its hits say push. B's search finds A's file, and the
// download asks A by push through C: A connects to B, offers the file with
// a GIV, and serves B's GET as an upload of its own.
TEST(Push, AFirewalledServentsFileComesByPushThroughTheServentBetween) {
  platform::EventLoop loop;
  const test::HeldPort portA(test::HeldPort::kServentListens),
      portB(test::HeldPort::kServentListens), portC(test::HeldPort::kServentListens);
  test::Sandbox share, downloads;
  const std::string body = pattern(300'000);
  share.write("push song.mp3", body);
  ServentHarness c(loop, on(portC, 0));
  ServentHarness a(loop, on(portA, 1, "extlist=mp3\ndatabasepath=" + share.path() + "\n"),
                   {portC.entry()});
  ServentHarness b(loop, on(portB, 1, "downloadpath=" + downloads.path() + "\n"), {portC.entry()});
  c->start();
  a->start();
  b->start();
  ASSERT_TRUE(waitFor(
      loop,
      [&] {
        return c->links().linkCounts().handshaken == 2 && a->links().linkCounts().handshaken == 1 &&
               b->links().linkCounts().handshaken == 1 && a->library().fileCount() == 1 &&
               !a->library().scanning();
      },
      20000));
  setKeepUp(a, "0");
  setKeepUp(b, "0");
  ASSERT_TRUE(a->identity().firewalled()) << "nobody has connected to A";

  b->search().queryAll("push song", 0);
  ASSERT_TRUE(waitFor(loop, [&] { return b->search().resultCount() == 1; }));
  const gnutella::SearchResult result = *b->search().result(0);
  ASSERT_TRUE(result.trailer && result.trailer->push);
  EXPECT_TRUE(*result.trailer->push) << "A's hit says that it is firewalled";
  EXPECT_EQ(result.servent, a->identity().clientId());

  const std::int32_t cDropped = c->counters().droppedMessages;
  b->downloads().startDownload(result);
  EXPECT_EQ(downloadStatus(b, "push song.mp3"), "Waiting for push");
  ASSERT_TRUE(waitFor(
      loop, [&] { return downloadStatus(b, "push song.mp3") == "Complete"; }, 20000))
      << downloadStatus(b, "push song.mp3");
  EXPECT_EQ(test::readFile(downloads.file("push song.mp3")), body);
  EXPECT_EQ(rowsOf(a.dialogs().uploads, ids::uploads::kUploadList),
            std::vector<std::string>{"push song.mp3|127.0.0.1|Complete"});
  EXPECT_EQ(c->counters().droppedMessages, cDropped) << "C forwarded the push";
}

// A download waiting for push sends its push on the link its hit came in
// on; a GIV that names another servent or another index, or that is no GIV
// at all, is closed unanswered and the download goes on waiting; the
// matching one gets the GET and the download goes on as usual. A download
// that no GIV answers ends "Error" after 30 s of the servent's clock.
TEST_F(PushDownload, AGivIsTakenOnlyByTheDownloadWaitingForItAndTheWaitIsBounded) {
  start(true);
  ASSERT_TRUE(b->links().isLink(link.ours));

  const platform::Guid servent = testId(40, 0x3C);
  const auto firewalledResult = [&](std::uint32_t index, const std::string& name) {
    return proxiedResult(name, index, servent, link.ours, {});
  };
  b->downloads().startDownload(firewalledResult(3, "wanted.mp3"));
  b->downloads().startDownload(firewalledResult(4, "late.mp3"));
  EXPECT_EQ(downloadStatus(b, "wanted.mp3"), "Waiting for push");
  EXPECT_EQ(downloadStatus(b, "late.mp3"), "Waiting for push");

  // Both pushes: fresh ids, our TTL, hops 0, naming B's address and port.
  std::string sent;
  ASSERT_TRUE(waitFor(loop, [&] {
    sent += test::sentOn(loop, link);
    return sent.size() >= 2 * gnutella::kPushSize;
  }));
  ASSERT_EQ(sent.size(), 2 * gnutella::kPushSize);
  for (const std::uint32_t index : {3u, 4u}) {
    const std::string push = sent.substr((index - 3) * gnutella::kPushSize, gnutella::kPushSize);
    const std::string want =
        test::makePush(testId(0), 5, 0, servent, index, kLoopback, port.port()).bytes();
    EXPECT_EQ(push.substr(16), want.substr(16)) << index;
  }

  const auto hex = [](const platform::Guid& id) {
    const std::string line = http::givLine(0, id, "");
    return line.substr(line.find(':') + 1, 32);
  };
  const struct {
    const char* label;
    std::string giv;
  } refused[] = {
      {"another servent", "GIV 3:" + hex(testId(41, 0x3C)) + "/wanted.mp3\n\n"},
      {"another index", "GIV 9:" + hex(servent) + "/wanted.mp3\n\n"},
      {"no GIV", "GIV 3:" + hex(servent).substr(0, 30) + "zz/wanted.mp3\n\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    ScriptedPeer peer(loop);
    peer.connectTo(port.port());
    peer.send(c.giv);
    ASSERT_TRUE(waitFor(loop, [&] { return peer.closed(); }));
    EXPECT_EQ(peer.received(), "");
    EXPECT_EQ(downloadStatus(b, "wanted.mp3"), "Waiting for push");
  }

  // The GIV may come in pieces; the request follows once it is whole.
  ScriptedPeer giver(loop);
  giver.connectTo(port.port());
  giver.send("GIV 3:" + hex(servent).substr(0, 10));
  test::runFor(loop, 50);
  EXPECT_EQ(giver.received(), "");
  giver.send(hex(servent).substr(10) + "/wanted.mp3\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return !giver.received().empty(); }));
  EXPECT_TRUE(giver.received().starts_with("GET /get/3/wanted.mp3 HTTP/1.0\r\n"))
      << giver.received();
  EXPECT_EQ(downloadStatus(b, "wanted.mp3"), "GETting file...");
  giver.send("HTTP 200 OK\r\nContent-length: 5\r\n\r\nhello");
  ASSERT_TRUE(waitFor(loop, [&] { return downloadStatus(b, "wanted.mp3") == "Complete"; }));
  EXPECT_EQ(test::readFile(downloads.file("wanted.mp3")), "hello");

  *b.fakeTime += http::kPushWaitMs - 1;
  test::runFor(loop, 50);
  EXPECT_EQ(downloadStatus(b, "late.mp3"), "Waiting for push");
  *b.fakeTime += 1;
  ASSERT_TRUE(waitFor(loop, [&] { return downloadStatus(b, "late.mp3") == "Error"; }));
  EXPECT_FALSE(b->downloads().waitingForPush(2));
}

// A source whose hit said nothing of push but that cannot be connected to
// is asked by push on the hit's link, in the same row; one whose hit came
// on no link we know ends "Error" as before.
TEST_F(PushDownload, ADirectConnectionThatFailsIsFollowedByAPush) {
  const test::HeldPort refused;
  start(false);
  gnutella::SearchResult r;
  r.hostAddress = kLoopback;
  r.hostPort = refused.port();
  r.fileName = "closed door.mp3";
  r.fileIndex = 6;
  r.fileSize = 5;
  r.servent = testId(50);
  r.link = link.ours;
  b->downloads().startDownload(r);
  EXPECT_EQ(downloadStatus(b, "closed door.mp3"), "Connecting");
  ASSERT_TRUE(
      waitFor(loop, [&] { return downloadStatus(b, "closed door.mp3") == "Waiting for push"; }));
  std::string sent;
  ASSERT_TRUE(waitFor(loop, [&] {
    sent += test::sentOn(loop, link);
    return sent.size() >= gnutella::kPushSize;
  }));
  EXPECT_EQ(
      sent.substr(16),
      test::makePush(testId(0), 5, 0, r.servent, 6, kLoopback, port.port()).bytes().substr(16));

  r.fileName = "no link.mp3";
  r.link = platform::kInvalidSocket;
  b->downloads().startDownload(r);
  ASSERT_TRUE(waitFor(loop, [&] { return downloadStatus(b, "no link.mp3") == "Error"; }));
}

std::string givHex(const platform::Guid& id) {
  const std::string line = http::givLine(0, id, "");
  return line.substr(line.find(':') + 1, 32);
}

// A download by push asks the hit's push proxies first, in order: a proxy
// that refuses the connection or answers 404 is passed over, the one that
// answers 202 is told our servent id in base32, the file's index and our
// address, and the download then waits for the GIV without a push over the
// network; the GIV that comes brings the file.
TEST_F(PushDownload, AProxyThatForwardsThePushLeavesTheDownloadWaitingForTheGiv) {
  const test::HeldPort refused;
  start(false);
  test::StubWebServer missing(loop), forwarding(loop);
  missing.answerWith("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  forwarding.answerWith("HTTP/1.1 202 Accepted\r\n\r\n");

  const platform::Guid servent = testId(60, 0xA5);
  b->downloads().startDownload(proxiedResult(
      "proxied.mp3", 7, servent, link.ours,
      {{kLoopback, refused.port()}, {kLoopback, missing.port()}, {kLoopback, forwarding.port()}}));
  EXPECT_EQ(downloadStatus(b, "proxied.mp3"), "Waiting for push");
  ASSERT_TRUE(waitFor(loop, [&] { return forwarding.requestCount() == 1; }));
  const std::string want = "GET /gnutella/push-proxy?ServerId=" +
                           platform::base32Encode(servent.data(), servent.size()) +
                           "&file=7 HTTP/1.1\r\nX-Node: 127.0.0.1:" + port.text() + "\r\n";
  EXPECT_EQ(platform::base32Encode(servent.data(), servent.size()).size(), 26u);
  EXPECT_EQ(forwarding.requests()[0], want);
  ASSERT_EQ(missing.requestCount(), 1);
  EXPECT_EQ(missing.requests()[0], want);

  ScriptedPeer giver(loop);
  giver.connectTo(port.port());
  giver.send("GIV 7:" + givHex(servent) + "/proxied.mp3\n\n");
  ASSERT_TRUE(waitFor(loop, [&] { return !giver.received().empty(); }));
  EXPECT_TRUE(giver.received().starts_with("GET /get/7/proxied.mp3 HTTP/1.0\r\n"))
      << giver.received();
  giver.send("HTTP 200 OK\r\nContent-length: 5\r\n\r\nproxy");
  ASSERT_TRUE(waitFor(loop, [&] { return downloadStatus(b, "proxied.mp3") == "Complete"; }));
  EXPECT_EQ(test::readFile(downloads.file("proxied.mp3")), "proxy");
  EXPECT_EQ(test::sentOn(loop, link), "") << "no push went over the network";
  EXPECT_EQ(forwarding.requestCount(), 1);
}

// When no proxy forwards the push (here one stays silent for
// kPushProxyTryMs of the servent's clock, the next answers 404), the push
// goes over the network on the hit's link as without proxies, and the
// download goes on waiting for the GIV.
TEST_F(PushDownload, ProxiesThatDoNotForwardLeadToThePushOverTheNetwork) {
  start(true);
  test::StubWebServer silent(loop), missing(loop);
  missing.answerWith("HTTP/1.1 404 Not Found\r\n\r\n");

  const platform::Guid servent = testId(61, 0x5A);
  b->downloads().startDownload(
      proxiedResult("unproxied.mp3", 8, servent, link.ours,
                    {{kLoopback, silent.port()}, {kLoopback, missing.port()}}));
  ASSERT_TRUE(waitFor(loop, [&] { return silent.requestCount() == 1; }));
  EXPECT_EQ(missing.requestCount(), 0);
  EXPECT_EQ(test::sentOn(loop, link), "") << "no push while a proxy may still answer";
  *b.fakeTime += http::kPushProxyTryMs;
  std::string sent;
  ASSERT_TRUE(waitFor(loop, [&] {
    sent += test::sentOn(loop, link);
    return sent.size() >= gnutella::kPushSize;
  }));
  EXPECT_EQ(missing.requestCount(), 1) << "the proxy was asked first";
  ASSERT_EQ(sent.size(), gnutella::kPushSize);
  EXPECT_EQ(sent.substr(16),
            test::makePush(testId(0), 5, 0, servent, 8, kLoopback, port.port()).bytes().substr(16));
  EXPECT_EQ(downloadStatus(b, "unproxied.mp3"), "Waiting for push");

  ScriptedPeer giver(loop);
  giver.connectTo(port.port());
  giver.send("GIV 8:" + givHex(servent) + "/unproxied.mp3\n\n");
  ASSERT_TRUE(waitFor(loop, [&] { return !giver.received().empty(); }));
  giver.send("HTTP 200 OK\r\nContent-length: 5\r\n\r\nnetwk");
  ASSERT_TRUE(waitFor(loop, [&] { return downloadStatus(b, "unproxied.mp3") == "Complete"; }));
  EXPECT_EQ(test::readFile(downloads.file("unproxied.mp3")), "netwk");
}

// A push for us is answered by a connection to the address it names, which
// carries our GIV for the file, and only within bounds: loopback only from
// a loopback link, none of the special-purpose blocks, no port 0, one
// connection per push id, a shared index, and at most 10 a minute per
// requesting address.
TEST(Push, PushesAreAnsweredWithinTheirLimits) {
  platform::EventLoop loop;
  test::Sandbox share;
  share.write("a.mp3", "some bytes");
  ServentHarness a(loop,
                   "port=0\nkeepupnet=0\nforceip=1\nforceip_addr=16777343\nextlist=mp3\n"
                   "databasepath=" +
                       share.path() + "\n");
  a.fakeTime = kStart;
  a->start();
  ASSERT_TRUE(waitFor(
      loop, [&] { return a->library().fileCount() == 1 && !a->library().scanning(); }, 20000));
  http::PushAnswer& answer = a->pushAnswer();
  const platform::Guid ours = a->identity().clientId();

  ScriptedPeer requester(loop);
  requester.listen();
  const std::uint16_t to = requester.listeningPort();
  const std::uint32_t elsewhere = platform::addressFromOctets(192, 0, 2, 7);
  const struct {
    const char* label;
    std::uint32_t id;
    std::uint32_t address;
    std::uint16_t port;
    std::uint32_t index;
    std::uint32_t linkPeer;
    http::PushVerdict verdict;
  } cases[] = {
      {"loopback, from a loopback link", 1, kLoopback, to, 1, kLoopback,
       http::PushVerdict::Connecting},
      {"the same push again", 1, kLoopback, to, 1, kLoopback, http::PushVerdict::Duplicate},
      {"loopback, from a link elsewhere", 2, kLoopback, to, 1, elsewhere,
       http::PushVerdict::Address},
      {"this network", 3, platform::addressFromOctets(0, 1, 2, 3), to, 1, kLoopback,
       http::PushVerdict::Address},
      {"multicast", 4, platform::addressFromOctets(224, 0, 0, 1), to, 1, kLoopback,
       http::PushVerdict::Address},
      {"broadcast", 5, platform::addressFromOctets(255, 255, 255, 255), to, 1, kLoopback,
       http::PushVerdict::Address},
      {"port 0", 6, kLoopback, 0, 1, kLoopback, http::PushVerdict::Address},
      {"an index not shared", 7, kLoopback, to, 2, kLoopback, http::PushVerdict::NotShared},
  };
  for (const auto& c : cases) {
    answer.pushForUs(testId(c.id), gnutella::PushRequest{ours, c.index, c.address, c.port},
                     platform::kInvalidSocket, c.linkPeer);
    EXPECT_EQ(answer.lastVerdict(), c.verdict) << c.label;
  }
  const std::string giv = http::givLine(1, ours, "a.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return requester.received().size() >= giv.size(); }));
  test::runFor(loop, 50);
  EXPECT_EQ(requester.received(), giv) << "one connection, one GIV";

  // Nine more to 127.0.0.1 within the minute make ten; the eleventh waits
  // for the next minute.
  test::TestListener more(loop);
  const auto pushTo = [&](std::uint32_t id) {
    answer.pushForUs(testId(id), gnutella::PushRequest{ours, 1, kLoopback, more.port()},
                     platform::kInvalidSocket, kLoopback);
    return answer.lastVerdict();
  };
  for (std::uint32_t id = 10; id < 19; ++id) EXPECT_EQ(pushTo(id), http::PushVerdict::Connecting);
  EXPECT_EQ(pushTo(19), http::PushVerdict::TooMany);
  *a.fakeTime += 59'999;
  EXPECT_EQ(pushTo(20), http::PushVerdict::TooMany);
  *a.fakeTime += 1;
  EXPECT_EQ(pushTo(21), http::PushVerdict::Connecting);
  ASSERT_TRUE(waitFor(loop, [&] { return more.accepted() == 10; }));
  EXPECT_EQ(answer.connecting(), 0u);
}

}  // namespace
}  // namespace qv
