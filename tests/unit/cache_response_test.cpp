/*
 * Checks how a cache's reply body becomes a list of "a.b.c.d:port" host strings, and the query
 * sent to ask for one. Each case feeds a whole body to parseCacheHosts and compares the exact list
 * and its order: plain hostfile lines, "H|" or "h|" lines of the get=1 form, and every other line
 * (errors, comments, markup, malformed or unreachable hosts, over-long or binary lines) skipped. A
 * second check covers the cap on how many hosts are kept, by default and by argument.
 */
#include "bootstrap/cache_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/product.h"

namespace qv::bootstrap {
namespace {

using Hosts = std::vector<std::string>;

TEST(CacheResponse, ReadsBothAnswerFormatsAndSkipsEverythingElse) {
  struct Case {
    const char* name;
    std::string body;
    Hosts hosts;
  };
  // Private, link-local, multicast, broadcast and 0.x ranges are dropped here, while 172.15,
  // 172.32 and loopback, which sit just outside or apart from them, are kept; a line of 300
  // leading blanks is dropped whole even though trimming would leave a valid host.
  const Case cases[] = {
      {"hostfile lines", "1.2.3.4:6346\n5.6.7.8:6347\n", {"1.2.3.4:6346", "5.6.7.8:6347"}},
      {"CR LF, blanks, no last line break",
       " 1.2.3.4:6346 \r\n\t5.6.7.8:1\t\r\n9.9.9.9:2",
       {"1.2.3.4:6346", "5.6.7.8:1", "9.9.9.9:2"}},
      {"get=1 lines",
       "I|pong|SomeCache 1.0|gnutella\nH|1.2.3.4:6346|120\nh|5.6.7.8:6348|3|x|y\n"
       "U|http://other.example/gwc.php|400\nH|9.9.9.9:7\n",
       {"1.2.3.4:6346", "5.6.7.8:6348", "9.9.9.9:7"}},
      {"errors, comments, HTML",
       "ERROR: Client not supported\n# 1.2.3.4:6346\n<html>1.2.3.4:80</html>\nOK\n",
       {}},
      {"malformed hosts",
       "1.2.3.4\n1.2.3.4:\n1.2.3.4:0\n1.2.3.4:65536\n1.2.3:6346\n1.2.3.4.5:6346\n"
       "256.1.1.1:6346\n1.2.3.4:63 46\n1.2.3.4 :6346\nhost.example:6346\n0x7f.0.0.1:6346\n"
       "1.2.3.4:6346x\n1..3.4:6346\nH|\nH|1.2.3.4\n|1.2.3.4:6346\nHH|1.2.3.4:6346\n",
       {}},
      {"unreachable addresses",
       "0.1.2.3:1\n10.0.0.1:1\n172.16.0.1:1\n172.31.255.255:1\n192.168.1.1:1\n169.254.0.1:1\n"
       "224.0.0.1:1\n255.255.255.255:1\n172.15.0.1:1\n172.32.0.1:1\n127.0.0.1:1\n",
       {"172.15.0.1:1", "172.32.0.1:1", "127.0.0.1:1"}},
      {"repeats and leading zeros",
       "1.2.3.4:6346\nH|1.2.3.4:6346|5\n001.002.003.004:06346\n1.2.3.4:6347\n",
       {"1.2.3.4:6346", "1.2.3.4:6347"}},
      {"a line over the limit", std::string(300, ' ') + "1.2.3.4:1\n2.2.2.2:2\n", {"2.2.2.2:2"}},
      {"zero bytes and binary",
       std::string("1.2.3.4:1\0\n\xff\xfe\n2.2.2.2:2\n", 24),
       {"2.2.2.2:2"}},
  };
  // Order matters: the lists are compared element by element, so a repeat written in either form
  // (or zero-padded) must not add a second entry.
  for (const Case& c : cases) EXPECT_EQ(parseCacheHosts(c.body), c.hosts) << c.name;
}

TEST(CacheResponse, TakesAtMostTheLimit) {
  std::string body;
  // 250 distinct hosts, more than the default cap holds.
  for (int i = 1; i <= 250; ++i) body += "1.1.1." + std::to_string(i) + ":6346\n";
  const Hosts hosts = parseCacheHosts(body);
  ASSERT_EQ(hosts.size(), kCacheHostLimit);
  // The kept hosts are the first ones in body order, so the last kept is the 100th line.
  EXPECT_EQ(hosts.back(), "1.1.1.100:6346");
  // An explicit limit replaces the default, here stopping after three lines.
  EXPECT_EQ(parseCacheHosts(body, 3), (Hosts{"1.1.1.1:6346", "1.1.1.2:6346", "1.1.1.3:6346"}));
}

TEST(CacheResponse, QueryAsksForGnutellaHostsAndNamesTheClient) {
  EXPECT_EQ(hostRequestQuery(), std::string("get=1&hostfile=1&net=gnutella&client=") +
                                    node::kVendorCode + "&version=" + node::kProductVersion);
  // The client field is the four-character vendor code.
  EXPECT_EQ(std::string(node::kVendorCode).size(), 4u);
  // The product name must carry "v" followed by the same version string the query reports.
  EXPECT_NE(std::string(node::kProductName).find(std::string("v") + node::kProductVersion),
            std::string::npos)
      << "the version a cache sees is the product's";
}

}  // namespace
}  // namespace qv::bootstrap
