#include "platform/mpris.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "support/scoped_env.h"

extern char** environ;

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using test::Sandbox;
using test::ScopedEnv;

// Limits that only keep a broken setup from hanging a test; nothing here
// asserts how fast anything happens.
constexpr int kSetupLimitMs = 20000;

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The full path of `name` found on PATH, empty when it is not installed.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && executable(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

// A child process that is always stopped and reaped, whatever path the test
// leaves by.
class Child {
 public:
  // Runs `argv` with stdout going to `stdoutFd` when it is given, else to
  // `logPath`; stderr always goes to `logPath`.
  Child(const std::vector<std::string>& argv, const std::string& logPath, int stdoutFd = -1) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    }
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = status;
      return false;
    }
    return true;
  }

  // Waits for the child to end by itself; its exit code, or nullopt when it
  // did not end normally.
  std::optional<int> wait() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      exitStatus_ = status;
    }
    if (!exitStatus_ || !WIFEXITED(*exitStatus_)) return std::nullopt;
    return WEXITSTATUS(*exitStatus_);
  }

  // SIGTERM, a grace period for a clean exit, then SIGKILL; always reaped.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto giveUp = Clock::now() + std::chrono::seconds(3);
    while (running() && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

// A dbus-daemon of the test's own, made the session bus of this process (and
// so of every child it starts) for the life of the object.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const Sandbox& sandbox) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{findProgram("dbus-daemon"), "--session", "--nofork",
                                 "--address=unix:path=" + sandbox.file("bus"), "--print-address=1"},
        sandbox.file("dbus-daemon.log"), fds[1]);
    ::close(fds[1]);
    // The daemon prints its address once it listens: read up to the newline.
    std::string address;
    const auto giveUp = Clock::now() + std::chrono::milliseconds(kSetupLimitMs);
    while (daemon_->started() && Clock::now() < giveUp) {
      pollfd readable{fds[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        address_ = address;
        break;
      }
      address += c;
    }
    ::close(fds[0]);
    if (!address_.empty()) env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
  }

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
  // Declared last so the variable is put back before the daemon is stopped.
  std::optional<ScopedEnv> env_;
};

// The names on the session bus as ListNames gives them; empty on any error.
std::vector<std::string> busNames() {
  std::vector<std::string> names;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return names;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", &error, &reply, "") >= 0) {
    char** list = nullptr;
    if (sd_bus_message_read_strv(reply, &list) >= 0 && list != nullptr) {
      for (char** item = list; *item != nullptr; ++item) {
        names.emplace_back(*item);
        std::free(*item);
      }
      std::free(list);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return names;
}

bool hasBusName(const std::string& name) {
  const std::vector<std::string> names = busNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Polls until every name in `names` is on the bus; false when one of
// `owners` ends first or the setup limit runs out.
bool waitForBusNames(const std::vector<std::string>& names, const std::vector<Child*>& owners) {
  const auto giveUp = Clock::now() + std::chrono::milliseconds(kSetupLimitMs);
  while (Clock::now() < giveUp) {
    if (std::all_of(names.begin(), names.end(), hasBusName)) return true;
    for (Child* owner : owners) {
      if (!owner->running()) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One second of 8 kHz mono 16-bit silence as a WAV file.
std::string silentWav() {
  const std::uint32_t rate = 8000;
  const std::uint32_t dataBytes = rate * 2;
  std::string wav;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [&](std::uint16_t v) {
    wav += static_cast<char>(v & 0xFF);
    wav += static_cast<char>(v >> 8);
  };
  wav += "RIFF";
  put32(36 + dataBytes);
  wav += "WAVEfmt ";
  put32(16);
  put16(1);         // PCM
  put16(1);         // channels
  put32(rate);      // sample rate
  put32(rate * 2);  // byte rate
  put16(2);         // block align
  put16(16);        // bits per sample
  wav += "data";
  put32(dataBytes);
  wav.append(dataBytes, '\0');
  return wav;
}

// An HTTP server on 127.0.0.1 that answers every request with `body` and
// remembers each request line, so a test can see what a player fetched.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::string body) : body_(std::move(body)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TinyHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  TinyHttpServer(const TinyHttpServer&) = delete;
  TinyHttpServer& operator=(const TinyHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  std::vector<std::string> requestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd readable{listenFd_, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 && !stop_) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 3000) <= 0) return;
      char buffer[1024];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(request.substr(0, request.find("\r\n")));
    }
    const std::string response =
        "HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\nContent-Length: " +
        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    std::size_t sent = 0;
    while (sent < response.size() && !stop_) {
      const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string body_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A Python that has the dbus bindings and GLib (Debian's python3-dbus and
// python3-gi); empty when there is none.
std::string pythonWithDbus(const Sandbox& sandbox) {
  for (const std::string& candidate : {std::string("/usr/bin/python3"), findProgram("python3")}) {
    if (candidate.empty() || !executable(candidate)) continue;
    Child probe({candidate, "-c",
                 "import dbus, dbus.service, dbus.mainloop.glib\n"
                 "from gi.repository import GLib"},
                sandbox.file("python-probe.log"));
    if (probe.started() && probe.wait() == 0) return candidate;
  }
  return {};
}

// A stand-in media player: owns a bus name, reports the given
// SupportedUriSchemes and appends each OpenUri address to a log. "refuse"
// logs the address and answers with an error; "hang" owns the name but never
// reads a message.
constexpr const char* kFakePlayer = R"(
import sys, time, dbus, dbus.service
name, schemes, mode, log = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
schemes = [s for s in schemes.split(',') if s]
if mode == 'hang':
    bus = dbus.SessionBus()
    owned = dbus.service.BusName(name, bus)
    while True:
        time.sleep(60)
import dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()

class Player(dbus.service.Object):
    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        if interface == 'org.mpris.MediaPlayer2' and prop == 'SupportedUriSchemes':
            return dbus.Array(schemes, signature='s')
        raise dbus.exceptions.DBusException('no such property',
                                            name='org.freedesktop.DBus.Error.UnknownProperty')

    @dbus.service.method('org.mpris.MediaPlayer2.Player', in_signature='s', out_signature='')
    def OpenUri(self, uri):
        with open(log, 'a') as f:
            f.write(uri + '\n')
        if mode == 'refuse':
            raise dbus.exceptions.DBusException('cannot open', name='org.mpris.MediaPlayer2.Error')

player = Player(bus, '/org/mpris/MediaPlayer2')
owned = dbus.service.BusName(name, bus)
GLib.MainLoop().run()
)";

TEST(MprisBus, FalseWithoutAPlayerOrWithoutABus) {
  Sandbox sandbox;
  const std::string uri = "http://127.0.0.1:9/nothing.wav";
  {
    // Nothing listens at this address: the connection fails at once.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sandbox.file("no-bus-here"));
    EXPECT_FALSE(openUriInMediaPlayer(uri));
  }
  if (findProgram("dbus-daemon").empty()) {
    GTEST_SKIP() << "dbus-daemon is not installed; the empty-bus case needs it";
  }
  PrivateSessionBus bus(sandbox);
  ASSERT_TRUE(bus.ok()) << sandbox.read("dbus-daemon.log");
  // The bus answers ListNames, but no name on it is a media player.
  ASSERT_TRUE(hasBusName("org.freedesktop.DBus"));
  EXPECT_FALSE(openUriInMediaPlayer(uri));
}

struct FakePlayerSpec {
  std::string name;
  std::string schemes;  // comma separated
  std::string mode;     // "answer", "refuse" or "hang"
};

constexpr int kAnyOne = -2;  // exactly one of the players, whichever is listed first
constexpr int kNobody = -1;

struct ChoiceCase {
  const char* label;
  std::vector<FakePlayerSpec> players;
  bool expected;
  int receiver;  // index into players, kAnyOne or kNobody
};

TEST(MprisPlayerChoice, HandsTheAddressToTheFirstPlayerTakingHttp) {
  if (findProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  Sandbox probeSandbox;
  const std::string python = pythonWithDbus(probeSandbox);
  if (python.empty()) {
    GTEST_SKIP() << "no python3 with the dbus and gi modules (python3-dbus, python3-gi) to play "
                    "a stand-in media player";
  }

  const std::string p = "org.mpris.MediaPlayer2.";
  const std::vector<ChoiceCase> cases = {
      {"player taking http", {{p + "fake", "rtsp,http", "answer"}}, true, 0},
      {"https alone is not http", {{p + "fake", "file,https", "answer"}}, false, kNobody},
      {"no schemes at all", {{p + "fake", "", "answer"}}, false, kNobody},
      {"name outside the player prefix",
       {{"com.example.Player", "http", "answer"}},
       false,
       kNobody},
      {"prefix without its dot",
       {{"org.mpris.MediaPlayer2Fake", "http", "answer"}},
       false,
       kNobody},
      {"skips a player without http",
       {{p + "files", "file", "answer"}, {p + "web", "http", "answer"}},
       true,
       1},
      {"two players taking http get it once",
       {{p + "one", "http", "answer"}, {p + "two", "http", "answer"}},
       true,
       kAnyOne},
      {"player refusing OpenUri", {{p + "fake", "http", "refuse"}}, false, 0},
      {"player that never answers", {{p + "stuck", "http", "hang"}}, false, kNobody},
      {"hung player does not hide a working one",
       {{p + "stuck", "http", "hang"}, {p + "web", "http", "answer"}},
       true,
       1},
  };

  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    sandbox.write("player.py", kFakePlayer);
    PrivateSessionBus bus(sandbox);
    ASSERT_TRUE(bus.ok()) << sandbox.read("dbus-daemon.log");

    std::vector<std::unique_ptr<Child>> players;
    std::vector<Child*> owners;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.players.size(); ++i) {
      const FakePlayerSpec& spec = c.players[i];
      const std::string index = std::to_string(i);
      players.push_back(std::make_unique<Child>(
          std::vector<std::string>{python, sandbox.file("player.py"), spec.name, spec.schemes,
                                   spec.mode, sandbox.file("opened-" + index)},
          sandbox.file("player-" + index + ".log")));
      ASSERT_TRUE(players.back()->started());
      owners.push_back(players.back().get());
      names.push_back(spec.name);
    }
    ASSERT_TRUE(waitForBusNames(names, owners))
        << sandbox.read("player-0.log") << sandbox.read("player-1.log");

    const std::string uri =
        "http://127.0.0.1:9/track-" + std::to_string(&c - cases.data()) + ".wav";
    EXPECT_EQ(openUriInMediaPlayer(uri, 1000), c.expected);

    // Each player's OpenUri log: the address exactly once for the one that was
    // asked, nothing for the others.
    int askedCount = 0;
    for (std::size_t i = 0; i < c.players.size(); ++i) {
      const std::string opened = sandbox.read("opened-" + std::to_string(i));
      if (!opened.empty()) {
        ++askedCount;
        EXPECT_EQ(opened, uri + "\n") << "player " << i;
      }
      if (c.receiver >= 0) {
        EXPECT_EQ(!opened.empty(), static_cast<int>(i) == c.receiver) << "player " << i;
      }
    }
    EXPECT_EQ(askedCount, c.receiver == kNobody ? 0 : 1);
  }
}

// The mpv-mpris plugin file, empty when the package is not installed. Debian
// also links it into /etc/mpv/scripts, which mpv reads only without
// --no-config, so the test names it explicitly.
std::string mprisPlugin() {
  for (const char* path : {"/usr/lib/mpv-mpris/mpris.so", "/etc/mpv/scripts/mpris.so"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return {};
}

TEST(MprisMpv, RealPlayerFetchesTheHandedAddress) {
  if (findProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  const std::string mpv = findProgram("mpv");
  if (mpv.empty()) GTEST_SKIP() << "mpv is not installed";
  const std::string plugin = mprisPlugin();
  if (plugin.empty()) GTEST_SKIP() << "mpv-mpris is not installed";

  Sandbox sandbox;
  PrivateSessionBus bus(sandbox);
  ASSERT_TRUE(bus.ok()) << sandbox.read("dbus-daemon.log");
  TinyHttpServer server(silentWav());
  ASSERT_NE(server.port(), 0);

  Child player({mpv, "--idle", "--no-video", "--ao=null", "--no-config", "--script=" + plugin},
               sandbox.file("mpv.log"));
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(waitForBusNames({"org.mpris.MediaPlayer2.mpv"}, {&player}))
      << sandbox.read("mpv.log");
  // Nothing is fetched before the hand-over.
  EXPECT_TRUE(server.requestLines().empty());

  const std::string path = "/shared/handed-over-" + std::to_string(::getpid()) + ".wav";
  const std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + path;
  ASSERT_TRUE(openUriInMediaPlayer(uri, 2000)) << sandbox.read("mpv.log");

  // The player fetches the address it was given.
  const std::string expectedLine = "GET " + path + " HTTP/1.";
  const auto giveUp = Clock::now() + std::chrono::milliseconds(kSetupLimitMs);
  auto fetched = [&] {
    for (const std::string& line : server.requestLines()) {
      if (line.rfind(expectedLine, 0) == 0) return true;
    }
    return false;
  };
  while (!fetched() && player.running() && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fetched()) << sandbox.read("mpv.log");
  for (const std::string& line : server.requestLines()) {
    EXPECT_EQ(line.rfind(expectedLine, 0), 0u) << line;
  }
}

}  // namespace
}  // namespace qv::platform
