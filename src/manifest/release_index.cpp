#include "manifest/release_index.h"

#include "core/encoding.h"

namespace orv {

ReleaseIndexPtr build_chunk_index(Manifest manifest, const UniqueChunkTable& table, std::string key_hex,
                                  double webseed_max_mbps) {
  auto index = std::make_shared<ReleaseIndex>();
  index->unique_chunks.reserve(table.size());
  index->by_digest.reserve(table.size());
  // The table is ordered by digest, so the numbers depend only on the set of digests.
  std::uint64_t k = 0;
  for (const auto& [digest, sizes] : table) {
    index->unique_chunks.push_back(UniqueChunk{to_hex(digest), k, digest, sizes.raw_size, sizes.zstd_size});
    index->by_digest.emplace(digest, k);
    ++k;
  }
  index->manifest = std::move(manifest);
  index->key_hex = std::move(key_hex);
  index->webseed_max_mbps = webseed_max_mbps;
  return index;
}

}  // namespace orv
