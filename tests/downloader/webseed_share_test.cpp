#include "downloader/webseed_share.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/fetch_order.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Every chunk has exactly one owner among launchers that know each other, each
// launcher's ranks for a chunk are 0 .. n-1 once each, and the shares are about even.
TEST(WebseedShare, EveryChunkHasOneOwnerAndSharesAreEven) {
  std::vector<std::uint64_t> keys;
  for (const char* id : {"launcher-a", "launcher-b", "launcher-c", "launcher-d"}) keys.push_back(share_key(id));
  const std::size_t chunks = 4000;
  std::vector<std::size_t> owned(keys.size(), 0);
  for (std::size_t i = 0; i < chunks; ++i) {
    std::vector<std::uint32_t> ranks;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::vector<std::uint64_t> others = keys;
      others.erase(others.begin() + static_cast<std::ptrdiff_t>(k));
      ranks.push_back(share_rank(keys[k], others, i));
      if (ranks.back() == 0) ++owned[k];
    }
    std::sort(ranks.begin(), ranks.end());
    ASSERT_EQ(ranks, (std::vector<std::uint32_t>{0, 1, 2, 3})) << "chunk " << i;
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_GT(owned[k], chunks / 4 - chunks / 20) << k;
    EXPECT_LT(owned[k], chunks / 4 + chunks / 20) << k;
  }
  // Our own key among the others (a table that lists us) changes nothing.
  EXPECT_EQ(share_rank(keys[0], keys, 7), share_rank(keys[0], std::vector<std::uint64_t>(keys.begin() + 1, keys.end()), 7));
}

TEST(WebseedShare, OrderPutsOwnShareFirstAndKeepsTheFetchOrderWithinOthersRanks) {
  const std::size_t n = 300;
  const std::vector<std::size_t> fetch = chunk_fetch_order("launcher-a", n);
  const std::uint64_t self = share_key("launcher-a");
  std::vector<std::uint64_t> others;
  for (int k = 0; k < 6; ++k) others.push_back(share_key("peer-" + std::to_string(k)));

  const ShareOrder alone = share_order(fetch, self, {});
  EXPECT_EQ(alone.order, fetch);
  EXPECT_EQ(alone.rank, std::vector<std::uint8_t>(n, 0));

  const ShareOrder shared = share_order(fetch, self, others);
  std::vector<std::size_t> sorted = shared.order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  ASSERT_EQ(sorted, all);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = shared.order[k];
    EXPECT_EQ(shared.rank[i], std::min(share_rank(self, others, i), kShareRanksWaited)) << i;
    if (k == 0) continue;
    const std::size_t prev = shared.order[k - 1];
    ASSERT_LE(shared.rank[prev], shared.rank[i]) << k;
    if (shared.rank[prev] == shared.rank[i] && shared.rank[i] > 0) {
      const auto pos = [&fetch](std::size_t c) { return std::find(fetch.begin(), fetch.end(), c) - fetch.begin(); };
      EXPECT_LT(pos(prev), pos(i)) << "fetch order kept within a rank of others, at " << k;
    }
  }
  EXPECT_GT(std::count(shared.rank.begin(), shared.rank.end(), 0), 0);
  EXPECT_GT(std::count(shared.rank.begin(), shared.rank.end(), kShareRanksWaited), 0);
}

// A launcher that knows only some of the swarm yet (they announce over the first
// seconds) takes too many chunks for its own; the first it fetches must be those
// likeliest to stay its own once it knows everybody, or the real owners fetch them from
// the server a second time.
TEST(WebseedShare, OwnShareBeginsWithTheChunksLikeliestToStayOurs) {
  const std::size_t n = 1600;
  const std::vector<std::size_t> fetch = chunk_fetch_order("launcher-a", n);
  const std::uint64_t self = share_key("launcher-a");
  std::vector<std::uint64_t> everybody;
  for (int k = 0; k < 15; ++k) everybody.push_back(share_key("peer-" + std::to_string(k)));
  const std::vector<std::uint64_t> known_early(everybody.begin(), everybody.begin() + 3);

  const ShareOrder early = share_order(fetch, self, known_early);
  const std::size_t own_early = static_cast<std::size_t>(std::count(early.rank.begin(), early.rank.end(), 0));
  const std::size_t first = n / 16;  // about what is ours among everybody
  ASSERT_GT(own_early, 2 * first);
  const auto stays_ours = [&](std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t k = from; k < to; ++k) count += share_rank(self, everybody, early.order[k]) == 0 ? 1 : 0;
    return count;
  };
  const std::size_t first_kept = stays_ours(0, first);
  const std::size_t rest_kept = stays_ours(first, own_early);
  // A share walked in fetch order keeps about first / own_early of its chunks either way.
  EXPECT_GT(first_kept * 2, first) << "most of the first chunks stay ours";
  EXPECT_GT(first_kept * (own_early - first), 3 * rest_kept * first) << "far likelier than the rest of the share";
}

TEST(WebseedShare, ChunksOfOthersAreDueOnlyAfterABoundedWait) {
  const auto chunk = 100ms;
  const auto step = chunk + kPeerViewLag;  // one rank's wait
  struct Case {
    const char* name;
    std::uint32_t rank;
    std::optional<std::chrono::steady_clock::duration> since_share_done;
    bool want;
    std::chrono::steady_clock::duration view_lag = kPeerViewLag;
  };
  const auto busy_lag = 1500ms;  // the peers answer a refresh only after our requests
  const auto busy_step = chunk + busy_lag;
  const std::array cases{
      Case{"own chunk, share not done", 0, std::nullopt, true},
      Case{"own chunk", 0, 0ms, true},
      Case{"another's chunk while our share lasts", 1, std::nullopt, false},
      Case{"rank 1 just before its wait", 1, step - 1ms, false},
      Case{"rank 1 after its wait", 1, step, true},
      Case{"rank 2 after one wait", 2, step, false},
      Case{"rank 2 after two", 2, 2 * step, true},
      Case{"high ranks wait no longer than the cap", 40, kShareRanksWaited * step, true},
      Case{"high ranks before the cap", 40, kShareRanksWaited * step - 1ms, false},
      Case{"a lagging view: rank 1 not yet after the usual wait", 1, step, false, busy_lag},
      Case{"a lagging view: rank 1 after its longer wait", 1, busy_step, true, busy_lag},
      Case{"a lagging view: high ranks still capped", 40, kShareRanksWaited * busy_step, true, busy_lag},
      Case{"a view said to lag less than the refresh pass still waits for it", 1, step - 1ms, false, 0ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_due(c.rank, c.since_share_done, chunk, c.view_lag), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orv
