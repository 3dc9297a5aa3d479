/*
 * Checks that store_chunk_task runs a chunk store on a net::Runtime's blocking pool and hands back
 * the store's own result. The first store of a chunk reports true, the same chunk again reports
 * false, and bytes that are not the chunk fail as corrupt. The present count then shows that only
 * the one chunk was kept.
 */
#include "chunk_store/store_task.h"

#include <gtest/gtest.h>

#include "chunk_store/release_fixture.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

TEST(StoreChunkTask, RunsTheStoreOnTheBlockingPool) {
  test::TempDir dir;
  const auto rel = test::make_release({{"a.bin", test::pseudo_random_bytes(1, 4000), {1000, 3000}}});
  auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  const UniqueChunk& c = rel.index->unique_chunks[1];
  net::Runtime runtime(2);
  // The task's own outcome: a store result, or the failure of the blocking task.
  const auto store_via_task = [&](std::uint64_t index, Bytes bytes) -> StoreResult<bool> {
    auto joined = runtime.block_on(store_chunk_task(store, index, std::move(bytes)));
    EXPECT_TRUE(joined.has_value() && joined->has_value());
    // The EXPECT above separates a failed blocking task from a store failure, which the caller
    // checks.
    return **joined;
  };

  auto first = store_via_task(1, rel.compressed.at(c.digest));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto again = store_via_task(1, rel.compressed.at(c.digest));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  auto corrupt = store_via_task(0, Bytes{1, 2, 3});
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().is_corrupt());
  // One, not two: the repeat store and the corrupt one add nothing to the count.
  EXPECT_EQ(store->present_count(), 1u);
}

}  // namespace
}  // namespace orv
