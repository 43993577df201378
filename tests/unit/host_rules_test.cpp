// The rules every host named to the servent must pass, as a table: the
// host, where we are, and whether the host list takes it.
#include "net/host_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::net {
namespace {

// Every host and self string in the table goes through the strict entry parser, so each must be in
// plain dotted form with a port. A string that fails is reported and yields a default Endpoint, so
// the rest of the table still runs.
platform::Endpoint at(std::string_view entry) {
  const std::optional<platform::Endpoint> host = parseHostEntry(entry);
  EXPECT_TRUE(host.has_value()) << entry;
  return host.value_or(platform::Endpoint{});
}

TEST(HostRules, WhatIsTakenFromWhereWeAre) {
  constexpr const char* kPublic = "198.51.100.7:6346";  // a servent on a public address
  constexpr const char* kLoopback = "127.0.0.1:6346";   // one on loopback, as in the tests
  constexpr const char* kLan = "192.168.1.5:6346";      // one on a LAN
  constexpr const char* kUnknown = "0.0.0.0:0";         // one that knows nothing of itself
  const struct {
    const char* host;
    const char* self;
    bool taken;
  } cases[] = {
      {"203.0.113.9:6346", kPublic, true},
      {"203.0.113.9:1", kPublic, true},
      {"203.0.113.9:65535", kUnknown, true},
      {"203.0.113.9:0", kPublic, false},
      {"198.51.100.7:6346", kPublic, false},  // ourselves
      {"198.51.100.7:6347", kPublic, true},   // a neighbour behind the same address
      {"0.1.2.3:6346", kPublic, false},
      {"0.0.0.0:6346", kLoopback, false},
      {"224.0.0.1:6346", kPublic, false},
      {"239.255.255.250:1900", kLan, false},
      {"240.0.0.1:6346", kPublic, false},
      {"255.255.255.255:6346", kLan, false},
      {"223.255.255.254:6346", kPublic, true},
      {"169.254.169.254:80", kPublic, false},
      {"169.254.0.1:6346", kLan, false},
      {"169.253.0.1:6346", kPublic, true},
      {"100.64.0.1:6346", kPublic, false},
      {"100.127.255.255:6346", kLan, false},
      {"100.63.255.255:6346", kPublic, true},
      {"100.128.0.0:6346", kPublic, true},
      {"127.0.0.1:22", kPublic, false},
      {"127.0.0.1:22", kLan, false},
      {"127.0.0.1:22", kUnknown, false},
      {"127.0.0.1:7000", kLoopback, true},
      {"127.1.2.3:7000", kLoopback, true},
      {"127.0.0.1:6346", kLoopback, false},  // ourselves
      {"127.0.0.9:6346", kLoopback, false},  // our port on loopback reaches us too
      {"172.16.0.1:6346", kPublic, false},
      {"172.31.255.255:6346", kLoopback, false},
      {"172.15.0.1:6346", kPublic, true},
      {"172.32.0.1:6346", kPublic, true},
      {"10.1.2.3:6346", kPublic, false},
      {"192.168.0.1:6346", kPublic, false},
      {"192.168.0.1:6346", kUnknown, false},
      {"192.169.0.1:6346", kPublic, true},
      {"192.168.7.7:6346", kLan, true},   // our own LAN
      {"192.168.1.5:6346", kLan, false},  // ourselves
      {"10.0.0.7:6346", kLan, false},     // another site's network
      {"172.16.0.1:6346", kLan, false},
      {"10.9.9.9:6346", "10.0.0.2:6346", true},
      {"172.20.0.3:6346", "172.31.0.2:6346", true},
      {"203.0.113.9:6346", kLan, true},
  };
  for (const auto& c : cases) {
    const platform::Endpoint self = at(c.self);
    EXPECT_EQ(takesHost(at(c.host), SelfAddress{self.address, self.port}), c.taken)
        << c.host << " from " << c.self;
  }
}

TEST(HostRules, AnEntryIsReadOnlyInItsPlainDottedForm) {
  EXPECT_EQ(parseHostEntry("1.2.3.4:6346"),
            (platform::Endpoint{platform::addressFromOctets(1, 2, 3, 4), 6346}));
  EXPECT_EQ(parseHostEntry("001.002.003.004:06346"), parseHostEntry("1.2.3.4:6346"));
  // The all-ones address parses to the same value as kAddressNone, and port 0 is accepted here;
  // takesHost refuses it later.
  EXPECT_EQ(parseHostEntry("255.255.255.255:0"), (platform::Endpoint{platform::kAddressNone, 0}));
  for (const char* bad : {"",
                          "1.2.3.4",
                          "1.2.3.4:",
                          ":6346",
                          "1.2.3:6346",
                          "1.2.3.4.5:6346",
                          "256.1.1.1:6346",
                          "0x7f.0.0.1:6346",
                          "0177.0.0.1:6346",
                          "127.1:6346",
                          "2130706433:6346",
                          "1.2.3.4:65536",
                          "1.2.3.4:123456",
                          "1.2.3.4:63 46",
                          " 1.2.3.4:6346",
                          "1.2.3.4 :6346",
                          "1.2.3.4:6346 ",
                          "1..3.4:6346",
                          "-1.2.3.4:6346",
                          "1.2.3.4:+80",
                          "host.example:6346",
                          "1.2.3.4:6346:1"}) {
    // Blanks anywhere, signs, names, missing or extra parts and ports above 65535 all give
    // nullopt.
    EXPECT_EQ(parseHostEntry(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qv::net
