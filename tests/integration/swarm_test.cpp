// One file from several sources at once, over real loopback sockets: range
// servers the test runs (each paced, so that the download lasts long enough
// for every source to join) that misbehave on purpose, a source learnt from
// X-Alt, and a restart in the middle.
#include <gtest/gtest.h>

#include "download_fixture.h"
#include "http/byte_ranges.h"
#include "platform/sha1.h"

namespace qv::download_test {
namespace {

constexpr std::uint32_t kSwarmSize = 4 << 20;

// A servent's upload side as the test wants it: serves `content` by urn or
// by /get/, exactly the range asked for (206), a slice of every open answer
// every few milliseconds. It keeps every range asked for and can refuse, cut
// or spoil its answers.
class RangeSource final : public platform::SocketReceiver {
 public:
  RangeSource(platform::EventLoop& loop, std::string content, std::size_t slice)
      : loop_(loop),
        content_(std::move(content)),
        slice_(slice),
        listener_(test::listenOnLoopback(loop, 16, this, &port_)),
        pump_(loop, [this] { pump(); }) {
    pump_.start(2);
  }
  ~RangeSource() {
    for (auto& [s, a] : answers_) loop_.close(s);
    loop_.close(listener_);
    loop_.detach(this);
  }
  RangeSource(const RangeSource&) = delete;
  RangeSource& operator=(const RangeSource&) = delete;

  std::uint16_t port() const { return port_; }
  // The ranges asked for, in order: [first, end).
  const std::vector<http::ByteSpan>& asked() const { return asked_; }
  std::uint64_t served() const { return served_; }
  // The next `n` requests are answered 503 busy.
  int busy = 0;
  // The first answer ends after this many body bytes (0: never).
  std::uint64_t cutAfter = 0;
  // Every byte this source serves is wrong.
  bool spoils = false;
  // An extra header line of every answer ("X-Alt: ...\r\n").
  std::string extraHead;
  // The most answers open at once, over every source sharing this counter.
  int* openNow = nullptr;
  int* mostOpen = nullptr;

  void onSocketEvent(Socket socket, int event, int) override {
    if (socket == listener_) {
      if (event != platform::kEventAccept) return;
      const Socket s = loop_.accept(listener_, nullptr);
      if (s != kInvalidSocket) {
        answers_[s] = Answer{};
        loop_.select(s, platform::kEventRead | platform::kEventClose, this);
      }
      return;
    }
    const auto it = answers_.find(socket);
    if (it == answers_.end()) return;
    if (event == platform::kEventClose) {
      drop(socket);
      return;
    }
    if (event != platform::kEventRead) return;
    char chunk[4096];
    for (int n; (n = loop_.recv(socket, chunk, sizeof chunk)) > 0;) {
      it->second.request.append(chunk, static_cast<std::size_t>(n));
    }
    if (!it->second.started && it->second.request.find("\r\n\r\n") != std::string::npos) {
      answer(socket, it->second);
    }
  }

 private:
  struct Answer {
    std::string request;
    bool started = false;
    std::uint64_t at = 0;  // the next byte of the file to send
    std::uint64_t end = 0;
    std::uint64_t cut = 0;  // the answer ends at this byte (0: at `end`)
  };

  void answer(Socket s, Answer& a) {
    a.started = true;
    if (busy > 0) {
      --busy;
      const std::string head = "HTTP/1.1 503 Busy\r\nRetry-After: 1\r\n\r\n";
      loop_.send(s, head.data(), head.size());
      drop(s);
      return;
    }
    const std::size_t at = a.request.find("Range: bytes=");
    std::uint64_t first = 0;
    std::uint64_t last = content_.size() - 1;
    if (at != std::string::npos) {
      const char* p = a.request.c_str() + at + 13;
      char* rest = nullptr;
      first = std::strtoull(p, &rest, 10);
      if (*rest == '-' && rest[1] >= '0' && rest[1] <= '9')
        last = std::strtoull(rest + 1, nullptr, 10);
    }
    asked_.push_back({first, last + 1});
    a.at = first;
    a.end = last + 1;
    if (cutAfter != 0) {
      a.cut = std::min(a.end, first + cutAfter);
      cutAfter = 0;
    }
    const std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
        std::to_string(last) + "/" + std::to_string(content_.size()) +
        "\r\nContent-Length: " + std::to_string(a.end - first) + "\r\n" + extraHead + "\r\n";
    loop_.send(s, head.data(), head.size());
    if (openNow && mostOpen) *mostOpen = std::max(*mostOpen, ++*openNow);
  }

  void pump() {
    std::vector<Socket> ended;
    for (auto& [s, a] : answers_) {
      if (!a.started) continue;
      const std::uint64_t stop = a.cut != 0 ? a.cut : a.end;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice_, stop - a.at));
      std::string bytes = content_.substr(static_cast<std::size_t>(a.at), n);
      if (spoils) {
        for (char& c : bytes) c = static_cast<char>(~c);
      }
      const int sent = n == 0 ? 0 : loop_.send(s, bytes.data(), bytes.size());
      if (sent > 0) {
        a.at += static_cast<std::uint64_t>(sent);
        served_ += static_cast<std::uint64_t>(sent);
      }
      if (a.at >= stop) ended.push_back(s);
    }
    for (const Socket s : ended) drop(s);
  }

  void drop(Socket s) {
    const auto it = answers_.find(s);
    if (it == answers_.end()) return;
    if (it->second.started && openNow && it->second.end != 0) --*openNow;
    loop_.close(s);
    answers_.erase(it);
  }

  platform::EventLoop& loop_;
  const std::string content_;
  std::size_t slice_;
  std::uint16_t port_ = 0;  // before listener_: its initialiser sets the port
  Socket listener_;
  platform::Timer pump_;
  std::map<Socket, Answer> answers_;
  std::vector<http::ByteSpan> asked_;
  std::uint64_t served_ = 0;
};

class SwarmTest : public DownloadTest {
 protected:
  // A result of the test's file at `source`.
  gnutella::SearchResult resultAt(const RangeSource& source, std::uint32_t size) {
    gnutella::SearchResult r;
    r.hostAddress = kLoopback;
    r.hostPort = source.port();
    r.fileName = "swarm.bin";
    r.fileIndex = 3;
    r.fileSize = size;
    r.hostSpeed = 56;
    r.sha1 = platform::sha1Of(std::string_view(whole).substr(0, size));
    r.hasSha1 = true;
    return r;
  }
  // Sources of the file, each sending `slice` bytes per answer every 2 ms.
  void makeSources(int n, std::size_t slice) {
    for (int i = 0; i < n; ++i) {
      sources.push_back(std::make_unique<RangeSource>(loop, whole, slice));
      sources.back()->openNow = &openNow;
      sources.back()->mostOpen = &mostOpen;
    }
  }

  const std::string whole = pattern(kSwarmSize, 41);
  std::vector<std::unique_ptr<RangeSource>> sources;
  int openNow = 0;
  int mostOpen = 0;
};

// Four sources, of which one leaves in the middle of its first range and
// one is busy at first: the file comes from all of them at once, the busy
// one joins after its pause, and it arrives whole and byte for byte.
TEST_F(SwarmTest, FourSourcesAtOnceSurviveOneLeavingAndOneBusy) {
  startServent("", true);
  makeSources(4, 4 * 1024);
  RangeSource& leaves = *sources[1];
  RangeSource& busy = *sources[2];
  leaves.cutAfter = 300 * 1024;
  busy.busy = 1;
  for (const auto& source : sources) s().downloads().startDownload(resultAt(*source, kSwarmSize));
  ASSERT_EQ(list().rowCount(), 1) << "one file, one row";
  const std::int64_t key = list().rows()[0].data;
  // The servent's clock runs fifty times as fast as the sources: the busy
  // source's pause ends while there is still work for it.
  for (int i = 0; i < 1000 && !finished(status(key)); ++i) {
    runFor(loop, 10);
    *h->fakeTime += 500;
  }
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("swarm.bin"), whole));
  EXPECT_GE(mostOpen, 3) << "the sources served at the same time";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_GT(sources[i]->served(), 0u) << "source " << i;
  }
  EXPECT_EQ(downloadRecords(), 0);
  EXPECT_FALSE(http::isPartialOf(local("swarm.bin"), resultAt(*sources[0], kSwarmSize)));
}

// A source that serves wrong bytes spoils the file: the hash of the whole
// file catches it, and the row says so.
TEST_F(SwarmTest, WrongBytesFromOneSourceAreCaughtByTheHash) {
  makeSources(2, 16 * 1024);
  sources[1]->spoils = true;
  for (const auto& source : sources) s().downloads().startDownload(resultAt(*source, kSwarmSize));
  const std::int64_t key = list().rows()[0].data;
  ASSERT_TRUE(waitFor(
      loop, [&] { return status(key).starts_with("Error"); }, 20000))
      << status(key);
  EXPECT_EQ(status(key), "Error: hash mismatch");
  EXPECT_GT(sources[1]->served(), 0u);
}

// A source named only in another's X-Alt joins the download while the
// first still sends.
TEST_F(SwarmTest, ASourceLearntFromXAltJoinsAtOnce) {
  makeSources(2, 8 * 1024);
  sources[0]->extraHead = "X-Alt: 127.0.0.1:" + std::to_string(sources[1]->port()) + "\r\n";
  s().downloads().startDownload(resultAt(*sources[0], kSwarmSize));
  const std::int64_t key = list().rows()[0].data;
  ASSERT_TRUE(waitFinished(key, 20000)) << status(key);
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("swarm.bin"), whole));
  EXPECT_GT(sources[1]->served(), 0u);
  EXPECT_EQ(mostOpen, 2);
}

// A later search that finds the file elsewhere adds that source to the
// running download without a press of Download.
TEST_F(SwarmTest, ANewSearchResultOfTheFileJoinsTheRunningDownload) {
  makeSources(2, 8 * 1024);
  s().downloads().startDownload(resultAt(*sources[0], kSwarmSize));
  const std::int64_t key = list().rows()[0].data;
  ASSERT_TRUE(waitFor(loop, [&] { return sources[0]->served() > 0; }));
  s().search().addSearchResult(resultAt(*sources[1], kSwarmSize));
  ASSERT_TRUE(waitFinished(key, 20000)) << status(key);
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("swarm.bin"), whole));
  EXPECT_GT(sources[1]->served(), 0u);
  EXPECT_EQ(list().rowCount(), 1);
}

// Near the end, a source too slow to finish its stretch soon has it
// fetched again by a fast one: the first bytes to arrive are kept, and the
// slow answer is dropped.
TEST_F(SwarmTest, TheSlowTailIsFetchedTwiceAndTheSlowAnswerDropped) {
  const std::uint32_t size = 2 << 20;
  sources.push_back(std::make_unique<RangeSource>(loop, whole.substr(0, size), 64 * 1024));
  sources.push_back(std::make_unique<RangeSource>(loop, whole.substr(0, size), 256));
  RangeSource& fast = *sources[0];
  RangeSource& slow = *sources[1];
  s().downloads().startDownload(resultAt(fast, size));
  s().downloads().startDownload(resultAt(slow, size));
  const std::int64_t key = list().rows()[0].data;
  ASSERT_TRUE(waitFinished(key, 20000)) << status(key);
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("swarm.bin"), whole.substr(0, size)));
  // A split leaves the connection it splits at least kMinPiece: only the
  // second fetch of its stretch ends the slow answer before that.
  EXPECT_LT(slow.served(), http::kMinPiece);
  EXPECT_GT(slow.served(), 0u);
}

// Closed in the middle, the download is taken up at the next start from
// the list and asks only for the bytes its file does not hold.
TEST_F(SwarmTest, ARestartAsksOnlyForWhatTheFileLacks) {
  makeSources(2, 8 * 1024);
  for (const auto& source : sources) s().downloads().startDownload(resultAt(*source, kSwarmSize));
  const std::int64_t key = list().rows()[0].data;
  ASSERT_TRUE(waitFor(
      loop,
      [&] {
        const std::string now = status(key);
        return now.find('%') != std::string::npos && std::atof(now.c_str()) >= 30.0;
      },
      20000))
      << status(key);
  const std::string list = readFile(listPath()).value_or("");
  log.reset();
  h.reset();  // the program ends: its file and marker are written as they stand
  const std::optional<http::ByteRanges> held =
      http::partialBytes(local("swarm.bin"), resultAt(*sources[0], kSwarmSize));
  ASSERT_TRUE(held.has_value());
  EXPECT_GE(held->total(), kSwarmSize * 3 / 10);
  EXPECT_LT(held->total(), kSwarmSize);
  const std::string before = readFile(local("swarm.bin")).value_or("");
  for (const http::ByteSpan& span : held->ranges()) {
    EXPECT_EQ(before.substr(span.first, span.size()), whole.substr(span.first, span.size()))
        << "the marker claims only bytes that are there";
  }
  std::vector<std::size_t> askedBefore;
  for (const auto& source : sources) askedBefore.push_back(source->asked().size());

  startServent("", false, list);
  const std::int64_t again = rowKey("swarm.bin");
  ASSERT_NE(again, 0);
  ASSERT_TRUE(waitFinished(again, 20000)) << status(again);
  EXPECT_EQ(status(again), "Complete");
  EXPECT_TRUE(fileHolds(local("swarm.bin"), whole));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::vector<http::ByteSpan>& asked = sources[i]->asked();
    for (std::size_t j = askedBefore[i]; j < asked.size(); ++j) {
      EXPECT_FALSE(std::any_of(held->ranges().begin(), held->ranges().end(),
                               [&](const http::ByteSpan& span) {
                                 return span.first < asked[j].end && asked[j].first < span.end;
                               }))
          << "source " << i << " was asked again for " << asked[j].first << "-" << asked[j].end;
    }
  }
}

}  // namespace
}  // namespace qv::download_test
