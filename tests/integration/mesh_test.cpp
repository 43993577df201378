// The file server's side of the download mesh, over real loopback sockets:
// an answer for a file whose hash is known names its urn and the trusted
// sources the servent's store holds for it (never the requester's own
// address), by urn and by index and name alike; the sources a request names
// go into the store for the file it asks for; a file not hashed yet, and
// answers that serve nothing, carry neither line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/alt_locs.h"
#include "library/scanner.h"
#include "library/urn.h"
#include "platform/inet.h"
#include "support/sandbox.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

using platform::Endpoint;
using test::waitFor;

constexpr const char* kServerLine = "Server: Gnutella Quorvane v0.21 [beta]\r\n";

Endpoint at(const std::string& dotted, std::uint16_t port) {
  return Endpoint{platform::parseAddress(dotted), port};
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 37 + seed * 11) & 0xFF);
  return out;
}

std::vector<std::string> texts(const std::vector<Endpoint>& sources) {
  std::vector<std::string> out;
  for (const Endpoint& source : sources) out.push_back(platform::formatEndpoint(source));
  return out;
}

// The head a Gnutella peer gets for a whole file of `size` bytes, with
// `lines` added at its end.
std::string wholeFileHead(std::size_t size, const std::string& lines) {
  return std::string("HTTP 200 OK\r\n") + kServerLine +
         "Content-Type: application/binary\r\nContent-length: " + std::to_string(size) +
         "\r\nConnection: close\r\n" + lines + "\r\n";
}

class MeshTest : public ::testing::Test {
 protected:
  // A servent sharing the `share` folder (mp3 files only), known to others
  // as 127.0.0.1 at its listening port.
  void start() {
    h = std::make_unique<test::ServentHarness>(
        loop, "port=0\nkeepupnet=0\nportmapping=0\nextlist=mp3\nforceip=1\nforceip_addr=" +
                  std::to_string(static_cast<std::int32_t>(platform::parseAddress("127.0.0.1"))) +
                  "\ndatabasepath=" + share.path() + "\n");
    (*h)->start();
  }
  void startHashed(std::uint32_t files) {
    start();
    ASSERT_TRUE(waitFor(
        loop, [&] { return s().library().fileCount() == files && !s().library().scanning(); },
        20000));
  }
  core::Servent& s() { return **h; }
  http::AltLocStore& store() { return s().altLocs(); }

  std::string indexOf(const std::string& name) { return test::sharedIndex(s(), name); }
  std::string get(const std::string& name, const std::string& headers = "",
                  const std::string& method = "GET") {
    return method + " /get/" + indexOf(name) + "/" + name + " HTTP/1.1\r\n" + headers + "\r\n";
  }
  static std::string byUrn(const std::string& content, const std::string& headers = "") {
    return "GET /uri-res/N2R?" + library::sha1Urn(platform::sha1Of(content)) + " HTTP/1.1\r\n" +
           headers + "\r\n";
  }

  // Sends `request` from `source` (an address in 127/8) and returns all that
  // came back before the servent closed the connection.
  std::string fetch(const std::string& request, const std::string& source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(s().listener().port());
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // The system completes a loopback connection into the listener's backlog.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string received;
    bool closed = false;
    EXPECT_TRUE(waitFor(loop, [&] {
      char buffer[16384];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      }
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return closed;
    }));
    ::close(fd);
    return received;
  }

  platform::EventLoop loop;
  test::Sandbox share;
  std::unique_ptr<test::ServentHarness> h;
};

TEST_F(MeshTest, AnswersNameTheContentAndItsTrustedSourcesNeverTheRequesters) {
  const std::string song = pattern(5000, 1);
  share.write("song.mp3", song);
  startHashed(1);
  const platform::Sha1Digest urn = platform::sha1Of(song);
  const std::string urnLine = "X-Gnutella-Content-URN: " + library::sha1Urn(urn) + "\r\n";
  store().addTrusted(urn, at("127.0.0.1", 7000));  // where the requester is
  store().addTrusted(urn, at("10.0.0.2", 6346));
  store().addTrusted(urn, at("10.0.0.3", 6350));
  store().addHeard(urn, at("10.0.0.9", 6346));  // hearsay is never passed on
  const std::string lines = urnLine + "X-Alt: 10.0.0.3:6350, 10.0.0.2:6346\r\n";

  const struct {
    const char* label;
    std::string request;
    std::string answer;
  } cases[] = {
      {"by index and name", get("song.mp3"), wholeFileHead(5000, lines) + song},
      {"by urn", byUrn(song), wholeFileHead(5000, lines) + song},
      {"HEAD", get("song.mp3", "", "HEAD"), wholeFileHead(5000, lines)},
      {"a range", byUrn(song, "Range: bytes=4990-\r\n"),
       std::string("HTTP/1.1 206 Partial Content\r\n") + kServerLine +
           "Content-Type: application/binary\r\nContent-Length: 10\r\nContent-Range: bytes "
           "4990-4999/5000\r\nConnection: close\r\n" +
           lines + "\r\n" + song.substr(4990)},
      // Answers that serve no bytes stay as they were.
      {"a range past the end", get("song.mp3", "Range: bytes=6000-\r\n"),
       std::string("HTTP/1.1 416 Range Not Satisfiable\r\n") + kServerLine +
           "Content-Range: bytes */5000\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"an unknown urn", byUrn("elsewhere"),
       std::string("HTTP/1.0 404 Not Found\r\n") + kServerLine +
           "Content-Type:text/html\r\n\r\n<B>404 NOT FOUND</B>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fetch(c.request), c.answer);
  }

  // Another requester is told of the source at 127.0.0.1 too.
  EXPECT_EQ(
      fetch(get("song.mp3"), "127.0.0.2"),
      wholeFileHead(5000, urnLine + "X-Alt: 10.0.0.3:6350, 10.0.0.2:6346, 127.0.0.1:7000\r\n") +
          song);

  // At most ten, the most recently confirmed first.
  for (int n = 1; n <= 12; ++n) store().addTrusted(urn, at("10.0.1." + std::to_string(n), 6346));
  std::string newest;
  for (int n = 12; n >= 3; --n)
    newest += (n == 12 ? "" : ", ") + ("10.0.1." + std::to_string(n)) + ":6346";
  EXPECT_EQ(fetch(byUrn(song)), wholeFileHead(5000, urnLine + "X-Alt: " + newest + "\r\n") + song);

  // Without trusted sources the urn alone.
  store().removeFailed(urn, at("127.0.0.1", 7000));
  for (const Endpoint& source : store().trusted(urn, http::kAltLocsPerUrn, 0)) {
    store().removeFailed(urn, source);
  }
  EXPECT_EQ(fetch(get("song.mp3")), wholeFileHead(5000, urnLine) + song);
}

TEST_F(MeshTest, TheSourcesARequestNamesGoIntoTheStoreForTheFileItAsksFor) {
  const std::string song = pattern(5000, 2);
  const std::string other = pattern(3000, 3);
  share.write("song.mp3", song);
  share.write("other.mp3", other);
  startHashed(2);
  const platform::Sha1Digest songUrn = platform::sha1Of(song);
  const platform::Sha1Digest otherUrn = platform::sha1Of(other);
  store().addTrusted(songUrn, at("10.0.0.2", 6346));
  store().addTrusted(songUrn, at("10.0.0.3", 6346));
  const std::string self = "127.0.0.1:" + std::to_string(s().listener().port());

  // By index: the good sources are heard (ours left out), the failed one goes.
  const std::string answer = fetch(
      get("song.mp3", "X-Alt: 10.0.0.5:6346, 10.0.0.6, " + self + "\r\nx-nalt: 10.0.0.2:6346\r\n"));
  EXPECT_EQ(texts(store().heard(songUrn, 10)),
            (std::vector<std::string>{"10.0.0.6:6346", "10.0.0.5:6346"}));
  EXPECT_EQ(texts(store().trusted(songUrn, 10, 0)), std::vector<std::string>{"10.0.0.3:6346"});
  EXPECT_NE(answer.find("\r\nX-Alt: 10.0.0.3:6346\r\n\r\n"), std::string::npos)
      << "the failed source is no longer named";

  // By urn: the sources belong to the file asked for.
  fetch(byUrn(other, "X-Alt: 10.0.0.7:6347\r\nX-Alt: 10.0.0.8:1\r\n"));
  EXPECT_EQ(texts(store().heard(otherUrn, 10)),
            (std::vector<std::string>{"10.0.0.8:1", "10.0.0.7:6347"}));
  EXPECT_EQ(store().sourceCount(songUrn), 3u);

  // A request that names no file of ours stores nothing.
  fetch("GET /get/99/song.mp3 HTTP/1.1\r\nX-Alt: 10.0.0.10\r\n\r\n");
  fetch(byUrn("elsewhere", "X-Alt: 10.0.0.10\r\n"));
  fetch("GET / HTTP/1.1\r\nX-Alt: 10.0.0.10\r\n\r\n");
  EXPECT_EQ(store().urnCount(), 2u);
  EXPECT_EQ(store().sourceCount(songUrn), 3u);
  EXPECT_EQ(store().sourceCount(otherUrn), 2u);
}

}  // namespace
}  // namespace qv
