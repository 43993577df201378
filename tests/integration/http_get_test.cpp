// The servent's HTTP GET client against a stub web server on 127.0.0.1.
#include "http/http_get.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/servent_harness.h"
#include "support/stub_web_server.h"
#include "support/wait_for.h"

namespace qv::http {
namespace {

using test::StubWebServer;
using test::waitFor;

// Fixture sharing one event loop between the client and the stub server. `loop_` is declared
// first, so it is built before and destroyed after the members that use it. The client reads the
// clock through `now_`, so timeouts follow the test's fake time and not the wall clock.
class HttpGetTest : public testing::Test {
 protected:
  // Starts a fetch of `url` and turns the loop until it ends.
  std::optional<HttpGetResult> fetch(const std::string& url) {
    std::optional<HttpGetResult> result;
    const std::optional<HttpUrl> parsed = parseHttpUrl(url);
    // A URL that does not parse returns an empty result without starting a fetch. Callers then
    // fail on their has_value assertion.
    if (!parsed) return result;
    EXPECT_TRUE(get_.start(*parsed, [&result](HttpGetResult r) { result = std::move(r); }));
    // The callback writes into the local `result` by reference, so the loop must run until it
    // fires before `result` goes out of scope. If waitFor gives up, the empty optional is
    // returned.
    waitFor(loop_, [&] { return result.has_value(); });
    return result;
  }

  platform::EventLoop loop_;
  std::uint32_t now_ = 5000;
  // The User-Agent text given here is what the request check in the first test expects.
  HttpGet get_{loop_, [this] { return now_; }, "Test Agent/1"};
  StubWebServer server_{loop_};
};

TEST_F(HttpGetTest, SendsOneGetAndReturnsTheBody) {
  server_.answerWith(StubWebServer::ok("H|1.2.3.4:6346|5\n"));
  const std::optional<HttpGetResult> r = fetch(server_.url("/g.php?get=1"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, HttpGetOutcome::Ok);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "H|1.2.3.4:6346|5\n");
  EXPECT_FALSE(r->cut);
  ASSERT_EQ(server_.requestCount(), 1);
  // The expected head is an HTTP/1.0 GET with Host (address and port), User-Agent and Connection:
  // close, in that order.
  EXPECT_EQ(server_.requests()[0],
            "GET /g.php?get=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                "\r\nUser-Agent: Test Agent/1\r\nConnection: close\r\n");
  EXPECT_FALSE(get_.busy());
  // The client's socket is closed: only the stub's listener is left.
  EXPECT_TRUE(waitFor(loop_, [&] { return loop_.openSocketCount() == 1; }));

  // A name is looked up first.
  server_.answerWith(StubWebServer::ok("by name"));
  // Passing a host name rather than an address sends the fetch through a name lookup before the
  // connect.
  const std::optional<HttpGetResult> named =
      fetch("http://localhost:" + std::to_string(server_.port()) + "/");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->outcome, HttpGetOutcome::Ok);
  EXPECT_EQ(named->body, "by name");
}

TEST_F(HttpGetTest, AnswersEndAsTheirHeadAndLengthSay) {
  struct Case {
    const char* name;
    std::string answer;
    HttpGetOutcome outcome;
    int status;
    std::string body;
    bool cut;
  };
  // The answer exceeds the body limit by 5000 bytes. The client keeps only the first
  // kHttpGetBodyLimit bytes and sets `cut`.
  const std::string big(kHttpGetBodyLimit + 5000, 'b');
  // A mixed-case Content-Length of 3 trims "abcdef" to "abc". A 302 is reported as an error, not
  // followed. A 9000-byte head with no end is a BadResponse, though status 200 was already read.
  const Case cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\nnothing", HttpGetOutcome::HttpError, 404, "",
       false},
      {"redirect", "HTTP/1.0 302 Found\r\nLocation: http://x/\r\n\r\n", HttpGetOutcome::HttpError,
       302, "", false},
      {"content length", "HTTP/1.0 200 OK\r\ncontent-LENGTH: 3\r\n\r\nabcdef", HttpGetOutcome::Ok,
       200, "abc", false},
      {"empty body", "HTTP/1.0 200 OK\r\n\r\n", HttpGetOutcome::Ok, 200, "", false},
      {"too large", StubWebServer::ok(big), HttpGetOutcome::Ok, 200,
       big.substr(0, kHttpGetBodyLimit), true},
      {"no head", "1.2.3.4:6346\n", HttpGetOutcome::BadResponse, 0, "", false},
      {"endless head", "HTTP/1.0 200 OK\r\nX: " + std::string(9000, 'x'),
       HttpGetOutcome::BadResponse, 200, "", false},
  };
  // One client serves every case, so each fetch must leave it idle for the next start.
  for (const Case& c : cases) {
    server_.answerWith(c.answer);
    const std::optional<HttpGetResult> r = fetch(server_.url());
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->outcome, c.outcome) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->cut, c.cut) << c.name;
  }
}

TEST_F(HttpGetTest, RefusedConnectionFails) {
  const test::HeldPort refused;
  const std::optional<HttpGetResult> r = fetch("http://" + refused.entry() + "/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, HttpGetOutcome::ConnectFailed);
}

TEST_F(HttpGetTest, ASilentServerTimesOutByTheClock) {
  server_.answerWith("");  // reads the request, never answers
  std::optional<HttpGetResult> result;
  ASSERT_TRUE(get_.start(*parseHttpUrl(server_.url()),
                         [&result](HttpGetResult r) { result = std::move(r); }));
  // A second start while a fetch is running is refused.
  EXPECT_FALSE(get_.start(*parseHttpUrl(server_.url()), [](HttpGetResult) {}))
      << "one fetch at a time";
  // Waiting for the request makes the timeout fall while the client waits for an answer.
  ASSERT_TRUE(waitFor(loop_, [&] { return server_.requestCount() == 1; }));
  // Starting at 5000, one millisecond short of the limit plus a tick and 20 ms of loop must not
  // end the fetch. The next millisecond makes the tick report Timeout.
  now_ += kHttpGetTimeoutMs - 1;
  get_.tick();
  test::runFor(loop_, 20);
  EXPECT_FALSE(result.has_value());
  now_ += 1;
  get_.tick();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, HttpGetOutcome::Timeout);
  EXPECT_FALSE(get_.busy());
}

TEST_F(HttpGetTest, CancelEndsAFetchWithoutItsCallback) {
  server_.answerWith(StubWebServer::ok("late"));
  bool called = false;
  ASSERT_TRUE(
      get_.start(*parseHttpUrl(server_.url()), [&called](HttpGetResult) { called = true; }));
  // Cancelling straight after start frees the client. The callback must stay uncalled even after
  // the loop runs and a later fetch completes.
  get_.cancel();
  EXPECT_FALSE(get_.busy());
  test::runFor(loop_, 50);
  EXPECT_FALSE(called);
  // The next fetch is not confused by the cancelled one's lookup.
  const std::optional<HttpGetResult> r = fetch(server_.url());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "late");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv::http
