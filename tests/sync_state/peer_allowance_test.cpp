/*
 * Checks that peer_request_allowance picks how many requests a peer may have in flight from its
 * measured rate against the webseed's, and that the three allowance constants are ordered slow <
 * default < fast.
 */
#include "sync_state/webseed_pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orv {
namespace {

TEST(PeerAllowanceTest, SlowPeersGetOneRequestFastOnesSeveral) {
  struct Case {
    const char* name;
    std::optional<double> peer;
    std::optional<double> webseed;
    std::uint64_t want;
  };
  // From these rows: an unmeasured peer gets the default whatever the webseed does. An equal rate
  // counts as fast. A peer with no webseed rate to compare against gets the fast allowance even at
  // 1e3.
  const std::vector<Case> cases{
      {"nothing measured yet", std::nullopt, std::nullopt, kPeerRequests},
      {"peer not measured yet", std::nullopt, 1e6, kPeerRequests},
      {"slower than the webseed", 0.5e6, 1e6, kPeerRequestsSlow},
      {"as fast as the webseed", 1e6, 1e6, kPeerRequestsFast},
      {"faster than the webseed", 4e6, 1e6, kPeerRequestsFast},
      {"no webseed to compare with", 1e3, std::nullopt, kPeerRequestsFast},
  };
  // The case name is streamed into the failure message so that a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(peer_request_allowance(c.peer, c.webseed), c.want) << c.name;
  EXPECT_LT(kPeerRequestsSlow, kPeerRequests);
  EXPECT_LT(kPeerRequests, kPeerRequestsFast);
}

}  // namespace
}  // namespace orv
