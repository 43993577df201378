// The download tests' fixture: an HTTP server the test scripts, and a
// servent whose Downloads page the tests read and press.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dialog/ids.h"
#include "http/download_list.h"
#include "http/partial_file.h"
#include "library/urn.h"
#include "platform/file.h"
#include "platform/inet.h"
#include "platform/profile_file.h"
#include "support/sandbox.h"
#include "support/servent_harness.h"
#include "support/status_log.h"
#include "support/wait_for.h"

namespace qv::download_test {

namespace fs = std::filesystem;
namespace ids = dialog::ids;
using platform::kInvalidSocket;
using platform::Socket;
using test::readFile;
using test::runFor;
using test::StatusLog;
using test::waitFor;

constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);
// The fixed time the fake clock starts at.
constexpr std::uint32_t kStart = 1'000'000;
constexpr std::uint32_t kSilenceMs = 60'000;
constexpr std::string_view kAgentLine = "User-Agent: Gnutella Quorvane v0.21 [beta]\r\n";
// Long enough for the servent to read what was just sent before the next
// piece goes out, so that each piece arrives in a read of its own.
constexpr int kSettleMs = 30;

// Bytes that do not repeat at any short distance, so that a slipped, skipped
// or repeated stretch shows.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((i * 31 + i / 251 + seed * 17) & 0xFF);
  }
  return out;
}

// The request a download must send, byte for byte; `name` as it must appear
// in the request line.
inline std::string expectedRequest(std::uint32_t index, std::string_view name, std::uint64_t from) {
  return "GET /get/" + std::to_string(index) + "/" + std::string(name) + " HTTP/1.0\r\n" +
         std::string(kAgentLine) + "Range: bytes=" + std::to_string(from) + "-\r\n\r\n";
}

// The head a classic servent sends for a whole file.
inline std::string classicHead(std::uint32_t size) {
  return "HTTP 200 OK\r\nServer: scripted\r\nContent-type: application/binary\r\nContent-length: " +
         std::to_string(size) + "\r\n\r\n";
}

// The file holds exactly `expected` (no file counts as empty); a mismatch
// is told by sizes and the first differing offset, not by dumping the bytes.
inline ::testing::AssertionResult fileHolds(const std::string& path, const std::string& expected) {
  const std::string actual = readFile(path).value_or("");
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << path << " holds " << actual.size() << " bytes, " << expected.size()
         << " expected; first difference at " << at;
}

inline void writeFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// An HTTP server scripted by the test, on 127.0.0.1. It accepts every
// connection, keeps every byte each one sends (reading all the time, so that
// closing never resets what it sent), sends what the test gives it on the
// connection the test names, and closes a connection when told, once what
// was queued on it has gone.
class ScriptedServer final : public platform::SocketReceiver {
 public:
  explicit ScriptedServer(platform::EventLoop& loop)
      : loop_(loop), listener_(test::listenOnLoopback(loop, 16, this, &port_)) {}
  ~ScriptedServer() {
    for (const auto& c : conns_) {
      if (!c->closed) loop_.close(c->socket);
    }
    loop_.close(listener_);
    loop_.detach(this);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return static_cast<int>(conns_.size()); }
  // The most connections that were open at one time.
  int mostOpen() const { return mostOpen_; }
  // Every byte connection `i` has sent.
  const std::string& received(int i) const { return conns_.at(static_cast<std::size_t>(i))->in; }
  // Connection `i` has sent a whole request head.
  bool hasRequest(int i) const {
    return i < accepted() && received(i).find("\r\n\r\n") != std::string::npos;
  }
  // The servent closed (or reset) connection `i`.
  bool peerClosed(int i) const {
    return i < accepted() && conns_[static_cast<std::size_t>(i)]->peerClosed;
  }
  void send(int i, std::string_view bytes) {
    Conn& c = *conns_.at(static_cast<std::size_t>(i));
    c.out.append(bytes);
    flush(c);
  }
  void close(int i) {
    Conn& c = *conns_.at(static_cast<std::size_t>(i));
    c.closeWhenSent = true;
    flush(c);
  }

  void onSocketEvent(Socket socket, int event, int) override {
    if (socket == listener_) {
      if (event != platform::kEventAccept) return;
      const Socket s = loop_.accept(listener_, nullptr);
      if (s == kInvalidSocket) return;
      conns_.push_back(std::make_unique<Conn>());
      conns_.back()->socket = s;
      loop_.select(s, platform::kEventRead | platform::kEventWrite | platform::kEventClose, this);
      mostOpen_ = std::max(mostOpen_, openCount());
      return;
    }
    Conn* c = find(socket);
    if (c == nullptr || c->closed) return;
    switch (event) {
      case platform::kEventRead: {
        char chunk[65536];
        for (int n; (n = loop_.recv(socket, chunk, sizeof chunk)) > 0;) {
          c->in.append(chunk, static_cast<std::size_t>(n));
        }
        return;
      }
      case platform::kEventWrite:
        flush(*c);
        return;
      case platform::kEventClose:
        c->peerClosed = true;
        c->closed = true;
        loop_.close(socket);
        return;
      default:
        return;
    }
  }

 private:
  struct Conn {
    Socket socket = kInvalidSocket;
    std::string in;
    std::string out;
    std::size_t outHead = 0;
    bool closeWhenSent = false;
    bool peerClosed = false;
    bool closed = false;
  };

  Conn* find(Socket socket) {
    for (const auto& c : conns_) {
      if (c->socket == socket) return c.get();
    }
    return nullptr;
  }
  int openCount() const {
    return static_cast<int>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->closed; }));
  }
  void flush(Conn& c) {
    if (c.closed) return;
    while (c.outHead < c.out.size()) {
      const int n = loop_.send(c.socket, c.out.data() + c.outHead, c.out.size() - c.outHead);
      if (n <= 0) return;  // a write event follows once the socket drains (or it failed)
      c.outHead += static_cast<std::size_t>(n);
    }
    if (c.closeWhenSent) {
      c.closed = true;
      loop_.close(c.socket);
    }
  }

  platform::EventLoop& loop_;
  std::uint16_t port_ = 0;  // before listener_: its initialiser sets the port
  Socket listener_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int mostOpen_ = 0;
};

inline bool finished(const std::string& status) {
  return status == "Complete" || status == "Error" || status == "Not Found";
}

// Makes every write that would take a file of this process past `limit`
// bytes fail while it lives (writes stop at the limit, then fail with
// EFBIG; the signal that would otherwise end the process is ignored). Root
// is held to it too, unlike file permissions.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(limit, saved_.rlim_max);
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool active() const { return active_; }
  void lift() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
    active_ = false;
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool active_ = false;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { startServent(); }

  // A servent whose download folder is `folder()` (made by the first
  // download), with `extra` settings lines; `downloadList`, when given, is
  // the download list it finds beside its settings.
  void startServent(const std::string& extra = "", bool fakeClock = false,
                    const std::optional<std::string>& downloadList = std::nullopt) {
    log.reset();
    h = std::make_unique<test::ServentHarness>(
        loop, "port=0\nkeepupnet=0\ndownloadpath=" + folder() + "\n" + extra);
    if (fakeClock) h->fakeTime = kStart;
    if (downloadList) writeFile(listPath(), *downloadList);
    s().start();
    log = std::make_unique<StatusLog>(page());
  }

  // Two levels below the sandbox, so that a name climbing out of the
  // download folder would still land inside the sandbox, where it shows.
  std::string folder() const { return area.path() + "/home/user/downloads"; }
  std::string local(const std::string& name) const { return folder() + "/" + name; }
  std::string listPath() const { return h->box.path() + "/" + http::kDownloadListName; }

  core::Servent& s() { return **h; }
  dialog::Dialog& page() { return h->dialogs().downloads; }
  dialog::Control& list() { return *page().findByName(ids::downloads::kDownloadList); }
  dialog::Control& queue() { return *page().findByName(ids::downloads::kQueueList); }
  void press(int id) { page().notify(page().at(id), dialog::Notify::Clicked); }
  void selectOnly(dialog::Control& control, int row) {
    control.clearRowSelection();
    control.setRowSelected(row, true);
  }

  static gnutella::SearchResult result(const ScriptedServer& server, const std::string& name,
                                       std::uint32_t size, std::uint32_t index = 7) {
    gnutella::SearchResult r;
    r.hostAddress = kLoopback;
    r.hostPort = server.port();
    r.fileName = name;
    r.fileIndex = index;
    r.fileSize = size;
    r.hostSpeed = 56;
    return r;
  }

  // The key of the download list's row showing `name`; 0 when none does.
  std::int64_t rowKey(const std::string& name) {
    for (const dialog::ListRow& row : list().rows()) {
      if (!row.texts.empty() && row.texts[0] == name) return row.data;
    }
    return 0;
  }
  std::string status(std::int64_t key) {
    const int row = list().findRow(key);
    return row < 0 ? "(no row)" : list().cell(row, 2);
  }
  std::vector<std::string> column(dialog::Control& control, int c) {
    std::vector<std::string> out;
    for (int row = 0; row < control.rowCount(); ++row) out.push_back(control.cell(row, c));
    return out;
  }
  bool waitFinished(std::int64_t key, int limitMs = 5000) {
    return waitFor(
        loop, [&] { return finished(status(key)); }, limitMs);
  }
  // A file of `r`'s name holding `start`, marked as the start of `r` (as an
  // interrupted download of `r` leaves it, in this run or an earlier one).
  void writePartial(const gnutella::SearchResult& r, const std::string& start) {
    writeFile(local(r.fileName), start);
    http::ByteRanges held;
    held.add(0, start.size());
    ASSERT_TRUE(http::markPartial(local(r.fileName), r, held));
  }
  // Records of the transfer table that hold a download's socket.
  int downloadRecords() {
    int n = 0;
    for (int i = 1; i <= s().transfers().highWater(); ++i) {
      const http::TransferRecord& r = s().transfers().record(i);
      if (r.kind == http::TransferKind::Download && r.socket != kInvalidSocket) ++n;
    }
    return n;
  }
  // Sends the pieces on connection `i`, each in a read of its own.
  void sendPieces(ScriptedServer& server, int i, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      server.send(i, piece);
      runFor(loop, kSettleMs);
    }
  }

  platform::EventLoop loop;
  test::Sandbox area;
  std::unique_ptr<test::ServentHarness> h;
  std::unique_ptr<StatusLog> log;
};

}  // namespace qv::download_test
