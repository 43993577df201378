#include "http/http_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/http_get.h"

namespace qv::http {
namespace {

TEST(ParseHttpUrl, AcceptsHostPortAndTarget) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  for (const Case& c : {
           Case{"http://gwc.example.net/cache.php", "gwc.example.net", 80, "/cache.php"},
           Case{"HTTP://Cache.Example:3558/", "Cache.Example", 3558, "/"},
           Case{"http://127.0.0.1:8080", "127.0.0.1", 8080, "/"},
           Case{"http://a_b-c.d?x=1", "a_b-c.d", 80, "/?x=1"},
           Case{"http://h:65535/p/q.php?a=1&b=2#top", "h", 65535, "/p/q.php?a=1&b=2"},
           Case{"http://h:00080/", "h", 80, "/"},
       }) {
    const std::optional<HttpUrl> url = parseHttpUrl(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(*url, (HttpUrl{c.host, c.port, c.target})) << c.text;
  }
}

TEST(ParseHttpUrl, RefusesWhatItCannotFetch) {
  for (const char* text : {
           "",
           "http://",
           "http:///path",
           "https://h/",
           "ftp://h/",
           "h/path",
           "//h/",
           "http://user@h/",
           "http://user:pw@h/",
           "http://[::1]/",
           "http://h:/",
           "http://h:0/",
           "http://h:65536/",
           "http://h:123456/",
           "http://h:8a/",
           "http://h:-1/",
           "http://h st/",
           "http://h/a b",
           "http://h/\x01",
           "http://h/\x7f",
           "http://h%41/",
           "http://h/\xc3\xa9",
       }) {
    EXPECT_EQ(parseHttpUrl(text), std::nullopt) << text;
  }
  const std::string longest = "http://h/" + std::string(kUrlLimit - 9, 'p');
  EXPECT_TRUE(parseHttpUrl(longest).has_value());
  EXPECT_EQ(parseHttpUrl(longest + "p"), std::nullopt);
}

TEST(WithQuery, AddsAfterAnyExistingQuery) {
  struct Case {
    const char* target;
    const char* out;
  };
  for (const Case& c : {Case{"/gwc.php", "/gwc.php?get=1"}, Case{"/", "/?get=1"},
                        Case{"/g.php?net=x", "/g.php?net=x&get=1"}, Case{"/g.php?", "/g.php?get=1"},
                        Case{"/g.php?a=1&", "/g.php?a=1&get=1"}}) {
    EXPECT_EQ(withQuery(c.target, "get=1"), c.out) << c.target;
  }
}

TEST(GetRequest, OneHttp10RequestWithHostAgentAndClose) {
  EXPECT_EQ(getRequest(HttpUrl{"cache.example", 80, "/g.php?get=1"}, "Agent 1"),
            "GET /g.php?get=1 HTTP/1.0\r\n"
            "Host: cache.example\r\n"
            "User-Agent: Agent 1\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(hostHeader(HttpUrl{"127.0.0.1", 3558, "/"}), "127.0.0.1:3558");
}

}  // namespace
}  // namespace qv::http
