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

// Little's law over the peer workers' requests: bytes under way over the bytes per
// second delivered, none while nothing is delivered, never beyond the ceiling.
TEST(WebseedPaceTest, PeerReplyTimeIsBytesUnderWayOverTheirPace) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::uint64_t under_way;
    double rate;
    std::optional<milliseconds> want;
  };
  const std::vector<Case> cases = {
      {"four chunks at 4 MiB/s", 4 * kMiB, 4.0 * kMiB, milliseconds(1000)},
      {"nothing under way", 0, 4.0 * kMiB, milliseconds(0)},
      {"nothing delivered lately", 4 * kMiB, 0.0, std::nullopt},
      {"a trickle is capped", 64 * kMiB, 1024.0, kPeerReplyCeiling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = peer_reply_time(c.under_way, c.rate);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(std::chrono::duration<double>(*got).count(), std::chrono::duration<double>(*c.want).count(), 1e-3);
    }
  }
}

// A request that waited its turn behind others at peers that keep pace is not taken
// for stuck: the bound grows with the peers' reply time, within a ceiling, and only
// while they keep pace.
TEST(WebseedPaceTest, StuckBoundStretchesOnlyBesidePeersThatKeepPace) {
  using std::chrono::steady_clock;
  const steady_clock::duration bound = kStuckChunkFloor;
  struct Case {
    const char* name;
    std::optional<steady_clock::duration> reply;
    bool keep_pace;
    steady_clock::duration want;
  };
  const std::vector<Case> cases = {
      {"quick replies keep the webseed's bound", milliseconds(200), true, bound},
      {"replies slowed by a busy seeder stretch it", milliseconds(800), true, milliseconds(1600)},
      {"no reply time known", std::nullopt, true, bound},
      {"peers that fall behind are not waited for longer", milliseconds(800), false, bound},
      {"however slow the replies, the ceiling holds", std::chrono::seconds(30), true,
       kStuckReplyFactor * steady_clock::duration(kPeerReplyCeiling)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stuck_bound_beside_peers(bound, c.reply, c.keep_pace), c.want);
  }
}

}  // namespace
}  // namespace orv::test
