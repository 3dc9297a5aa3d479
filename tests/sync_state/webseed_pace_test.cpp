#include "sync_state/webseed_pace.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orv::test {
namespace {

using std::chrono::milliseconds;
using Fetch = std::pair<std::uint64_t, milliseconds>;  // compressed bytes, time taken

struct PaceCase {
  const char* name;
  std::vector<Fetch> fetches;
  std::uint64_t chunk_bytes;            // the chunk whose bound is asked for
  std::optional<double> min_rate;       // bytes per second; none: unmeasured
  milliseconds max_bound;               // the bound must not exceed this
};

// `fetches` followed by `count` fetches of 200 bytes in 15 ms.
std::vector<Fetch> with_tiny(std::vector<Fetch> fetches, int count) {
  for (int k = 0; k < count; ++k) fetches.emplace_back(200, milliseconds(15));
  return fetches;
}

// The webseed's pace and the bound it sets for a chunk left with a peer: fetches of a
// few bytes (their time is the round trip) never make a large chunk's bound long, and
// a measured link sets it by the chunk's size.
TEST(WebseedPaceTest, BoundFollowsTheLinkNotTheRoundTrip) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::vector<PaceCase> cases = {
      {"nothing fetched yet", {}, kMiB, std::nullopt, kStuckChunkFloor},
      {"one tiny fetch only", {{120, milliseconds(14)}}, 2 * kMiB, std::nullopt, kStuckChunkFloor},
      {"tiny fetch, then a large one", {{120, milliseconds(14)}, {kMiB, milliseconds(40)}}, 2 * kMiB,
       3.0 * kMiB, kStuckChunkFloor},
      {"a large fetch, then eight tiny ones", with_tiny({{kMiB, milliseconds(50)}}, 8), 4 * kMiB, 4.0 * kMiB,
       milliseconds(2000)},
      {"a slow link", {{kMiB, milliseconds(4000)}, {kMiB, milliseconds(4000)}}, kMiB, 200.0 * 1024,
       milliseconds(8100)},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    WebseedPace pace;
    for (const auto& [bytes, took] : c.fetches) pace.record(bytes, took);
    const std::optional<double> rate = pace.bytes_per_second();
    ASSERT_EQ(rate.has_value(), c.min_rate.has_value());
    if (rate) {
      EXPECT_GE(*rate, *c.min_rate);
    }
    const auto bound = pace.stuck_bound(c.chunk_bytes);
    EXPECT_GE(bound, kStuckChunkFloor);
    EXPECT_LE(bound, c.max_bound);
  }
}

// A slow link is judged slow: its bound grows with the chunk, and peers that deliver
// less than one fetch's pace are not worth holding back for.
TEST(WebseedPaceTest, SlowLinkBoundGrowsWithTheChunk) {
  WebseedPace pace;
  pace.record(1 << 20, std::chrono::seconds(2));  // 512 KiB/s
  EXPECT_GE(pace.stuck_bound(4 << 20), std::chrono::seconds(15));
  EXPECT_TRUE(pace.peers_keep_pace(1 << 20));
  EXPECT_FALSE(pace.peers_keep_pace(100 * 1024));
}

}  // namespace
}  // namespace orv::test
