/*
 * Tests chunk_fetch_order: for a label and a count it returns an order of chunk indices, fixed for
 * the known label, empty for zero chunks, just 0 for one, and always a permutation of 0..n-1 that
 * depends only on label and count.
 */
#include "downloader/fetch_order.h"

#include <algorithm>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChunkFetchOrder, SoloWebseedLabelGivesTheKnownOrder) {
  EXPECT_THAT(chunk_fetch_order(kSoloWebseedLabel, 8), ElementsAre(6, 5, 3, 0, 4, 7, 1, 2));
}

TEST(ChunkFetchOrder, TinyReleases) {
  EXPECT_THAT(chunk_fetch_order("solo-webseed", 0), IsEmpty());
  EXPECT_THAT(chunk_fetch_order("solo-webseed", 1), ElementsAre(0));
}

TEST(ChunkFetchOrder, IsAPermutationThatDependsOnlyOnLabelAndCount) {
  const auto a = chunk_fetch_order("peer-a", 500);
  EXPECT_EQ(a, chunk_fetch_order("peer-a", 500));
  // These two labels give different orders at 500 chunks.
  EXPECT_NE(a, chunk_fetch_order("peer-b", 500));

  auto sorted = a;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::size_t> expected(500);
  std::iota(expected.begin(), expected.end(), std::size_t{0});
  // Sorted, the order must be exactly 0..499: no index repeated or missing.
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace orv
