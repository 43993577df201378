#include "net/lookup_table.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::net {
namespace {

using platform::kInvalidSocket;

PendingLookup lookup(platform::LookupHandle task, platform::Socket socket = 1,
                     std::string host = "localhost", std::string port = "6346") {
  return PendingLookup{task, socket, std::move(host), std::move(port)};
}

TEST(LookupTableTest, HoldsAThousandLookupsAndATakeFreesOne) {
  LookupTable table;
  table.clear();
  for (platform::LookupHandle t = 1; t <= kLookupCount; ++t) {
    ASSERT_TRUE(table.addLookup(lookup(t, static_cast<platform::Socket>(t))));
  }
  EXPECT_EQ(table.pending(), kLookupCount);
  EXPECT_FALSE(table.addLookup(lookup(5000)));
  EXPECT_FALSE(table.takeLookup(5000).has_value());

  std::optional<PendingLookup> taken = table.takeLookup(500);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->task, 500u);
  EXPECT_EQ(taken->socket, 500);
  EXPECT_EQ(table.pending(), kLookupCount - 1);
  EXPECT_FALSE(table.takeLookup(500).has_value());

  EXPECT_TRUE(table.addLookup(lookup(5000, 77, "example.net", "80")));
  EXPECT_FALSE(table.addLookup(lookup(5001)));
  taken = table.takeLookup(5000);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->socket, 77);
  EXPECT_EQ(taken->host, "example.net");
  EXPECT_EQ(taken->port, "80");
}

TEST(LookupTableTest, HandleZeroIsNeitherStoredNorTaken) {
  LookupTable table;
  table.clear();
  EXPECT_FALSE(table.addLookup(lookup(0)));
  EXPECT_EQ(table.pending(), 0);
  EXPECT_FALSE(table.takeLookup(0).has_value());
  ASSERT_TRUE(table.addLookup(lookup(3)));
  EXPECT_FALSE(table.takeLookup(0).has_value());
  EXPECT_EQ(table.pending(), 1);
}

TEST(LookupTableTest, TextsAreCutToTheirLimits) {
  struct Case {
    std::size_t hostLength, portLength;
    std::size_t keptHost, keptPort;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {249, 11, 249, 11},
      {250, 12, 249, 11},
      {4000, 300, 249, 11},
  };
  LookupTable table;
  table.clear();
  platform::LookupHandle task = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostLength);
    std::string host(c.hostLength, ' ');
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(table.addLookup(lookup(task, 1, host, std::string(c.portLength, '9'))));
    std::optional<PendingLookup> r = table.takeLookup(task++);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->host, host.substr(0, c.keptHost));
    EXPECT_EQ(r->port, std::string(c.keptPort, '9'));
  }
}

TEST(LookupTableTest, ReleaseLookupsClosesPendingSocketsOnly) {
  platform::EventLoop loop;
  platform::Socket a = loop.tcpSocket();
  platform::Socket b = loop.tcpSocket();
  platform::Socket taken = loop.tcpSocket();
  ASSERT_NE(a, kInvalidSocket);
  ASSERT_NE(b, kInvalidSocket);
  ASSERT_NE(taken, kInvalidSocket);

  LookupTable table;
  table.clear();
  ASSERT_TRUE(table.addLookup(lookup(1, a)));
  ASSERT_TRUE(table.addLookup(lookup(2, taken)));
  ASSERT_TRUE(table.addLookup(lookup(3, b)));
  ASSERT_TRUE(table.takeLookup(2).has_value());

  table.releaseLookups(loop);
  EXPECT_FALSE(loop.isOpen(a));
  EXPECT_FALSE(loop.isOpen(b));
  EXPECT_TRUE(loop.isOpen(taken));
  EXPECT_EQ(table.pending(), 0);
  EXPECT_FALSE(table.takeLookup(1).has_value());
  EXPECT_FALSE(table.takeLookup(3).has_value());
  loop.close(taken);
}

}  // namespace
}  // namespace qv::net
