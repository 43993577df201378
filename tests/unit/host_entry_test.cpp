/*
 * Checks how a host-list entry is split and turned into an endpoint. splitHostEntry cuts the text
 * at its last colon into host and port text, and entryEndpoint reads those into a numeric address
 * and port.
 */
#include "net/host_entry.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using platform::addressFromOctets;
using platform::kAddressNone;

TEST(HostEntry, SplitsAtTheLastColonWithDefaultPort) {
  struct Case {
    const char* entry;
    const char* host;
    const char* port;
    std::uint32_t address;
    std::uint16_t endpointPort;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", "6346", addressFromOctets(10, 0, 0, 5), 6346},
      {"10.0.0.5:1234", "10.0.0.5", "1234", addressFromOctets(10, 0, 0, 5), 1234},
      {"10.0.0.7:abc", "10.0.0.7", "abc", addressFromOctets(10, 0, 0, 7), 0},
      {"10.0.0.7:", "10.0.0.7", "", addressFromOctets(10, 0, 0, 7), 0},
      {"a:b:7", "a:b", "7", kAddressNone, 7},  // names are never resolved here
      {"host.example:6346", "host.example", "6346", kAddressNone, 6346},
      {"1.2.3.4:70000", "1.2.3.4", "70000", addressFromOctets(1, 2, 3, 4), 4464},
      {"1.2.3.4:12x", "1.2.3.4", "12x", addressFromOctets(1, 2, 3, 4), 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const HostEntry e = splitHostEntry(c.entry);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    // A missing colon gives port 6346, and port text is read up to its first non-digit, so "12x"
    // gives 12 and "abc" or "" gives 0. Ports wrap past 16 bits: 70000 - 65536 = 4464. A host that
    // is not a dotted address gives kAddressNone.
    const platform::Endpoint ep = entryEndpoint(e);
    EXPECT_EQ(ep.address, c.address);
    EXPECT_EQ(ep.port, c.endpointPort);
  }
}

}  // namespace
}  // namespace qv::net
