// Serving shared files over real loopback sockets (by index and name, or by
// content urn): requests and their exact answers, the statuses an upload's
// row shows, the throttle measured on a fake clock, uploads that end early
// (requester gone, file shrunk, killed from the Uploads page), the page's
// Clear Completed and auto clear, the status page a browser gets, sent
// as the requester's socket drains, and the bounds that keep requesters from
// hoarding the server (one address's share, a full table, a requester that
// stalls or takes too little).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialog/ids.h"
#include "library/urn.h"
#include "support/sandbox.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using platform::kInvalidSocket;
using platform::Socket;
using test::ScriptedPeer;
using test::waitFor;

// The fixed time the fake clock starts at.
constexpr std::uint32_t kStart = 1'000'000;
constexpr std::uint32_t kChunk = 8192;
constexpr const char* kServerLine = "Server: Gnutella Quorvane v0.21 [beta]\r\n";
constexpr const char* kStatusHead =
    "HTTP/1.0 200 OK\r\nServer: Gnutella Quorvane v0.21 [beta]\r\nContent-Type: text/html; "
    "charset=utf-8\r\n\r\n";
constexpr const char* kListHeading = "<H2>leet debug host filelist:</H2>";

// Bytes that do not repeat at any chunk-sized distance, so that a slipped or
// repeated chunk shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((i * 31 + i / 997 + seed) & 0xFF);
  }
  return out;
}

// The line every answer serving a file with these bytes ends its head with
// (the scan hashes each shared file).
std::string urnLine(const std::string& file) {
  return "X-Gnutella-Content-URN: " + library::sha1Urn(platform::sha1Of(file)) + "\r\n";
}

// The head a Gnutella peer gets for a whole file.
std::string wholeFileHead(const std::string& file) {
  return std::string("HTTP 200 OK\r\n") + kServerLine +
         "Content-Type: application/binary\r\nContent-length: " + std::to_string(file.size()) +
         "\r\nConnection: close\r\n" + urnLine(file) + "\r\n";
}

// The head a browser gets for a whole file.
std::string browserFileHead(const std::string& file) {
  return std::string("HTTP/1.0 200 OK\r\n") + kServerLine +
         "Content-Type: application/binary\r\nContent-length: " + std::to_string(file.size()) +
         "\r\nConnection: close\r\n" + urnLine(file) + "\r\n";
}

// The head of a ranged answer: exactly the bytes first-last of `file`.
std::string partialHead(std::uint32_t first, std::uint32_t last, const std::string& file) {
  return std::string("HTTP/1.1 206 Partial Content\r\n") + kServerLine +
         "Content-Type: application/binary\r\nContent-Length: " + std::to_string(last - first + 1) +
         "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(file.size()) + "\r\nConnection: close\r\n" + urnLine(file) + "\r\n";
}

// The answer to a range that starts at or past the end of a file of `size`.
std::string unsatisfiableHead(std::uint32_t size) {
  return std::string("HTTP/1.1 416 Range Not Satisfiable\r\n") + kServerLine +
         "Content-Range: bytes */" + std::to_string(size) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The answer to a request that finds no room.
std::string busyAnswer() {
  return std::string("HTTP/1.1 503 Service Unavailable\r\n") + kServerLine +
         "Retry-After: 60\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

sockaddr_in loopbackAddress(const std::string& dotted, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr), 1) << dotted;
  return address;
}

// A requester on a plain socket, for what ScriptedPeer does not do: a source
// address other than 127.0.0.1, a small receive buffer, and reading a few
// bytes at a time.
class RawClient {
 public:
  // Connected to 127.0.0.1:port from `source` (in 127/8); `receiveBuffer`
  // (bytes; 0: the system's) is set before the connection.
  RawClient(const std::string& source, std::uint16_t port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const sockaddr_in local = loopbackAddress(source, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    // The system completes a loopback connection into the listener's backlog
    // without the servent's help.
    const sockaddr_in remote = loopbackAddress("127.0.0.1", port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads at most `limit` of the bytes that have arrived and returns how
  // many; notes the servent's close.
  std::size_t read(std::size_t limit = SIZE_MAX) {
    std::size_t got = 0;
    char buffer[16384];
    while (got < limit && !closed_) {
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - got), 0);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      break;
    }
    return got;
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

  // The servent's end of this connection, found among this process's
  // descriptors (-1 until the servent has accepted it).
  int serventSide() const {
    sockaddr_in mine{}, theirs{};
    socklen_t length = sizeof mine;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length);
    length = sizeof theirs;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &length);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in local{}, peer{};
      socklen_t localLength = sizeof local, peerLength = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
          local.sin_family != AF_INET) {
        continue;
      }
      if (peer.sin_addr.s_addr == mine.sin_addr.s_addr && peer.sin_port == mine.sin_port &&
          local.sin_port == theirs.sin_port) {
        return fd;
      }
    }
    return -1;
  }

 private:
  int fd_;
  std::string received_;
  bool closed_ = false;
};

// Every status each upload row has shown, in order, by the row's socket.
class StatusLog final : public dialog::DialogObserver {
 public:
  explicit StatusLog(dialog::Dialog& uploads) : dialog_(uploads) { dialog_.addObserver(this); }
  ~StatusLog() override { dialog_.removeObserver(this); }
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;

  void controlChanged(dialog::Control& control, dialog::Change what) override {
    if (what != dialog::Change::Rows || control.name() != ids::uploads::kUploadList) return;
    for (const dialog::ListRow& row : control.rows()) {
      if (row.texts.size() < 3) continue;
      std::vector<std::string>& seen = history[row.data];
      if (seen.empty() || seen.back() != row.texts[2]) seen.push_back(row.texts[2]);
    }
  }

  std::map<std::int64_t, std::vector<std::string>> history;

 private:
  dialog::Dialog& dialog_;
};

class UploadTest : public ::testing::Test {
 protected:
  // Starts a servent sharing `folder` (the `share` folder when empty; mp3
  // files only) with the clock fixed at kStart, and waits for its scan to
  // publish `files` files.
  void startSharing(std::uint32_t files, const std::string& folder = "") {
    h = std::make_unique<test::ServentHarness>(loop,
                                               "port=0\nkeepupnet=0\nextlist=mp3\ndatabasepath=" +
                                                   (folder.empty() ? share.path() : folder) + "\n");
    h->fakeTime = kStart;
    s().start();
    log = std::make_unique<StatusLog>(h->dialogs().uploads);
    ASSERT_TRUE(waitFor(
        loop, [&] { return s().library().fileCount() == files && !s().library().scanning(); },
        20000));
    baseSockets = loop.openSocketCount();
  }

  core::Servent& s() { return **h; }
  // 28 kbps: 3.5 bytes per ms per upload. Set on the Config page, which
  // keeps them, and in the settings at once.
  void throttle(bool on) {
    h->dialogs().config.at(ids::config::kThrottle).setChecked(on);
    h->dialogs().config.at(ids::config::kSpeed).setText("28");
    s().settings().throttle = on;
    s().settings().conspeed = 28;
  }
  void throttleTo28k() { throttle(true); }
  dialog::Dialog& page() { return h->dialogs().uploads; }
  dialog::Control& list() { return *page().findByName(ids::uploads::kUploadList); }
  void press(int id) { page().notify(page().at(id), dialog::Notify::Clicked); }

  // The index the scan gave the file (the order the system lists the folder).
  std::string indexOf(const std::string& name) { return test::sharedIndex(s(), name); }
  std::string get(const std::string& name, const std::string& headers = "") {
    return "GET /get/" + indexOf(name) + "/" + name + " HTTP/1.0\r\n" + headers + "\r\n";
  }

  // Sends a request on a new connection and returns everything received
  // until the servent closed it. The fake clock moves on by `stepMs` on every
  // turn: a long step lets an upload of several chunks go on at once while
  // the rates its row shows still read 0.0k/s.
  std::string fetch(const std::string& request, std::uint32_t stepMs = 0) {
    ScriptedPeer client(loop);
    client.connectTo(s().listener().port());
    client.send(request);
    EXPECT_TRUE(waitFor(loop, [&] {
      *h->fakeTime += stepMs;
      return client.closed();
    }));
    return client.received();
  }

  // Sends `request` on `client` and lets the upload's first run go at the
  // fixed time kStart, then moves the clock 1 ms on: with the throttle on,
  // the upload then waits.
  // Returns the upload's socket (kInvalidSocket when no upload started).
  // (A window that has had no time lets only its first chunk go.)
  Socket startHeld(ScriptedPeer& client, const std::string& request) {
    const int rowsBefore = list().rowCount();
    h->fakeTime = kStart;
    client.connectTo(s().listener().port());
    client.send(request);
    Socket upload = kInvalidSocket;
    const bool ran = waitFor(loop, [&] {
      if (list().rowCount() == rowsBefore) return false;
      upload = static_cast<Socket>(list().rows()[rowsBefore].data);
      const int i = s().transfers().find(upload);
      return i != 0 && s().transfers().record(i).windowBytes > 0;
    });
    h->fakeTime = kStart + 1;
    return ran ? upload : kInvalidSocket;
  }

  // A requester from `source` whose connection holds only a few KB in its
  // buffers on both sides, as when the system is short of socket memory:
  // each few KB it reads lets the servent send a few KB more.
  std::unique_ptr<RawClient> narrowClient(const std::string& source) {
    auto client = std::make_unique<RawClient>(source, s().listener().port(), 4096);
    int servent = -1;
    EXPECT_TRUE(waitFor(loop, [&] { return (servent = client->serventSide()) >= 0; }));
    const int size = 4096;
    EXPECT_EQ(::setsockopt(servent, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    return client;
  }
  // Shares `count` files whose names are long enough (about 200 bytes) that
  // the status page listing them is some 450 bytes a file.
  void shareLongNames(int count) {
    for (int k = 0; k < count; ++k) {
      share.write("n" + std::to_string(10000 + k) + std::string(200, 'n') + ".mp3", "x");
    }
  }
  // The index of the record holding a socket for a peer at `address`
  // (a.b.c.d), 0 when none.
  int recordFrom(const std::string& address) {
    for (int i = 1; i <= s().transfers().highWater(); ++i) {
      const http::TransferRecord& r = s().transfers().record(i);
      if (r.socket != kInvalidSocket && platform::formatAddress(r.peer.address) == address) {
        return i;
      }
    }
    return 0;
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const dialog::ListRow& row : list().rows()) {
      std::string text;
      for (std::size_t i = 0; i < row.texts.size(); ++i) text += (i ? "|" : "") + row.texts[i];
      out.push_back(text);
    }
    return out;
  }
  // Records that still hold a socket.
  int heldRecords() {
    int n = 0;
    for (int i = 1; i <= s().transfers().highWater(); ++i) {
      if (s().transfers().record(i).socket != kInvalidSocket) ++n;
    }
    return n;
  }

  platform::EventLoop loop;
  test::Sandbox share;
  std::unique_ptr<test::ServentHarness> h;
  std::unique_ptr<StatusLog> log;
  std::size_t baseSockets = 0;
};

// Each request on its own connection, to one servent: the exact bytes that
// come back before the servent closes, and what it leaves in the Uploads page.
TEST_F(UploadTest, RequestsGetTheirExactAnswerAndRowOverASocket) {
  const std::string song = pattern(5000, 1);
  const std::string big = pattern(20000, 2);
  const std::string spaced = pattern(3000, 3);
  const std::string plus = pattern(2000, 4);
  share.write("song.mp3", song);
  share.write("big.mp3", big);
  share.write("my song x.mp3", spaced);
  share.write("a+b.mp3", plus);
  share.write("empty.mp3", "");
  share.write("notes.txt", "not shared");
  startSharing(5);

  const std::string mozilla = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
  const std::string songAt = "GET /get/" + indexOf("song.mp3") + "/";
  const std::string notFound = std::string("HTTP/1.0 404 Not Found\r\n") + kServerLine +
                               "Content-Type:text/html\r\n\r\n<B>404 NOT FOUND</B>";
  const std::vector<std::string> simple = {"Connecting", "0.00% (0.0k/s)", "Complete"};
  const std::string songUrn = library::sha1Urn(platform::sha1Of(song));
  const auto byUrn = [](const std::string& urn, const std::string& headers = "") {
    return "GET /uri-res/N2R?" + urn + " HTTP/1.0\r\n" + headers + "\r\n";
  };
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  struct Case {
    const char* label;
    std::string request;
    std::string answer;
    std::string rowName;  // empty: refused, no row
    std::vector<std::string> statuses;
  };
  // A range from byte 1000: exactly the rest, announced as such.
  const std::string from1000 = partialHead(1000, 4999, song) + song.substr(1000);
  const std::vector<Case> cases = {
      {"plain request", get("song.mp3"), wholeFileHead(song) + song, "song.mp3", simple},
      {"several chunks",
       get("big.mp3", "User-Agent: Gnutella/0.4\r\n"),
       wholeFileHead(big) + big,
       "big.mp3",
       {"Connecting", "0.00% (0.0k/s)", "40.96% (0.0k/s)", "81.92% (0.0k/s)", "Complete"}},
      {"browser", get("song.mp3", mozilla), browserFileHead(song) + song, "song.mp3", simple},
      // A range gets exactly its bytes, whoever asks (see also
      // RangesGetExactlyTheirBytesByIndexAndByUrn); the row counts from the range's start.
      {"range 0", get("song.mp3", "Range: bytes=0-\r\n"), partialHead(0, 4999, song) + song,
       "song.mp3", simple},
      {"range 1000", get("song.mp3", "Range: bytes=1000-\r\n"), from1000, "song.mp3", simple},
      {"range 1000, browser", get("song.mp3", mozilla + "Range: bytes=1000-\r\n"), from1000,
       "song.mp3", simple},
      // 416: a requester that has the whole file already ends "Complete".
      {"range at the end",
       get("song.mp3", "Range: bytes=5000-\r\n"),
       unsatisfiableHead(5000),
       "song.mp3",
       {"Connecting", "Complete"}},
      {"range past the end",
       get("song.mp3", "Range: bytes=6000-\r\n"),
       unsatisfiableHead(5000),
       "song.mp3",
       {"Connecting", "Error"}},
      {"range at the end, browser",
       get("song.mp3", mozilla + "Range: bytes=5000-\r\n"),
       unsatisfiableHead(5000),
       "song.mp3",
       {"Connecting", "Complete"}},
      {"range past the end, browser",
       get("song.mp3", mozilla + "Range: bytes=6000-\r\n"),
       unsatisfiableHead(5000),
       "song.mp3",
       {"Connecting", "Error"}},
      {"empty file", get("empty.mp3"), wholeFileHead(""), "empty.mp3", {"Connecting", "Complete"}},
      {"plus and %20 name blanks",
       "GET /get/" + indexOf("my song x.mp3") + "/my+song%20x.mp3 HTTP/1.0\r\n\r\n",
       wholeFileHead(spaced) + spaced, "my song x.mp3", simple},
      {"%2B names a plus", "GET /get/" + indexOf("a+b.mp3") + "/a%2Bb.mp3 HTTP/1.0\r\n\r\n",
       wholeFileHead(plus) + plus, "a+b.mp3", simple},
      {"name in another case", songAt + "SONG.mp3 HTTP/1.0\r\n\r\n", notFound, "", {}},
      {"index naming another file",
       "GET /get/" + indexOf("big.mp3") + "/song.mp3 HTTP/1.0\r\n\r\n",
       notFound,
       "",
       {}},
      {"no name", "GET /get/" + indexOf("song.mp3") + " HTTP/1.0\r\n\r\n", notFound, "", {}},
      {"index 0", "GET /get/0/song.mp3 HTTP/1.0\r\n\r\n", notFound, "", {}},
      {"index above the count", "GET /get/6/song.mp3 HTTP/1.0\r\n\r\n", notFound, "", {}},
      // By content: the same answers as by index and name.
      {"by urn", byUrn(songUrn), wholeFileHead(song) + song, "song.mp3", simple},
      {"by urn in lower case, range 1000", byUrn(lower(songUrn), "Range: bytes=1000-\r\n"),
       from1000, "song.mp3", simple},
      {"by urn, URL-encoded", byUrn("urn%3Asha1%3A" + songUrn.substr(9)),
       wholeFileHead(song) + song, "song.mp3", simple},
      {"by urn, browser", byUrn(library::sha1Urn(platform::sha1Of(spaced)), mozilla),
       browserFileHead(spaced) + spaced, "my song x.mp3", simple},
      {"an unknown urn", byUrn(library::sha1Urn(platform::sha1Of("elsewhere"))), notFound, "", {}},
      {"a urn of another kind", byUrn("urn:md5:" + songUrn.substr(9)), notFound, "", {}},
      {"no urn", "GET /uri-res/N2R? HTTP/1.0\r\n\r\n", notFound, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int rowsBefore = list().rowCount();
    const int startedBefore = s().counters().uploadsStarted;
    EXPECT_EQ(fetch(c.request, 1'000'000), c.answer);
    EXPECT_EQ(heldRecords(), 0) << "no record keeps the socket";
    EXPECT_EQ(loop.openSocketCount(), baseSockets) << "the servent closed its side";
    if (c.rowName.empty()) {
      EXPECT_EQ(list().rowCount(), rowsBefore);
      EXPECT_EQ(s().counters().uploadsStarted, startedBefore);
      continue;
    }
    EXPECT_EQ(s().counters().uploadsStarted, startedBefore + 1);
    ASSERT_EQ(list().rowCount(), rowsBefore + 1);
    EXPECT_EQ(rows().back(), c.rowName + "|127.0.0.1|" + c.statuses.back());
    EXPECT_EQ(log->history[list().rows().back().data], c.statuses);
  }
}

// Ranges over a socket, asked for by index and name and by urn: the status
// line, Content-Range and Content-Length, exactly the bytes of the range and
// no more, and the row counting from the range's first byte and ending
// "Complete" only once its last byte has gone. A HEAD gets the head alone.
TEST_F(UploadTest, RangesGetExactlyTheirBytesByIndexAndByUrn) {
  constexpr std::uint32_t kSize = 3 * kChunk + 5;
  const std::string file = pattern(kSize, 16);
  share.write("three.mp3", file);
  startSharing(1);
  const std::string mozilla = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
  const std::string urn = library::sha1Urn(platform::sha1Of(file));
  struct Case {
    const char* label;
    std::string method;
    std::string headers;
    std::string answer;
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"two chunks inside the file",
       "GET",
       "Range: bytes=1000-17383\r\n",
       partialHead(1000, 17383, file) + file.substr(1000, 2 * kChunk),
       {"Connecting", "0.00% (0.0k/s)", "50.00% (0.0k/s)", "Complete"}},
      {"inside the file, browser",
       "GET",
       mozilla + "Range: bytes=1000-17383\r\n",
       partialHead(1000, 17383, file) + file.substr(1000, 2 * kChunk),
       {"Connecting", "0.00% (0.0k/s)", "50.00% (0.0k/s)", "Complete"}},
      {"one byte",
       "GET",
       "Range: bytes=7-7\r\n",
       partialHead(7, 7, file) + file.substr(7, 1),
       {"Connecting", "0.00% (0.0k/s)", "Complete"}},
      {"to the end",
       "GET",
       "Range: bytes=20000-\r\n",
       partialHead(20000, kSize - 1, file) + file.substr(20000),
       {"Connecting", "0.00% (0.0k/s)", "Complete"}},
      {"an end past the file is cut to it",
       "GET",
       "Range: bytes=0-1048575\r\n",
       partialHead(0, kSize - 1, file) + file,
       {"Connecting", "0.00% (0.0k/s)", "33.33% (0.0k/s)", "66.65% (0.0k/s)", "99.98% (0.0k/s)",
        "Complete"}},
      {"the last byte, the end past the file",
       "GET",
       "Range: bytes=24580-99999\r\n",
       partialHead(kSize - 1, kSize - 1, file) + file.substr(kSize - 1),
       {"Connecting", "0.00% (0.0k/s)", "Complete"}},
      {"a start at the end",
       "GET",
       "Range: bytes=24581-24590\r\n",
       unsatisfiableHead(kSize),
       {"Connecting", "Complete"}},
      {"a start past the end",
       "GET",
       "Range: bytes=30000-\r\n",
       unsatisfiableHead(kSize),
       {"Connecting", "Error"}},
      {"a start past the end, browser",
       "GET",
       mozilla + "Range: bytes=30000-40000\r\n",
       unsatisfiableHead(kSize),
       {"Connecting", "Error"}},
      {"no range",
       "GET",
       "",
       wholeFileHead(file) + file,
       {"Connecting", "0.00% (0.0k/s)", "33.33% (0.0k/s)", "66.65% (0.0k/s)", "99.98% (0.0k/s)",
        "Complete"}},
      {"several ranges: served whole",
       "GET",
       "Range: bytes=0-9,20-29\r\n",
       wholeFileHead(file) + file,
       {"Connecting", "0.00% (0.0k/s)", "33.33% (0.0k/s)", "66.65% (0.0k/s)", "99.98% (0.0k/s)",
        "Complete"}},
      {"HEAD", "HEAD", "", wholeFileHead(file), {"Connecting", "Complete"}},
      {"HEAD with a range",
       "HEAD",
       "Range: bytes=1000-17383\r\n",
       partialHead(1000, 17383, file),
       {"Connecting", "Complete"}},
      {"HEAD with a start past the end",
       "HEAD",
       "Range: bytes=30000-\r\n",
       unsatisfiableHead(kSize),
       {"Connecting", "Error"}},
  };
  const std::vector<std::pair<const char*, std::string>> resources = {
      {"by index and name", "/get/" + indexOf("three.mp3") + "/three.mp3"},
      {"by urn", "/uri-res/N2R?" + urn},
  };
  for (const auto& [form, resource] : resources) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", " + form);
      const int rowsBefore = list().rowCount();
      const int startedBefore = s().counters().uploadsStarted;
      EXPECT_EQ(fetch(c.method + " " + resource + " HTTP/1.1\r\n" + c.headers + "\r\n", 1'000'000),
                c.answer);
      EXPECT_EQ(heldRecords(), 0);
      EXPECT_EQ(loop.openSocketCount(), baseSockets) << "the servent closed its side";
      EXPECT_EQ(s().counters().uploadsStarted, startedBefore + 1);
      ASSERT_EQ(list().rowCount(), rowsBefore + 1);
      EXPECT_EQ(rows().back(), "three.mp3|127.0.0.1|" + c.statuses.back());
      EXPECT_EQ(log->history[list().rows().back().data], c.statuses);
    }
  }
  // A HEAD that names no file gets the head of the answer a GET would get.
  EXPECT_EQ(
      fetch("HEAD /get/9/none.mp3 HTTP/1.1\r\n\r\n"),
      std::string("HTTP/1.0 404 Not Found\r\n") + kServerLine + "Content-Type:text/html\r\n\r\n");
  EXPECT_EQ(fetch("HEAD / HTTP/1.1\r\n\r\n"), std::string(kStatusHead));
  EXPECT_EQ(list().rowCount(), static_cast<int>(2 * cases.size()));
}

// Every request is answered at once, whatever its method, with the clock
// standing still (no deadline runs out): GET and HEAD as ever, a range that
// starts past the end with 416 for every requester, and any other method
// (a push's GIV included: no push is ever sent) with 405 and no row.
TEST_F(UploadTest, EveryMethodIsAnsweredAtOnce) {
  const std::string song = pattern(5000, 5);
  share.write("song.mp3", song);
  startSharing(1);
  const std::string get = "/get/" + indexOf("song.mp3") + "/song.mp3";
  const std::string notAllowed =
      std::string("HTTP/1.1 405 Method Not Allowed\r\n") + kServerLine +
      "Allow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string mozilla = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
  const struct {
    const char* label;
    std::string request;
    std::string answer;
    const char* row;  // the upload's final status, nullptr: no row
  } cases[] = {
      {"GET", "GET " + get + " HTTP/1.1\r\n\r\n", wholeFileHead(song) + song, "Complete"},
      {"HEAD of a file", "HEAD " + get + " HTTP/1.1\r\nHost: x\r\n\r\n", wholeFileHead(song),
       "Complete"},
      {"HEAD of the status page", "HEAD / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", kStatusHead,
       nullptr},
      {"a range past the end",
       "GET " + get + " HTTP/1.1\r\nUser-Agent: Gnutella\r\nRange: bytes=7000-\r\n\r\n",
       unsatisfiableHead(5000), "Error"},
      {"a range past the end, browser",
       "GET " + get + " HTTP/1.1\r\n" + mozilla + "Range: bytes=7000-8000\r\n\r\n",
       unsatisfiableHead(5000), "Error"},
      {"POST", "POST " + get + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", notAllowed, nullptr},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", notAllowed, nullptr},
      {"DELETE", "DELETE " + get + " HTTP/1.0\r\n\r\n", notAllowed, nullptr},
      // Not the file server's: the download client closes a GIV it awaits not.
      {"GIV", "GIV 1:0123456789ABCDEF0123456789ABCDEF/song.mp3\n\n", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int rowsBefore = list().rowCount();
    EXPECT_EQ(fetch(c.request), c.answer);
    EXPECT_EQ(heldRecords(), 0);
    EXPECT_EQ(loop.openSocketCount(), baseSockets) << "the servent closed its side";
    EXPECT_EQ(s().uploads().pendingRequests(), 0u);
    if (c.row == nullptr) {
      EXPECT_EQ(list().rowCount(), rowsBefore);
      continue;
    }
    ASSERT_EQ(list().rowCount(), rowsBefore + 1);
    EXPECT_EQ(rows().back(), std::string("song.mp3|127.0.0.1|") + c.row);
  }
}

// Throttled to 28 kbps, a range is held to the rate as a whole file is: a
// first chunk, then the next once the window's rate allows it, the row
// counting from the range's first byte.
TEST_F(UploadTest, TheThrottleHoldsARangedUploadAsItHoldsAWholeFile) {
  constexpr std::uint32_t kFirst = 1000;
  constexpr std::uint32_t kLast = kFirst + 4 * kChunk - 1;
  const std::string file = pattern(6 * kChunk, 17);
  share.write("long.mp3", file);
  startSharing(1);
  throttleTo28k();
  const std::string head = partialHead(kFirst, kLast, file);

  ScriptedPeer client(loop);
  const Socket upload =
      startHeld(client, get("long.mp3", "Range: bytes=" + std::to_string(kFirst) + "-" +
                                            std::to_string(kLast) + "\r\n"));
  ASSERT_NE(upload, kInvalidSocket);
  ASSERT_TRUE(waitFor(loop, [&] { return client.receivedSize() == head.size() + kChunk; }));
  ASSERT_TRUE(waitFor(loop, [&] { return s().uploads().throttleWaitCount() == 1; }));
  h->fakeTime = kStart + 2340;
  test::runFor(loop, 100);
  EXPECT_EQ(client.receivedSize(), head.size() + kChunk) << "held";
  h->fakeTime = kStart + 2341;
  ASSERT_TRUE(waitFor(loop, [&] { return client.receivedSize() == head.size() + 2 * kChunk; }));
  EXPECT_EQ(list().cell(0, 2), "25.00% (3.5k/s)");

  h->fakeTime = kStart + 1'000'000;
  ASSERT_TRUE(waitFor(loop, [&] { return client.closed(); }));
  EXPECT_EQ(client.received(), head + file.substr(kFirst, 4 * kChunk));
  EXPECT_EQ(log->history[upload],
            (std::vector<std::string>{"Connecting", "0.00% (0.0k/s)", "25.00% (3.5k/s)",
                                      "50.00% (0.0k/s)", "75.00% (0.0k/s)", "Complete"}));
  EXPECT_EQ(s().transfers().find(upload), 0);
}

// Throttled to 28 kbps (3.5 bytes per ms): after a first 8192-byte chunk the
// next may go only once 8192 / elapsed <= 3.5, that is 2341 ms into the window.
// Switching the throttle off starts a new window at the current position.
TEST_F(UploadTest, TheThrottleHoldsTheNextChunkUntilTheWindowsRateAllowsIt) {
  const std::string file = pattern(5 * kChunk, 5);
  share.write("long.mp3", file);
  startSharing(1);
  throttleTo28k();
  const std::string head = wholeFileHead(file);

  ScriptedPeer client(loop);
  const Socket upload = startHeld(client, get("long.mp3"));
  ASSERT_NE(upload, kInvalidSocket);
  const int i = s().transfers().find(upload);
  ASSERT_EQ(s().transfers().record(i).windowBytes, kChunk) << "one chunk at the window's start";
  ASSERT_TRUE(waitFor(loop, [&] { return client.receivedSize() == head.size() + kChunk; }));
  ASSERT_TRUE(waitFor(loop, [&] { return s().uploads().throttleWaitCount() == 1; }));
  EXPECT_TRUE(s().uploads().throttleWaiting(i));

  h->fakeTime = kStart + 2340;
  test::runFor(loop, 100);  // the tick retries it several times
  EXPECT_EQ(client.receivedSize(), head.size() + kChunk);
  EXPECT_TRUE(s().uploads().throttleWaiting(i));

  h->fakeTime = kStart + 2341;
  ASSERT_TRUE(waitFor(loop, [&] { return client.receivedSize() == head.size() + 2 * kChunk; }));
  test::runFor(loop, 100);
  EXPECT_EQ(client.receivedSize(), head.size() + 2 * kChunk) << "two chunks in 2341 ms: waits";
  EXPECT_EQ(list().cell(0, 2), "20.00% (3.5k/s)");

  throttle(false);
  // The new window begins at the next run; the clock then moves far on, so
  // that the rest goes at once.
  ASSERT_TRUE(waitFor(loop, [&] { return s().transfers().record(i).baseOffset == 2 * kChunk; }));
  h->fakeTime = kStart + 1'000'000;
  ASSERT_TRUE(waitFor(loop, [&] { return client.closed(); }));
  EXPECT_EQ(client.received(), head + file);
  EXPECT_EQ(s().transfers().record(i).baseOffset, 2 * kChunk) << "the last window began there";
  // The window that began at 2 chunks shows 40% at rate 0, not 0%.
  EXPECT_EQ(log->history[upload],
            (std::vector<std::string>{"Connecting", "0.00% (0.0k/s)", "20.00% (3.5k/s)",
                                      "40.00% (0.0k/s)", "60.00% (0.0k/s)", "80.00% (0.0k/s)",
                                      "Complete"}));
  ASSERT_TRUE(waitFor(loop, [&] { return s().uploads().throttleWaitCount() == 0; }));
}

// The throttle holds its rate from the first byte. While the clock stands
// at the window's start only the first chunk goes; as the clock moves, the
// bytes sent stay above what the rate allows for the time elapsed (no stall)
// and at most one chunk beyond it (no burst).
TEST_F(UploadTest, TheThrottleNeitherBurstsAheadOfItsRateNorStallsBehindIt) {
  constexpr std::size_t kSize = 40 * kChunk;
  const std::string file = pattern(kSize, 14);
  share.write("long.mp3", file);
  startSharing(1);
  throttleTo28k();
  const std::size_t head = wholeFileHead(file).size();

  ScriptedPeer client(loop);
  h->fakeTime = kStart;
  client.connectTo(s().listener().port());
  client.send(get("long.mp3"));
  ASSERT_TRUE(waitFor(loop, [&] { return client.receivedSize() >= head + kChunk; }));
  test::runFor(loop, 200);  // many ticks with the clock standing still
  EXPECT_EQ(client.receivedSize(), head + kChunk) << "no burst within the first millisecond";

  for (std::uint32_t ms = 1000; ms <= 60000; ms += 1000) {
    SCOPED_TRACE(ms);
    h->fakeTime = kStart + ms;
    const double due = 3.5 * ms;
    const auto body = [&] { return static_cast<double>(client.receivedSize() - head); };
    ASSERT_TRUE(waitFor(loop, [&] { return body() > due; })) << "stalled at " << body();
    test::runFor(loop, 30);
    EXPECT_LE(body(), due + kChunk);
  }
  EXPECT_FALSE(client.closed());
}

TEST_F(UploadTest, ARequesterClosingMidFileEndsTheUploadAsError) {
  const std::string file = pattern(5 * kChunk, 6);
  share.write("long.mp3", file);
  startSharing(1);
  throttleTo28k();
  const std::string head = wholeFileHead(file);

  ScriptedPeer client(loop);
  const Socket upload = startHeld(client, get("long.mp3"));
  ASSERT_NE(upload, kInvalidSocket);
  ASSERT_TRUE(waitFor(loop, [&] { return client.receivedSize() == head.size() + kChunk; }));
  ASSERT_TRUE(waitFor(loop, [&] { return s().transfers().activeUploads() == 1; }));

  client.close();
  ASSERT_TRUE(waitFor(loop, [&] { return list().cell(0, 2) == "Error"; }));
  EXPECT_EQ(s().transfers().find(upload), 0);
  EXPECT_FALSE(loop.isOpen(upload));
  EXPECT_EQ(heldRecords(), 0);
  ASSERT_TRUE(waitFor(loop, [&] {
    return s().transfers().activeUploads() == 0 && s().uploads().throttleWaitCount() == 0;
  }));
  EXPECT_EQ(log->history[upload],
            (std::vector<std::string>{"Connecting", "0.00% (0.0k/s)", "Error"}));
  EXPECT_EQ(client.received(), head + file.substr(0, kChunk));
}

// The head announced the size the file had when the upload began: a file that
// shrinks meanwhile ends the upload as an error, one that grows is served only
// up to the announced size.
// A requester that asks for a file and then reads nothing holds its record
// only for a minute: the upload then ends "Error" and its record is free.
TEST_F(UploadTest, ARequesterThatStopsReadingEndsAsErrorAfterAMinute) {
  share.write("huge.mp3", std::string(32u << 20, 'h'));  // more than the socket buffers hold
  startSharing(1);
  ScriptedPeer client(loop);
  client.pauseReading();
  const Socket upload = startHeld(client, get("huge.mp3"));
  ASSERT_NE(upload, platform::kInvalidSocket);
  // Long enough after the start that the limit lets everything through: the
  // socket fills.
  constexpr std::uint32_t kLater = kStart + 1'000'000;
  h->fakeTime = kLater;
  const auto blocked = [&] {
    const int i = s().transfers().find(upload);
    return i != 0 && s().transfers().record(i).blocked;
  };
  ASSERT_TRUE(waitFor(loop, blocked));
  h->fakeTime = kLater + 59'000;
  test::runFor(loop, 50);
  EXPECT_NE(s().transfers().find(upload), 0) << "still within the minute";
  h->fakeTime = kLater + 60'500;
  ASSERT_TRUE(waitFor(loop, [&] { return s().transfers().find(upload) == 0; }));
  EXPECT_EQ(list().cell(list().findRow(upload), 2), "Error");
  EXPECT_FALSE(loop.isOpen(upload));
}

TEST_F(UploadTest, AFileChangingSizeWhileServedNeverYieldsMoreThanTheHeadAnnounced) {
  const std::string shrinking = pattern(5 * kChunk, 7);
  const std::string growing = pattern(5 * kChunk, 8);
  share.write("shrink.mp3", shrinking);
  share.write("grow.mp3", growing);
  startSharing(2);
  throttleTo28k();
  struct Case {
    const char* name;
    const std::string& file;  // as shared, hashed and announced
    std::uintmax_t newSize;
    std::string body;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"shrink.mp3", shrinking, 10000, shrinking.substr(0, 10000), "Error"},
      {"grow.mp3", growing, 9 * kChunk, growing, "Complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = wholeFileHead(c.file);
    ScriptedPeer client(loop);
    const Socket upload = startHeld(client, get(c.name));
    ASSERT_NE(upload, kInvalidSocket);
    ASSERT_TRUE(waitFor(loop, [&] { return client.receivedSize() == head.size() + kChunk; }));
    std::filesystem::resize_file(share.file(c.name), c.newSize);
    h->fakeTime = kStart + 1'000'000;  // the throttle lets everything through
    ASSERT_TRUE(waitFor(loop, [&] { return client.closed(); }));
    EXPECT_EQ(client.received(), head + c.body);
    EXPECT_EQ(list().cell(list().findRow(upload), 2), c.status);
    EXPECT_EQ(s().transfers().find(upload), 0);
  }
}

// Kill Selected ends the selected uploads that still run; a selected row of a
// finished upload keeps its status, and with nothing selected nothing happens.
TEST_F(UploadTest, KillSelectedEndsAWaitingUploadAndItsThrottleWait) {
  const std::string file = pattern(5 * kChunk, 9);
  share.write("long.mp3", file);
  share.write("song.mp3", pattern(5000, 10));
  startSharing(2);
  fetch(get("song.mp3"));
  throttleTo28k();
  const std::string head = wholeFileHead(file);

  ScriptedPeer client(loop);
  const Socket upload = startHeld(client, get("long.mp3"));
  ASSERT_NE(upload, kInvalidSocket);
  const int i = s().transfers().find(upload);
  ASSERT_TRUE(waitFor(loop, [&] {
    return client.receivedSize() == head.size() + kChunk && s().uploads().throttleWaitCount() == 1;
  }));

  press(ids::uploads::kKill);
  test::runFor(loop, 50);
  const std::vector<std::string> running = {"song.mp3|127.0.0.1|Complete",
                                            "long.mp3|127.0.0.1|0.00% (0.0k/s)"};
  EXPECT_EQ(rows(), running);
  EXPECT_TRUE(loop.isOpen(upload));
  EXPECT_FALSE(client.closed());

  list().setRowSelected(0, true);
  list().setRowSelected(1, true);
  press(ids::uploads::kKill);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"song.mp3|127.0.0.1|Complete", "long.mp3|127.0.0.1|Error"}));
  EXPECT_FALSE(loop.isOpen(upload));
  EXPECT_EQ(s().transfers().find(upload), 0);
  // The wait flag outlives the upload until the tick's retry finds the record free.
  EXPECT_TRUE(s().uploads().throttleWaiting(i));
  ASSERT_TRUE(waitFor(loop, [&] {
    return s().uploads().throttleWaitCount() == 0 && !s().uploads().throttleWaiting(i);
  }));

  h->fakeTime = kStart + 1'000'000;
  ASSERT_TRUE(waitFor(loop, [&] { return client.closed(); }));
  test::runFor(loop, 50);
  EXPECT_EQ(client.received(), head + file.substr(0, kChunk));
  EXPECT_EQ(rows().back(), "long.mp3|127.0.0.1|Error");
}

// A request is answered once its head has ended, however it was cut into
// reads; one whose head has not ended 10 s after it began is closed
// unanswered and its record freed.
TEST_F(UploadTest, ARequestIsCollectedUntilItsHeadEndsOrTenSecondsPass) {
  const std::string song = pattern(5000, 15);
  share.write("song.mp3", song);
  startSharing(1);
  h->fakeTime = kStart;

  ScriptedPeer whole(loop);
  whole.connectTo(s().listener().port());
  whole.send("GET /get/" + indexOf("song.mp3") + "/song.mp3 HTTP/1.0\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return s().uploads().pendingRequests() == 1; }));
  test::runFor(loop, 50);
  EXPECT_EQ(whole.receivedSize(), 0u) << "no answer before the head ends";
  whole.send("Range: bytes=1000-\r\n");
  test::runFor(loop, 50);
  whole.send("\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return whole.closed(); }));
  EXPECT_EQ(whole.received(), partialHead(1000, 4999, song) + song.substr(1000));

  // Requesters that never finish their request line.
  const std::vector<std::string> starts = {"GET", "GET /get/1/so", "GET / HTTP/1.0\r\n"};
  std::vector<std::unique_ptr<ScriptedPeer>> idle;
  for (const std::string& start : starts) {
    idle.push_back(std::make_unique<ScriptedPeer>(loop));
    idle.back()->connectTo(s().listener().port());
    idle.back()->send(start);
  }
  ASSERT_TRUE(waitFor(loop, [&] { return heldRecords() == 3; }));
  h->fakeTime = kStart + 9'999;
  test::runFor(loop, 50);
  EXPECT_EQ(heldRecords(), 3) << "within the 10 s";
  EXPECT_EQ(s().uploads().pendingRequests(), 3u);
  h->fakeTime = kStart + 10'000;
  ASSERT_TRUE(waitFor(loop, [&] { return heldRecords() == 0; }));
  for (const auto& peer : idle) {
    ASSERT_TRUE(waitFor(loop, [&] { return peer->closed(); }));
    EXPECT_EQ(peer->received(), "") << "closed unanswered";
  }
  EXPECT_EQ(s().uploads().pendingRequests(), 0u);
  EXPECT_EQ(loop.openSocketCount(), baseSockets + 1 + starts.size()) << "only the requesters' own";
  EXPECT_EQ(rows(), std::vector<std::string>{"song.mp3|127.0.0.1|Complete"})
      << "only the answered request made an upload";
}

TEST_F(UploadTest, ClearCompletedRemovesExactlyTheFinishedRows) {
  share.write("song.mp3", pattern(5000, 11));
  startSharing(1);
  fetch(get("song.mp3"));
  fetch(get("song.mp3", "Range: bytes=6000-\r\n"));
  ASSERT_EQ(rows(),
            (std::vector<std::string>{"song.mp3|127.0.0.1|Complete", "song.mp3|127.0.0.1|Error"}));
  // Rows as a front end might show them; only exact "Complete" and "Error" go.
  const std::vector<std::pair<std::string, bool>> statuses = {
      {"Connecting", true}, {"Complete", false}, {"50.00% (1.0k/s)", true}, {"xError", true},
      {"Error", false},     {"Completed", true}, {"Error ", true},          {"complete", true}};
  std::vector<std::string> kept;
  std::int64_t data = 900000;
  for (const auto& [status, stays] : statuses) {
    list().insertRow(list().rowCount(), ++data, {"x.mp3", "127.0.0.2", status});
    if (stays) kept.push_back(status);
  }

  press(ids::uploads::kClearCompleted);
  std::vector<std::string> left;
  for (const dialog::ListRow& row : list().rows()) left.push_back(row.texts[2]);
  EXPECT_EQ(left, kept);
  EXPECT_EQ(list().rows().front().data, 900001) << "rows keep their data";
}

TEST_F(UploadTest, AutoClearRemovesFinishedRowsOnlyWhileTicked) {
  share.write("long.mp3", pattern(5 * kChunk, 12));
  share.write("song.mp3", pattern(5000, 13));
  startSharing(2);
  throttleTo28k();
  ScriptedPeer client(loop);
  const Socket upload = startHeld(client, get("long.mp3"));
  ASSERT_NE(upload, kInvalidSocket);
  fetch(get("song.mp3"));
  ASSERT_EQ(list().rowCount(), 2);

  test::runFor(loop, 600);  // more than two clearing periods
  EXPECT_EQ(list().rowCount(), 2) << "not ticked: nothing cleared";

  page().at(ids::uploads::kAutoClear).setChecked(true);
  page().notify(page().at(ids::uploads::kAutoClear), dialog::Notify::Clicked);
  ASSERT_TRUE(waitFor(loop, [&] { return list().rowCount() == 1; }));
  EXPECT_EQ(list().rows()[0].data, upload);
  EXPECT_EQ(list().cell(0, 2), "0.00% (0.0k/s)");
  EXPECT_TRUE(loop.isOpen(upload));
}

// The link to shared file `index` as the status page lists it: shown by its name.
std::string statusLink(std::uint32_t index, const std::string& encodedName,
                       const std::string& htmlName) {
  return "<BR><a href=\"/get/" + std::to_string(index) + "/" + encodedName + "\">" + htmlName +
         "</a>";
}

// Any GET that asks for no shared file gets the page listing every shared file
// as a link that fetches it, then the connection closes; it is no upload.
// The page is UTF-8 and shows names only: the shared folder's path (here
// with a name of its own, in UTF-8) appears nowhere on it.
TEST_F(UploadTest, TheStatusPageListsEverySharedFileAndIsNoUpload) {
  struct File {
    std::string name, encoded, html;
  };
  const std::vector<File> files = {
      {"song.mp3", "song.mp3", "song.mp3"},
      {"my song x.mp3", "my%20song%20x.mp3", "my song x.mp3"},
      {"R&B <live> 'a'.mp3", "R%26B%20%3Clive%3E%20%27a%27.mp3",
       "R&amp;B &lt;live&gt; &#39;a&#39;.mp3"},
  };
  const std::string folder = share.path() + "/private \xc3\xa9t\xc3\xa9 folder";
  std::filesystem::create_directories(folder);
  for (const File& f : files) std::ofstream(folder + "/" + f.name) << "x";
  startSharing(3, folder);
  std::string listing;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    for (const File& f : files) {
      if (indexOf(f.name) == std::to_string(i)) listing += statusLink(i, f.encoded, f.html);
    }
  }

  struct Case {
    std::string resource, echoed;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/get", "/get"},
      {"/index.html?q=<b>&\"", "/index.html?q=&lt;b&gt;&amp;&quot;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    const std::string page =
        fetch("GET " + c.resource + " HTTP/1.0\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    EXPECT_EQ(page.substr(0, std::string(kStatusHead).size()), kStatusHead);
    EXPECT_NE(page.find("Requested resource: <B>" + c.echoed + "</B>"), std::string::npos);
    const std::size_t heading = page.find(kListHeading);
    ASSERT_NE(heading, std::string::npos);
    EXPECT_EQ(page.substr(heading + std::string(kListHeading).size()), listing);
    EXPECT_NE(page.find("charset=utf-8"), std::string::npos);
    for (const std::string& part : {share.path(), std::string("private"), std::string("folder")}) {
      EXPECT_EQ(page.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(list().rowCount(), 0);
    EXPECT_EQ(s().counters().uploadsStarted, 0);
    EXPECT_EQ(heldRecords(), 0);
    EXPECT_EQ(s().transfers().highWater(), 0);
    EXPECT_EQ(loop.openSocketCount(), baseSockets);
  }
}

// A page far larger than the socket buffers (about 8 MB: every "&" in the
// names is written as "&amp;" and "%26"), to a requester that does not read
// at first: the servent holds the rest while the socket is full and sends it
// as the socket drains; the page arrives whole and in order.
TEST_F(UploadTest, ALargeStatusPageWaitsForTheSocketToDrainAndArrivesWhole) {
  constexpr int kFiles = 4000;
  const auto repeat = [](const std::string& text, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += text;
    return out;
  };
  const std::string amps = repeat("&", 240);
  const std::string folder = share.path() + "/" + amps + "/" + amps;
  std::filesystem::create_directories(folder);
  for (int k = 0; k < kFiles; ++k) {
    std::ofstream(folder + "/t" + std::to_string(10000 + k) + amps + ".mp3");
  }
  startSharing(kFiles, folder);
  const library::FileTablePtr table = s().library().fileTable();
  std::string listing;
  for (std::uint32_t i = 1; i <= table->fileCount(); ++i) {
    const std::string stem = table->entry(i)->fileName.substr(0, 6);
    listing +=
        statusLink(i, stem + repeat("%26", 240) + ".mp3", stem + repeat("&amp;", 240) + ".mp3");
  }

  ScriptedPeer client(loop);
  client.pauseReading();
  client.connectTo(s().listener().port());
  client.send("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return heldRecords() == 1; }));
  test::runFor(loop, 300);
  ASSERT_EQ(heldRecords(), 1) << "the page (" << listing.size()
                              << " bytes of links) fitted into the socket buffers";
  EXPECT_EQ(loop.openSocketCount(), baseSockets + 2);
  EXPECT_EQ(client.receivedSize(), 0u);

  client.resumeReading();
  ASSERT_TRUE(waitFor(
      loop, [&] { return client.closed(); }, 30000));
  const std::string page = client.received();
  EXPECT_EQ(page.substr(0, std::string(kStatusHead).size()), kStatusHead);
  const std::size_t heading = page.find(kListHeading);
  ASSERT_NE(heading, std::string::npos);
  // Compared whole rather than with EXPECT_EQ, whose message would be megabytes.
  const std::string tail = page.substr(heading + std::string(kListHeading).size());
  EXPECT_EQ(tail.size(), listing.size());
  EXPECT_TRUE(tail == listing)
      << "the listing differs from byte "
      << std::mismatch(tail.begin(), tail.end(), listing.begin(), listing.end()).first -
             tail.begin();
  EXPECT_EQ(heldRecords(), 0);
  EXPECT_EQ(list().rowCount(), 0);
}

// One address holds at most kUploadsPerAddress records, whatever holds them
// (requests still arriving, uploads, status pages): its next request, of any
// kind, is answered 503 at once with no record or row made, while another
// address is served; once one of its own ends it is served again.
TEST_F(UploadTest, OneAddressHoldsAtMostItsShareAndIsToldToComeBackLater) {
  const std::string song = pattern(5000, 20);
  share.write("long.mp3", pattern(5 * kChunk, 21));
  share.write("song.mp3", song);
  shareLongNames(300);  // a page far larger than a narrow connection's buffers
  startSharing(302);
  throttleTo28k();  // the clock stays at kStart: every upload waits after its first chunk
  const std::string hoarder = "127.0.0.2";
  const std::uint16_t port = s().listener().port();

  std::vector<std::unique_ptr<RawClient>> held;
  for (int k = 0; k < 3; ++k) {
    held.push_back(std::make_unique<RawClient>(hoarder, port));
    held.back()->send("GET /get/1/so");
  }
  for (int k = 0; k < 3; ++k) {
    held.push_back(std::make_unique<RawClient>(hoarder, port));
    held.back()->send(get("long.mp3"));
  }
  for (int k = 0; k < 2; ++k) {
    held.push_back(narrowClient(hoarder));
    held.back()->send("GET / HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(waitFor(loop, [&] {
    return heldRecords() == http::kUploadsPerAddress && s().uploads().pendingRequests() == 3 &&
           list().rowCount() == 3;
  }));
  test::runFor(loop, 100);
  ASSERT_EQ(heldRecords(), http::kUploadsPerAddress) << "the status pages are still being sent";

  struct Case {
    const char* label;
    std::string request;
  };
  const std::vector<Case> over = {
      {"a file", get("song.mp3")},
      {"the status page", "GET / HTTP/1.0\r\n\r\n"},
      {"a HEAD", "HEAD /get/" + indexOf("song.mp3") + "/song.mp3 HTTP/1.0\r\n\r\n"},
      {"a request not yet ended", "GET /get/1/so"},
  };
  for (const Case& c : over) {
    SCOPED_TRACE(c.label);
    RawClient ninth(hoarder, port);
    ninth.send(c.request);
    ASSERT_TRUE(waitFor(loop, [&] {
      ninth.read();
      return ninth.closed();
    }));
    EXPECT_EQ(ninth.received(), busyAnswer());
    EXPECT_EQ(heldRecords(), http::kUploadsPerAddress);
    EXPECT_EQ(list().rowCount(), 3);
  }

  EXPECT_EQ(fetch(get("song.mp3")), wholeFileHead(song) + song) << "another address is served";
  EXPECT_EQ(fetch("GET / HTTP/1.0\r\n\r\n").substr(0, std::string(kStatusHead).size()),
            kStatusHead);

  held.front().reset();  // one of the requests still arriving goes away
  ASSERT_TRUE(waitFor(loop, [&] { return heldRecords() == http::kUploadsPerAddress - 1; }));
  RawClient again(hoarder, port);
  again.send(get("song.mp3"));
  ASSERT_TRUE(waitFor(loop, [&] {
    again.read();
    return again.closed();
  }));
  EXPECT_EQ(again.received(), wholeFileHead(song) + song);
}

// A request that finds every transfer record taken (here by records entered
// as if for requesters elsewhere) is answered 503, never 404, whatever it
// asks for; once records are free the same requests are served.
TEST_F(UploadTest, AFullTransferTableAnswersEveryRequestWith503) {
  const std::string song = pattern(5000, 22);
  share.write("song.mp3", song);
  startSharing(1);
  const platform::Endpoint elsewhere{platform::addressFromOctets(127, 0, 0, 9), 1000};
  std::vector<Socket> fillers;  // handles no socket of the loop ever has
  for (Socket f = 1'000'000; !s().transfers().isFull(); ++f) {
    s().transfers().addTransfer(f, http::TransferKind::Upload, elsewhere);
    fillers.push_back(f);
  }
  const std::vector<std::string> requests = {
      get("song.mp3"),
      "GET / HTTP/1.0\r\n\r\n",
      "HEAD /get/" + indexOf("song.mp3") + "/song.mp3 HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    EXPECT_EQ(fetch(request), busyAnswer());
    EXPECT_EQ(list().rowCount(), 0);
    EXPECT_EQ(loop.openSocketCount(), baseSockets);
  }
  EXPECT_EQ(s().counters().uploadsStarted, 0);

  for (const Socket f : fillers) s().transfers().releaseTransfer(f);
  EXPECT_EQ(fetch(get("song.mp3")), wholeFileHead(song) + song);
  EXPECT_EQ(fetch("GET / HTTP/1.0\r\n\r\n").substr(0, std::string(kStatusHead).size()),
            kStatusHead);
}

// A status page whose requester stops reading ends like a stalled upload:
// a minute after its socket last took a byte the socket is closed, the
// record freed and the file table the page was listing let go. (The
// throttle, at 1 kbps, asks so little of a window that the lowest rate
// cannot be what ends it.)
TEST_F(UploadTest, AStatusPageWhoseRequesterStopsReadingEndsAMinuteLater) {
  shareLongNames(600);  // some 270 KB of page
  startSharing(600);
  s().settings().throttle = true;
  s().settings().conspeed = 1;
  const library::FileTablePtr table = s().library().fileTable();
  const long owners = table.use_count();
  auto client = narrowClient("127.0.0.1");
  client->send("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] {
    const int i = recordFrom("127.0.0.1");
    return i != 0 && s().transfers().record(i).blocked;
  }));
  const int i = recordFrom("127.0.0.1");
  EXPECT_EQ(s().transfers().record(i).blockedSince, kStart);
  EXPECT_EQ(table.use_count(), owners + 1) << "the page holds the table it lists";

  h->fakeTime = kStart + 59'000;
  test::runFor(loop, 50);
  EXPECT_EQ(recordFrom("127.0.0.1"), i) << "within the minute";
  h->fakeTime = kStart + 60'000;
  ASSERT_TRUE(waitFor(loop, [&] { return heldRecords() == 0; }));
  EXPECT_EQ(table.use_count(), owners);
  ASSERT_TRUE(waitFor(loop, [&] {
    client->read();
    return client->closed();
  }));
  EXPECT_EQ(client->received().substr(0, std::string(kStatusHead).size()), kStatusHead);
  EXPECT_EQ(list().rowCount(), 0);
  EXPECT_EQ(loop.openSocketCount(), baseSockets);
}

// Requesters that keep their socket full and take a little now and then,
// through narrow connections (a few KB of buffers): each read lets the
// servent send more, so none ever stalls. One that takes less than the
// lowest rate is ended within two minutes ("Error" for an upload), and its
// record freed; one that takes more goes on.
TEST_F(UploadTest, ARequesterTakingLessThanTheLowestRateIsEndedWithinTwoMinutes) {
  share.write("huge.mp3", pattern(4u << 20, 23));
  shareLongNames(1000);  // some 450 KB of page
  startSharing(1001);
  struct Case {
    const char* label;
    bool page;
    std::size_t bytes;  // read every step
    std::uint32_t stepMs;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"an upload, 4 KB every 20 s", false, 4096, 20'000, true},
      {"the status page, 4 KB every 20 s", true, 4096, 20'000, true},
      {"an upload, 8 KB every 4 s", false, 8192, 4'000, false},
      {"the status page, 8 KB every 4 s", true, 8192, 4'000, false},
  };
  std::uint32_t t = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int rowsBefore = list().rowCount();
    h->fakeTime = t;
    auto client = narrowClient("127.0.0.1");
    client->send(c.page ? std::string("GET / HTTP/1.0\r\n\r\n") : get("huge.mp3"));
    ASSERT_TRUE(waitFor(loop, [&] {
      const int i = recordFrom("127.0.0.1");
      return i != 0 && (c.page || s().transfers().record(i).windowBytes > 0);
    }));
    h->fakeTime = t + 1000;  // the upload's first window allows what fills the socket
    ASSERT_TRUE(waitFor(loop, [&] {
      const int i = recordFrom("127.0.0.1");
      return i != 0 && s().transfers().record(i).blocked;
    }));
    const int record = recordFrom("127.0.0.1");
    std::uint32_t endedAfter = 0;
    for (std::uint32_t elapsed = c.stepMs; elapsed <= 180'000; elapsed += c.stepMs) {
      h->fakeTime = t + elapsed;
      test::runFor(loop, 15);  // a tick at this time
      if (recordFrom("127.0.0.1") != record) {
        endedAfter = elapsed;
        break;
      }
      std::size_t got = 0;
      const bool taken = waitFor(loop, [&] {
        got += client->read(c.bytes - got);
        return got == c.bytes || client->closed();
      });
      ASSERT_TRUE(taken) << "the servent sent nothing more after " << elapsed << " ms";
    }
    if (c.ended) {
      EXPECT_GT(endedAfter, 0u) << "never ended";
      EXPECT_LE(endedAfter, 120'000u + c.stepMs);
      ASSERT_TRUE(waitFor(loop, [&] {
        client->read();
        return client->closed();
      }));
      EXPECT_EQ(heldRecords(), 0);
    } else {
      EXPECT_EQ(endedAfter, 0u) << "ended after " << endedAfter << " ms";
      EXPECT_EQ(recordFrom("127.0.0.1"), record);
    }
    if (!c.page) {
      ASSERT_EQ(list().rowCount(), rowsBefore + 1);
      EXPECT_EQ(list().cell(rowsBefore, 2) == "Error", c.ended) << list().cell(rowsBefore, 2);
    } else {
      EXPECT_EQ(list().rowCount(), rowsBefore);
    }
    client.reset();
    ASSERT_TRUE(waitFor(loop, [&] { return heldRecords() == 0; }));
    t += 200'000;
  }
}

// An upload held back by our own throttle, here below the lowest rate
// (4 kbps: 500 bytes a second), to a requester that takes everything the
// throttle lets go: it goes on window after window and ends "Complete".
TEST_F(UploadTest, AnUploadHeldBackByOurThrottleIsNeverEndedForItsRate) {
  constexpr std::uint32_t kSize = 200'000;
  const std::string file = pattern(kSize, 24);
  share.write("slow.mp3", file);
  startSharing(1);
  h->dialogs().config.at(ids::config::kThrottle).setChecked(true);
  h->dialogs().config.at(ids::config::kSpeed).setText("4");
  s().settings().throttle = true;
  s().settings().conspeed = 4;

  ScriptedPeer client(loop);
  const Socket upload = startHeld(client, get("slow.mp3"));
  ASSERT_NE(upload, kInvalidSocket);
  for (std::uint32_t ms = 2000; ms <= 240'000; ms += 2000) {
    h->fakeTime = kStart + ms;
    test::runFor(loop, 10);
  }
  ASSERT_NE(s().transfers().find(upload), 0) << "ended after four windows";
  const std::size_t head = wholeFileHead(file).size();
  EXPECT_GE(client.receivedSize(), head + 100'000) << "the throttle let some 120 KB go";
  EXPECT_LE(client.receivedSize(), head + 130'000);
  h->fakeTime = kStart + 1'000'000;
  ASSERT_TRUE(waitFor(loop, [&] { return client.closed(); }));
  EXPECT_EQ(client.receivedSize(), head + kSize);
  EXPECT_TRUE(client.received() == wholeFileHead(file) + file);
  EXPECT_EQ(list().cell(list().findRow(upload), 2), "Complete");
}

}  // namespace
}  // namespace qv
