// Answering queries over real loopback links: a servent shares a sandbox
// folder, a scripted peer asks, and the test reads the hit the peer gets and
// the search texts the pages were shown. Also the Rescan button and the
// library size that pongs advertise.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dialog/ids.h"
#include "gnutella/search.h"
#include "library/urn.h"
#include "platform/inet.h"
#include "support/sandbox.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using test::Descriptor;
using test::ScriptedPeer;
using test::testId;
using test::waitFor;

constexpr std::uint8_t kPing = 0x00;
constexpr std::uint8_t kPong = 0x01;
constexpr std::uint8_t kHit = 0x81;
constexpr std::uint32_t kForcedAddress = platform::addressFromOctets(1, 2, 3, 4);

// A record of every search text the servent passed on.
class QueryRecorder final : public gnutella::QueryObserver {
 public:
  void querySeen(std::string_view text) override { seen.emplace_back(text); }

  std::vector<std::string> seen;
};

class QueryTest : public ::testing::Test {
 protected:
  // Starts a servent sharing `folder` (extension mp3 only), with conspeed
  // 28, myttl2 5 and the forced address 1.2.3.4, and waits for its first
  // scan to publish `files` files.
  void startSharing(const std::string& folder, std::uint32_t files, const std::string& more = "") {
    const std::string settings =
        "port=0\nkeepupnet=0\nmyttl2=5\nconspeed=28\nextlist=mp3\n"
        "forceip=1\nforceip_addr=" +
        std::to_string(kForcedAddress) + "\ndatabasepath=" + folder + "\n" + more;
    s = std::make_unique<test::ServentHarness>(loop, settings);
    (*s)->start();
    (*s)->queries().setObserver(&hooks);  // in the Monitor page's place
    // The count is published when the scan ends; the text is written on the
    // way and at the end.
    const std::string done = "Files Scanned: " + std::to_string(files);
    ASSERT_TRUE(waitFor(loop, [&] {
      return (*s)->library().fileCount() == files && filesScanned() == done &&
             !(*s)->library().scanning();  // the files' hashes too
    }));
  }

  // Connects the peer and completes its handshake (the servent's first ping
  // arrives).
  void handshake() {
    peer.connectTo((*s)->listener().port());
    ASSERT_TRUE(waitFor(loop, [&] { return peer.connected(); }));
    peer.sendConnect();
    ASSERT_TRUE(waitFor(loop, [&] { return !peer.descriptorsOf(kPing).empty(); }));
  }

  // Sends the query and then a ping with a fresh id: the servent answers in
  // order on the one link, so once the pong is in, any hit for the query is
  // in too. Returns the hits that answered `id`.
  std::vector<Descriptor> ask(const std::string& queryBytes, const platform::Guid& id) {
    const platform::Guid fence = testId(++fences_, 0x5E);
    peer.send(queryBytes + test::makePing(fence, 1).bytes());
    const auto fenced = [&] {
      for (const Descriptor& d : peer.descriptorsOf(kPong)) {
        if (d.id == fence) return true;
      }
      return false;
    };
    EXPECT_TRUE(waitFor(loop, fenced));
    std::vector<Descriptor> out;
    for (const Descriptor& d : peer.descriptorsOf(kHit)) {
      if (d.id == id) out.push_back(d);
    }
    return out;
  }
  std::vector<Descriptor> ask(const Descriptor& query) { return ask(query.bytes(), query.id); }

  std::string filesScanned() {
    return s->dialogs().config.at(dialog::ids::config::kFilesScanned).text();
  }

  // Makes `count` shared files named `stem`N.mp3 of `size` bytes.
  static void fill(const test::Sandbox& folder, const std::string& stem, int count,
                   std::size_t size = 10) {
    for (int i = 1; i <= count; ++i) {
      folder.write(stem + std::to_string(i) + ".mp3", std::string(size, 'x'));
    }
  }

  platform::EventLoop loop;
  test::Sandbox share;
  QueryRecorder hooks;
  std::unique_ptr<test::ServentHarness> s;
  ScriptedPeer peer{loop};
  std::uint32_t fences_ = 0;
};

TEST_F(QueryTest, OneMatchingFileIsAnsweredWithTheExactHit) {
  share.write("a.mp3", std::string(1500, 'a'));
  share.write("notes.txt", "not shared");
  startSharing(share.path(), 1);
  handshake();

  const Descriptor query = test::makeQuery(testId(1), 4, 2, "a.mp3");
  const std::vector<Descriptor> hits = ask(query);

  ASSERT_EQ(hits.size(), 1u);
  // The port setting is 0: the hit names the port the system picked, the
  // one peers can dial.
  // A plain 0.4 query gets the classic layout: nothing between the zeros
  // (the file's hash is known by now), one zero before the client id.
  const Descriptor want =
      test::makeQueryHit(testId(1), 5, 0, kForcedAddress, (*s)->listener().port(), 28,
                         {{1, 1500, "a.mp3"}}, (*s)->identity().clientId());
  EXPECT_EQ(hits[0].payload.size(), 43u);
  EXPECT_EQ(hits[0].bytes(), want.bytes());
  EXPECT_EQ(hooks.seen, std::vector<std::string>{"a.mp3"});
}

// A query naming a content urn in its extension block is answered with the
// files of that content, whatever its text; the text alone is what the
// pages are shown.
TEST_F(QueryTest, AUrnInTheExtensionBlockFindsTheFilesOfThatContent) {
  share.write("a.mp3", "first content");
  share.write("b.mp3", "second content");
  share.write("copy of b.mp3", "second content");
  startSharing(share.path(), 3);
  handshake();
  const library::FileTablePtr table = (*s)->library().fileTable();
  const std::string second = library::sha1Urn(platform::sha1Of("second content"));
  std::vector<std::string> withSecond;
  for (std::uint32_t k = 1; k <= 3; ++k) {
    if (table->entry(k)->fileName != "a.mp3") withSecond.push_back(table->entry(k)->fileName);
  }

  const struct {
    const char* what;
    std::string text;
    std::string extension;
    std::vector<std::string> names;
  } cases[] = {
      {"an empty text", "", second, withSecond},
      {"a blank, the urn in lower case", " ", "URN:SHA1:" + second.substr(9), withSecond},
      {"a backslash, the urn after the request for urns", "\\", "urn:\x1C" + second, withSecond},
      {"a text that matches nothing", "zzz", second, withSecond},
      {"an unknown urn", "", library::sha1Urn(platform::sha1Of("elsewhere")), {}},
      {"the request for urns only: the text", "a.mp3", "urn:", {"a.mp3"}},
  };
  std::uint32_t n = 40;
  for (const auto& c : cases) {
    const std::vector<Descriptor> hits =
        ask(test::makeQuery(testId(++n), 4, 0, c.text, 0, c.extension));
    std::vector<std::string> names;
    for (const Descriptor& hit : hits) {
      for (const gnutella::SearchResult& r : gnutella::readQueryHit(
               reinterpret_cast<const std::uint8_t*>(hit.payload.data()), hit.payload.size())) {
        names.push_back(r.fileName);
        ASSERT_TRUE(r.hasSha1) << c.what;
        EXPECT_EQ(
            library::sha1Urn(r.sha1),
            r.fileName == "a.mp3" ? library::sha1Urn(platform::sha1Of("first content")) : second)
            << c.what;
      }
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << c.what;
  }
  EXPECT_EQ(hooks.seen.size(), std::size(cases));
  EXPECT_EQ(hooks.seen[2], "\\");
}

// The two bytes before the text: a classic minimum speed above ours goes
// unanswered; flags (bit 15 of the field read most significant byte first)
// ask for no speed, and their low 9 bits cap the results. Every query is
// shown.
TEST_F(QueryTest, AClassicMinimumSpeedAboveOursOrTheFlagsMaximumLimitTheAnswer) {
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) share.write(name, "x");
  startSharing(share.path(), 3);
  handshake();

  using test::queryFlags;
  struct Case {
    std::uint16_t field;  // as makeQuery puts it on the wire, little-endian
    std::size_t results;
  };
  const Case cases[] = {
      {28, 3},
      {29, 0},
      {0, 3},
      {0xFF7F, 0},  // the largest classic speed: bytes 7F FF
      {128, 3},     // bytes 80 00: flags, whatever a classic reader made of them
      {queryFlags(0), 3},
      {queryFlags(2), 2},
      {queryFlags(0x4000 | 1), 1},
      {queryFlags(0x1FF), 3},
  };
  std::uint32_t n = 10;
  for (const Case& c : cases) {
    const std::vector<Descriptor> hits = ask(test::makeQuery(testId(++n), 4, 0, "mp3", c.field));
    const std::size_t results = hits.empty() ? 0 : std::uint8_t(hits[0].payload[0]);
    EXPECT_EQ(results, c.results) << "field " << c.field;
  }
  EXPECT_EQ(hooks.seen, std::vector<std::string>(std::size(cases), "mp3"));
}

TEST_F(QueryTest, ThreeHundredMatchesGiveOneHitWithTheFirst255InIndexOrder) {
  fill(share, "song ", 300);
  startSharing(share.path(), 300, "maxlsres=0\n");  // 0: no limit below 255
  handshake();

  // Asking for urns: even on a 0.4 link each result carries its urn, and the
  // hit ends in the vendor trailer.
  const std::vector<Descriptor> hits = ask(test::makeQuery(testId(2), 4, 0, "SONG", 0, "urn:"));
  ASSERT_EQ(hits.size(), 1u);
  const std::string& p = hits[0].payload;
  ASSERT_EQ(static_cast<std::uint8_t>(p[0]), 255);
  const std::string urnOfTenX = library::sha1Urn(platform::sha1Of(std::string(10, 'x')));
  const library::FileTablePtr table = (*s)->library().fileTable();
  std::size_t at = 11;
  for (std::uint32_t want = 1; want <= 255; ++want) {
    ASSERT_LE(at + 10, p.size());
    const auto byte = [&](std::size_t i) { return std::uint32_t{std::uint8_t(p[at + i])}; };
    EXPECT_EQ(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24, want);
    const std::size_t end = p.find('\0', at + 8);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(p.substr(at + 8, end - at - 8), table->entry(want)->fileName);
    const std::size_t blockEnd = p.find('\0', end + 1);
    ASSERT_NE(blockEnd, std::string::npos);
    EXPECT_EQ(p.substr(end + 1, blockEnd - end - 1), urnOfTenX);
    at = blockEnd + 1;
  }
  EXPECT_EQ(p.size(), at + 7 + 16);
  EXPECT_EQ(p.substr(at, 4), "QRVN");
}

// A plain 0.4 reader starts each result two bytes after the previous name
// and takes the one byte before the last sixteen as the trailer: every result
// of a hit on a 0.4 link reads whole that way, hashed files included.
TEST_F(QueryTest, AClassicReaderParsesEveryResultOfAHitOnA04Link) {
  fill(share, "song ", 5);
  startSharing(share.path(), 5);
  ASSERT_TRUE((*s)->library().fileTable()->entry(1)->hasSha1)
      << "hashed, so a urn was there to give";
  handshake();
  const std::vector<Descriptor> hits = ask(test::makeQuery(testId(2), 4, 0, "song"));
  ASSERT_EQ(hits.size(), 1u);
  const std::string& p = hits[0].payload;
  std::vector<std::string> names;
  std::size_t at = 11;
  for (int i = 0; i < std::uint8_t(p[0]); ++i) {
    at += 8;
    const std::size_t end = p.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    names.push_back(p.substr(at, end - at));
    ASSERT_EQ(p.at(end + 1), '\0') << "nothing between the zeros";
    at = end + 2;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"song 1.mp3", "song 2.mp3", "song 3.mp3", "song 4.mp3",
                                             "song 5.mp3"}));
  EXPECT_EQ(p.size(), at + 1 + 16);
  EXPECT_EQ(p[at], '\0');
  EXPECT_EQ(p.substr(at + 1),
            std::string((*s)->identity().clientId().begin(), (*s)->identity().clientId().end()));
}

TEST_F(QueryTest, LimitSearchResultsCapsEachHit) {
  fill(share, "song ", 10);
  startSharing(share.path(), 10, "maxlsres=3\n");
  handshake();
  const std::vector<Descriptor> hits = ask(test::makeQuery(testId(2), 4, 0, "song"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(hits[0].payload[0]), 3);
  // The Config page's field takes effect within its 100 ms.
  s->dialogs().config.at(dialog::ids::config::kResultLimit).setText("5");
  test::runFor(loop, 150);
  const std::vector<Descriptor> more = ask(test::makeQuery(testId(3), 4, 0, "song"));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(more[0].payload[0]), 5);
}

TEST_F(QueryTest, TheVersionQueryNeedsASharedFileAndItsExactSpelling) {
  share.write("b.mp3", "x");
  startSharing(share.path(), 1);
  handshake();

  const std::vector<Descriptor> version =
      ask(test::makeQuery(testId(3), 4, 0, "rjejkmmw mxyniwqg tciry"));
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(
      version[0].payload,
      test::makeQueryHit(testId(3), 5, 0, kForcedAddress, (*s)->listener().port(), 28,
                         {{0, 0, "Gnutella Quorvane v0.21 [beta]"}}, (*s)->identity().clientId())
          .payload);
  // In capitals it is an ordinary search, and no name holds those words.
  EXPECT_TRUE(ask(test::makeQuery(testId(4), 4, 0, "RJEJKMMW MXYNIWQG TCIRY")).empty());
}

TEST_F(QueryTest, TheVersionQueryIsNotAnsweredWithNothingShared) {
  startSharing(share.path(), 0);
  handshake();
  EXPECT_TRUE(ask(test::makeQuery(testId(5), 4, 0, "rjejkmmw mxyniwqg tciry")).empty());
  EXPECT_EQ(hooks.seen, std::vector<std::string>{"rjejkmmw mxyniwqg tciry"});
}

TEST_F(QueryTest, ATextWithoutItsZeroEndsWithThePayload) {
  share.write("a.mp3", "x");
  startSharing(share.path(), 1);
  handshake();

  // Sent in one piece with the descriptor after it, so that bytes past the
  // payload are right there to be misread.
  const Descriptor bare = test::makeDescriptor(0x80, testId(6), 4, 0, std::string("\0\0a.mp3", 7));
  EXPECT_EQ(ask(bare).size(), 1u);
  EXPECT_EQ(hooks.seen, std::vector<std::string>{"a.mp3"});
}

TEST_F(QueryTest, APayloadTooShortForTheSpeedIsIgnoredEntirely) {
  share.write("a.mp3", "x");
  startSharing(share.path(), 1);
  handshake();

  const Descriptor shortQuery = test::makeDescriptor(0x80, testId(7), 4, 0, std::string(1, '\0'));
  const Descriptor empty = test::makeDescriptor(0x80, testId(8), 4, 0);
  EXPECT_TRUE(ask(shortQuery).empty());
  EXPECT_TRUE(ask(empty).empty());
  EXPECT_TRUE(hooks.seen.empty());
  // The link still answers queries afterwards.
  EXPECT_EQ(ask(test::makeQuery(testId(9), 4, 0, "a")).size(), 1u);
  EXPECT_EQ(hooks.seen, std::vector<std::string>{"a"});
}

TEST_F(QueryTest, PongsAndHitsFollowTheCurrentTableAcrossRescans) {
  share.write("small.mp3", std::string(1023, 'x'));
  share.write("one.mp3", std::string(1024, 'x'));
  share.write("five.mp3", std::string(5000, 'x'));
  startSharing(share.path(), 3);
  EXPECT_EQ((*s)->library().kilobytesShared(), 0u + 1u + 4u);
  handshake();

  const auto pongAnswering = [&](std::uint32_t n) {
    peer.send(test::makePing(testId(n, 0x77), 3));
    const auto found = [&] {
      for (const Descriptor& d : peer.descriptorsOf(kPong)) {
        if (d.id == testId(n, 0x77)) return true;
      }
      return false;
    };
    EXPECT_TRUE(waitFor(loop, found));
    for (const Descriptor& d : peer.descriptorsOf(kPong)) {
      if (d.id == testId(n, 0x77)) return d;
    }
    return Descriptor{};
  };
  const auto le32 = [](const std::string& p, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(p[at + i]);
    return v;
  };

  Descriptor pong = pongAnswering(1);
  ASSERT_EQ(pong.payload.size(), 14u);
  EXPECT_EQ(le32(pong.payload, 6), 3u);
  EXPECT_EQ(le32(pong.payload, 10), 5u);

  // Rescan with another folder in the field: a larger library replaces it.
  test::Sandbox other;
  fill(other, "track", 7, 2048);
  dialog::Dialog& config = s->dialogs().config;
  config.at(dialog::ids::config::kPaths).setText(other.path());
  config.notify(config.at(dialog::ids::config::kRescan), dialog::Notify::Clicked);
  ASSERT_TRUE(waitFor(loop, [&] { return (*s)->library().fileCount() == 7; }));
  EXPECT_EQ(filesScanned(), "Files Scanned: 7");
  pong = pongAnswering(2);
  EXPECT_EQ(le32(pong.payload, 6), 7u);
  EXPECT_EQ(le32(pong.payload, 10), 14u);
  EXPECT_EQ(ask(test::makeQuery(testId(10), 4, 0, "five")).size(), 0u);
  EXPECT_EQ(ask(test::makeQuery(testId(11), 4, 0, "track")).size(), 1u);
}

TEST_F(QueryTest, RescanPressesDuringAScanEndWithTheLatestFolders) {
  fill(share, "first", 3);
  startSharing(share.path(), 3);

  test::Sandbox second;
  fill(second, "second", 2000);
  test::Sandbox third;
  fill(third, "third", 5);
  dialog::Dialog& config = s->dialogs().config;
  dialog::Control& paths = config.at(dialog::ids::config::kPaths);
  dialog::Control& rescan = config.at(dialog::ids::config::kRescan);
  // No loop turn between the presses: the second and third arrive while
  // the first scan is pending or running, and only the latest fields count.
  paths.setText(second.path());
  config.notify(rescan, dialog::Notify::Clicked);
  paths.setText(third.path());
  config.notify(rescan, dialog::Notify::Clicked);
  config.notify(rescan, dialog::Notify::Clicked);
  // Under a sanitizer on a loaded machine 2,000 files take seconds.
  ASSERT_TRUE(waitFor(
      loop, [&] { return (*s)->library().fileCount() == 5; }, 20000));
  EXPECT_EQ(filesScanned(), "Files Scanned: 5");
  const library::FileTablePtr table = (*s)->library().fileTable();
  for (std::uint32_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(table->entry(i)->fileName.rfind("third", 0), 0u) << table->entry(i)->fileName;
  }
}

}  // namespace
}  // namespace qv
