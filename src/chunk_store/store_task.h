// Storing a received chunk from an asynchronous task.
//
// Kept apart from chunk_store.h so that the store itself stays free of the runtime.
#pragma once

#include <asio/awaitable.hpp>

#include "chunk_store/chunk_store.h"
#include "net/runtime.h"

namespace orv {

// Runs ChunkStore::store_chunk(index, compressed) on the runtime's blocking pool and
// hands back its outcome (true: newly present; false: present already; or the
// ChunkStoreError). The outer error is the failure of the blocking task itself ("task
// panicked: {}"), which callers report in their own words. The store and the bytes
// are kept alive by the task.
[[nodiscard]] inline asio::awaitable<Result<StoreResult<bool>>> store_chunk_task(ChunkStorePtr store,
                                                                                  std::uint64_t index,
                                                                                  Bytes compressed) {
  auto store_it = [store = std::move(store), index, compressed = std::move(compressed)] {
    return store->store_chunk(index, compressed);
  };
  co_return co_await net::run_blocking(std::move(store_it));
}

}  // namespace orv
