// The built program, run headless as a user or a service manager runs it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/held_port.h"
#include "support/sandbox.h"

namespace qv {
namespace {

using test::HeldPort;
using test::Sandbox;

// The program with its standard input and output on pipes (or standard
// input at its end from the start, as under a service manager).
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& cwd, bool stdinAtEnd = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (stdinAtEnd) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(QV_PROGRAM_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(QV_PROGRAM_PATH, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }

  void send(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    ::close(in_);
    in_ = -1;
  }

  // Reads output until it ends with `tail` (or 10 s pass); returns all read so far.
  std::string readUntil(const std::string& tail) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(output_.size() >= tail.size() &&
             output_.compare(output_.size() - tail.size(), tail.size(), tail) == 0)) {
      if (std::chrono::steady_clock::now() > deadline) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_;
  }

  // The answer to the next command: the lines up to and including the next
  // "ok" or "error: ..." line (empty when none comes within 10 s).
  std::string nextAnswer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      std::size_t line = consumed_;
      while (true) {
        const std::size_t end = output_.find('\n', line);
        if (end == std::string::npos) break;
        const std::string_view text(output_.data() + line, end - line);
        if (text == "ok" || text.starts_with("error: ")) {
          std::string answer = output_.substr(consumed_, end + 1 - consumed_);
          consumed_ = end + 1;
          return answer;
        }
        line = end + 1;
      }
      if (std::chrono::steady_clock::now() > deadline) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return {};
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The exit status, or -1 when the program has not ended within 10 s.
  int wait() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  std::size_t consumed_ = 0;  // output already returned by nextAnswer()
};

bool canConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Entries nobody listens on: with a keep-up target of 0 none is ever taken.
const std::string kHosts = "127.0.0.1:1\r\n127.0.0.1:2\r\n127.0.0.1:2\r\n";
// As they are saved: each endpoint once.
const std::string kSavedHosts = "127.0.0.1:1\r\n127.0.0.1:2\r\n";

TEST(Program, ServesUntilQuitThenSavesSettingsAndHostList) {
  Sandbox box;
  const HeldPort held(HeldPort::kServentListens);
  const std::uint16_t port = held.port();
  box.write("q.ini", "[Other]\nx=1\n[Gnutella]\nport=" + std::to_string(port) +
                         "\nkeepupnet=0\nportmapping=0\nunknown=kept\nclientid=OLD\n");
  box.write("gnutella.net", kHosts);

  Program program({"--headless", "--settings", box.file("q.ini")}, box.path());
  program.send("get Config 1001\n");
  EXPECT_EQ(program.nextAnswer(), std::to_string(port) + "\nok\n");
  EXPECT_TRUE(canConnect(port));
  program.send("get gnutellaNet 1019\nquit\n");
  EXPECT_EQ(program.wait(), 0);

  const std::string settings = box.read("q.ini");
  EXPECT_EQ(settings.rfind("[Other]\nx=1\n[Gnutella]\nport=" + std::to_string(port) +
                               "\nkeepupnet=0\nportmapping=0\nunknown=kept\nclientid=",
                           0),
            0u)
      << settings;
  EXPECT_EQ(settings.find("clientid=OLD"), std::string::npos) << "every start has a new client id";
  // The keys a first save adds, in the save order.
  std::size_t at = 0;
  for (const char* key :
       {"downloadpath=", "databasepath=", "extlist=", "conspeed=", "maxlsres=", "maxttl2=",
        "myttl2=", "searchmon=", "searchmon_num=", "throttle=", "forceip_addr=", "forceip="}) {
    const std::size_t next = settings.find(std::string("\n") + key, at);
    ASSERT_NE(next, std::string::npos) << key << " missing or out of order in\n" << settings;
    at = next + 1;
  }
  EXPECT_EQ(box.read("gnutella.net"), kSavedHosts);
}

// A save that fails at quit loses the changes: the program ends with status
// 1 (and says so on standard error), the files as they were. Here the
// temporary files the saves write first are folders, which no file
// replaces, whoever runs the test.
TEST(Program, ASaveThatFailsAtQuitEndsWithStatusOne) {
  Sandbox box;
  const HeldPort held(HeldPort::kServentListens);
  const std::string settings = "[Gnutella]\nport=" + std::to_string(held.port()) +
                               "\nkeepupnet=0\nportmapping=0\nclientid=OLD\n";
  box.write("q.ini", settings);
  box.write("gnutella.net", kSavedHosts);
  ASSERT_EQ(::mkdir(box.file("q.ini.tmp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(box.file("gnutella.net.tmp").c_str(), 0700), 0);

  Program program({"--headless", "--settings", box.file("q.ini")}, box.path());
  program.send("quit\n");
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(box.read("q.ini"), settings);
  EXPECT_EQ(box.read("gnutella.net"), kSavedHosts);
}

TEST(Program, KeepsServingAfterItsInputEndsAndStopsInOrderOnSigterm) {
  Sandbox box;
  const HeldPort held(HeldPort::kServentListens);
  const std::uint16_t port = held.port();
  box.write("q.ini", "[Gnutella]\nport=" + std::to_string(port) + "\nkeepupnet=0\nportmapping=0\n");
  box.write("gnutella.net", kHosts);

  Program program({"--headless", "--settings", box.file("q.ini")}, box.path(), true);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = canConnect(port);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(canConnect(port)) << "the end of input must not stop the servent";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_NE(box.read("q.ini").find("clientid="), std::string::npos);
  EXPECT_EQ(box.read("gnutella.net"), kSavedHosts);
}

// Two programs, the first knowing the second from its host list, link up by
// themselves and learn each other through ping and pong.
TEST(Program, TwoServentsLinkUpAndExchangePingAndPong) {
  Sandbox a, b;
  const HeldPort heldA(HeldPort::kServentListens), heldB(HeldPort::kServentListens);
  const std::uint16_t portA = heldA.port();
  const std::uint16_t portB = heldB.port();
  const std::string local = "forceip=1\nforceip_addr=16777343\n";  // 127.0.0.1
  b.write("q.ini",
          "[Gnutella]\nport=" + std::to_string(portB) + "\nkeepupnet=0\nportmapping=0\n" + local);
  a.write("q.ini", "[Gnutella]\nport=" + std::to_string(portA) +
                       "\nkeepupnet=1\nportmapping=0\ngwebcaches=\n" + local);
  const std::string entryB = "127.0.0.1:" + std::to_string(portB);
  a.write("gnutella.net", entryB + "\r\n");

  Program second({"--headless", "--settings", b.file("q.ini")}, b.path());
  second.send("get Config 1001\n");
  ASSERT_EQ(second.nextAnswer(), std::to_string(portB) + "\nok\n");
  Program first({"--headless", "--settings", a.file("q.ini")}, a.path());

  // The pong of the second puts it back into the first's host list.
  const std::string expected = entryB + "\nok\n";
  std::string hosts;
  for (int i = 0; i < 100 && hosts != expected; ++i) {
    first.send("wait 50\nget gnutellaNet 1019\n");
    EXPECT_EQ(first.nextAnswer(), "ok\n");
    hosts = first.nextAnswer();
  }
  EXPECT_EQ(hosts, expected);
  second.send("get gnutellaNet ConnectionList\n");
  const std::string incoming = second.nextAnswer();
  EXPECT_EQ(incoming.rfind("127.0.0.1\tIncoming\tOK: ", 0), 0u) << incoming;
  first.send("get gnutellaNet ConnectionList\nquit\n");
  const std::string rows = first.nextAnswer();
  EXPECT_EQ(rows.rfind(entryB + "\tOutgoing\tOK: ", 0), 0u) << rows;
  EXPECT_EQ(first.wait(), 0);
  second.send("quit\n");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(a.read("gnutella.net"), entryB + "\r\n");
}

// Three programs in a line: the first searches from its console, the middle
// one routes, the last shares files. The rows show the last one's files with
// its speed; a double-click downloads one, which arrives whole.
TEST(Program, ASearchFindsFilesTwoHopsAwayAndADoubleClickDownloadsOne) {
  Sandbox a, b, c, shared, downloads;
  const HeldPort heldA(HeldPort::kServentListens), heldB(HeldPort::kServentListens),
      heldC(HeldPort::kServentListens);
  const std::uint16_t portA = heldA.port(), portB = heldB.port(), portC = heldC.port();
  const std::string local = "forceip=1\nforceip_addr=16777343\n";  // 127.0.0.1
  std::string song(70000, '\0');
  for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 31 + 7);
  shared.write("Beatles - Help.mp3", song);
  shared.write("beatles live.mp3", "short");
  shared.write("other.mp3", "not asked for");
  c.write("q.ini", "[Gnutella]\nport=" + std::to_string(portC) +
                       "\nkeepupnet=0\nportmapping=0\nconspeed=56\n" +
                       "extlist=mp3\ndatabasepath=" + shared.path() + "\n" + local);
  b.write("q.ini", "[Gnutella]\nport=" + std::to_string(portB) +
                       "\nkeepupnet=1\nportmapping=0\ngwebcaches=\n" + local);
  b.write("gnutella.net", "127.0.0.1:" + std::to_string(portC) + "\r\n");
  a.write("q.ini", "[Gnutella]\nport=" + std::to_string(portA) +
                       "\nkeepupnet=1\nportmapping=0\ngwebcaches=\ndownloadpath=" +
                       downloads.path() + "/in\n" + local);
  a.write("gnutella.net", "127.0.0.1:" + std::to_string(portB) + "\r\n");

  Program last({"--headless", "--settings", c.file("q.ini")}, c.path());
  last.send("get Config 1041\n");
  ASSERT_NE(last.nextAnswer(), "");
  Program middle({"--headless", "--settings", b.file("q.ini")}, b.path());

  const auto waitFor = [](Program& p, const std::string& command, auto done) {
    std::string answer;
    for (int i = 0; i < 200; ++i) {
      p.send("wait 50\n" + command + "\n");
      EXPECT_EQ(p.nextAnswer(), "ok\n");
      answer = p.nextAnswer();
      if (done(answer)) return answer;
    }
    return answer;
  };
  const auto linked = [](const std::string& rows) {
    return rows.find("\tOK: ") != std::string::npos;
  };
  // The middle one links to the last before the first links to it: an
  // incoming link would count toward its keep-up target of one.
  EXPECT_TRUE(linked(waitFor(middle, "get gnutellaNet ConnectionList", linked)));
  Program first({"--headless", "--settings", a.file("q.ini")}, a.path());
  EXPECT_TRUE(linked(waitFor(first, "get gnutellaNet ConnectionList", linked)));
  EXPECT_EQ(waitFor(last, "get Config 1041",
                    [](const std::string& t) { return t == "Files Scanned: 3\nok\n"; }),
            "Files Scanned: 3\nok\n");

  first.send("set Search 1026 beatles\npress Search Search\n");
  EXPECT_EQ(first.nextAnswer(), "ok\n");
  EXPECT_EQ(first.nextAnswer(), "ok\n");
  const std::string rows = waitFor(first, "get Search ResultList", [](const std::string& r) {
    return std::count(r.begin(), r.end(), '\n') == 3;
  });
  EXPECT_NE(rows.find("Beatles - Help.mp3\t70000\t56\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("beatles live.mp3\t5\t56\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("other.mp3"), std::string::npos) << rows;
  first.send("get Search 1036\n");
  EXPECT_EQ(first.nextAnswer(), "2 item(s) found...\nok\n");

  // Sorted by File ascending, then the first row double-clicked in column 0.
  first.send("header Search ResultList 0\nheader Search ResultList 0\nget Search ResultList\n");
  EXPECT_EQ(first.nextAnswer(), "ok\n");
  EXPECT_EQ(first.nextAnswer(), "ok\n");
  EXPECT_EQ(first.nextAnswer().rfind("Beatles - Help.mp3\t", 0), 0u);
  first.send("dblclick Search ResultList 0\nget main 1006\n");
  EXPECT_EQ(first.nextAnswer(), "ok\n");
  EXPECT_NE(first.nextAnswer().find("*Downloads"), std::string::npos)
      << "the double-click shows the Downloads page";
  const std::string done = waitFor(first, "get Downloads DownloadList", [](const std::string& r) {
    return r.find("Complete") != std::string::npos || r.find("Error") != std::string::npos;
  });
  EXPECT_EQ(done, "Beatles - Help.mp3\t70000\tComplete\nok\n");
  EXPECT_EQ(downloads.read("in/Beatles - Help.mp3"), song);

  for (Program* p : {&first, &middle, &last}) p->send("quit\n");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(middle.wait(), 0);
  EXPECT_EQ(last.wait(), 0);
}

// A listen port out of range typed on the Config page is refused on the
// console: the message names it and the port still served, the field shows
// the port in effect again, and the servent goes on serving there.
TEST(Program, AListenPortOutOfRangeIsRefusedAndServingGoesOn) {
  Sandbox box;
  box.write("q.ini", "[Gnutella]\nport=0\nkeepupnet=0\nportmapping=0\ngwebcaches=\n");
  Program program({"--headless", "--settings", box.file("q.ini")}, box.path());
  program.send("set Config 1001 70000\n");
  EXPECT_EQ(program.nextAnswer(), "ok\n");
  program.send("press Config Update\n");
  const std::string answer = program.nextAnswer();
  const std::string head =
      "message: \"70000\" is not a port number (0 to 65535): still listening on port ";
  ASSERT_EQ(answer.rfind(head, 0), 0u) << answer;
  const int port = std::atoi(answer.c_str() + head.size());
  EXPECT_EQ(answer, head + std::to_string(port) + ".\nok\n");
  ASSERT_GT(port, 0);
  EXPECT_TRUE(canConnect(static_cast<std::uint16_t>(port)));
  program.send("get Config 1001\n");
  EXPECT_EQ(program.nextAnswer(), "0\nok\n");
  program.send("quit\n");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_NE(box.read("q.ini").find("\nport=0\n"), std::string::npos) << box.read("q.ini");
}

// With port 0 the system picks the port; --port-file names the one picked
// once the program listens there (the settings keep 0), and the port that
// "Update" moves it to after that.
TEST(Program, ThePortFileNamesThePortListenedOn) {
  Sandbox box;
  box.write("q.ini", "[Gnutella]\nport=0\nkeepupnet=0\nportmapping=0\ngwebcaches=\n");
  Program program({"--headless", "--settings", box.file("q.ini"), "--port-file", box.file("port")},
                  box.path());
  // The console answers only once the servent has started.
  program.send("get Config 1001\n");
  EXPECT_EQ(program.nextAnswer(), "0\nok\n");
  const std::string first = box.read("port");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\n');
  const int picked = std::atoi(first.c_str());
  ASSERT_GT(picked, 0);
  ASSERT_LE(picked, 65535);
  EXPECT_EQ(first, std::to_string(picked) + "\n") << "one number, one line";
  EXPECT_TRUE(canConnect(static_cast<std::uint16_t>(picked)));

  const HeldPort next(HeldPort::kServentListens);
  program.send("set Config 1001 " + next.text() + "\npress Config Update\n");
  EXPECT_EQ(program.nextAnswer(), "ok\n");
  EXPECT_EQ(program.nextAnswer(), "ok\n");
  EXPECT_EQ(box.read("port"), next.text() + "\n");
  EXPECT_TRUE(canConnect(next.port()));
  program.send("quit\n");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_FALSE(box.exists("port.tmp"));
}

TEST(Program, CommandLine) {
  Sandbox box;
  {
    Program program({"--version"}, box.path());
    EXPECT_EQ(program.readUntil("\n"), "Gnutella Quorvane v0.21 [beta]\n");
    EXPECT_EQ(program.wait(), 0);
  }
  {
    Program program({"--help"}, box.path());
    EXPECT_NE(program.readUntil("\n").find("Usage: quorvane"), std::string::npos);
    EXPECT_EQ(program.wait(), 0);
  }
  for (const char* bad : {"--bogus", "--links-per-address=0", "--links-per-address=8x",
                          "--links-per-address=1001", "--links-per-address"}) {
    SCOPED_TRACE(bad);
    Program program({bad}, box.path());
    EXPECT_EQ(program.wait(), 2);
  }
  EXPECT_FALSE(box.exists("gnutella.net")) << "nothing runs on a bad command line";
}

}  // namespace
}  // namespace qv
