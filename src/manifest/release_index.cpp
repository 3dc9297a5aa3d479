#include "manifest/release_index.h"

#include "core/encoding.h"

namespace orv {

std::string UniqueChunk::hash_hex() const {
  return to_hex(digest);
}

ReleaseIndexPtr build_chunk_index(Manifest manifest, UniqueChunkTable table, std::string key_hex,
                                  double webseed_max_mbps) {
  auto index = std::make_shared<ReleaseIndex>();
  index->unique_chunks.reserve(table.size());
  // The table is ordered by digest, so the numbers depend only on the set of digests.
  // Its entries are dropped as they are copied, so that it and the index are not both
  // held whole.
  std::uint64_t k = 0;
  while (!table.empty()) {
    auto node = table.extract(table.begin());
    index->unique_chunks.push_back(UniqueChunk{k, node.key(), node.mapped().raw_size, node.mapped().zstd_size});
    ++k;
  }
  index->manifest = std::move(manifest);
  index->key_hex = std::move(key_hex);
  index->webseed_max_mbps = webseed_max_mbps;
  return index;
}

}  // namespace orv
