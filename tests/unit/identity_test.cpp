// What this servent advertises and whether it is reachable: the address
// rules that say a peer connected from outside our own networks, and the
// mapped address taking the local one's place.
#include "node/identity.h"

#include <gtest/gtest.h>

#include "platform/inet.h"

namespace qv::node {
namespace {

using platform::addressFromOctets;

TEST(Identity, APeerIsOutsideOnlyWhenNotOnOurOwnNetworks) {
  const std::uint32_t home = addressFromOctets(192, 168, 1, 20);
  const std::uint32_t office = addressFromOctets(10, 1, 2, 3);
  const std::uint32_t loopback = addressFromOctets(127, 0, 0, 1);
  const std::uint32_t publicAddress = addressFromOctets(198, 51, 100, 7);
  const struct {
    const char* what;
    std::uint32_t peer, local;
    bool outside;
  } cases[] = {
      {"a public peer, we at home", publicAddress, home, true},
      {"a neighbour on our LAN", addressFromOctets(192, 168, 7, 9), home, false},
      {"another private block", addressFromOctets(10, 0, 0, 9), home, true},
      {"172.16/12 from 10/8", addressFromOctets(172, 31, 0, 1), office, true},
      {"172.32 is public", addressFromOctets(172, 32, 0, 1), addressFromOctets(172, 16, 0, 1),
       true},
      {"a neighbour in 172.16/12", addressFromOctets(172, 20, 0, 1),
       addressFromOctets(172, 16, 0, 1), false},
      {"ourselves", home, home, false},
      {"loopback, we not", loopback, home, false},
      {"loopback, we too (tests)", addressFromOctets(127, 0, 0, 9), loopback, true},
      {"link-local", addressFromOctets(169, 254, 1, 1), home, false},
      {"no address", 0, home, false},
      {"a public peer, we on a public address", publicAddress, addressFromOctets(203, 0, 113, 1),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(isOutside(c.peer, c.local), c.outside) << c.what;
}

TEST(Identity, AMappedAddressIsAdvertisedUnlessTheAddressIsForcedAndMakesUsReachable) {
  Settings settings;
  settings.port = 6346;
  Identity identity(settings);
  identity.renew();
  const std::uint32_t local = identity.localAddress();
  EXPECT_TRUE(identity.firewalled());
  EXPECT_EQ(identity.advertisedPort(), 6346);

  const std::uint32_t outside = addressFromOctets(198, 51, 100, 7);
  identity.setMapped(outside, 40000);
  EXPECT_FALSE(identity.firewalled());
  EXPECT_EQ(identity.advertisedAddress(), outside);
  EXPECT_EQ(identity.advertisedPort(), 40000);

  settings.forceip = true;
  settings.forceip_addr = addressFromOctets(203, 0, 113, 1);
  EXPECT_EQ(identity.advertisedAddress(), settings.forceip_addr);
  EXPECT_EQ(identity.advertisedPort(), 6346);

  settings.forceip = false;
  identity.setMapped(0, 0);
  EXPECT_TRUE(identity.firewalled());
  EXPECT_EQ(identity.advertisedAddress(), local);
  identity.noteIncoming(outside);
  EXPECT_FALSE(identity.firewalled()) << "reached from outside";
  identity.renew();
  EXPECT_TRUE(identity.firewalled()) << "a new run knows nothing yet";
}

}  // namespace
}  // namespace qv::node
