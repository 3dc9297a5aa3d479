// The verified release and its table of unique chunks.
//
// Chunks are numbered in ascending order of digest, so every launcher that syncs the
// same release numbers its chunks alike (peers exchange bitfields and requests by
// number). Built once per sync, never changed afterwards, shared by reference
// counting: any number of threads may read it without a lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest/records.h"

namespace orv {

// One unique chunk: 56 bytes, so that a release of half a million chunks costs tens of
// megabytes rather than hundreds.
struct UniqueChunk {
  std::uint64_t index = 0;
  Digest32 digest{};
  std::uint64_t raw_size = 0;
  std::uint64_t zstd_size = 0;  // of the first reference in manifest order

  // 64 lowercase hex digits of `digest`.
  [[nodiscard]] std::string hash_hex() const;
};

// Result of validate_manifest: digest -> (raw size, compressed size), ascending by digest.
struct ChunkSizes {
  std::uint64_t raw_size = 0;
  std::uint64_t zstd_size = 0;
};
using UniqueChunkTable = std::map<Digest32, ChunkSizes>;

struct ReleaseIndex {
  Manifest manifest;
  std::string key_hex;
  std::vector<UniqueChunk> unique_chunks;  // ascending by digest: chunk k is unique_chunks[k]
  double webseed_max_mbps = 50.0;

  // The chunk's number, or none when the digest is not in the release (a binary search
  // of the chunks, which are held in the order of their digests).
  [[nodiscard]] std::optional<std::uint64_t> index_of(const Digest32& digest) const {
    auto it = std::lower_bound(unique_chunks.begin(), unique_chunks.end(), digest,
                               [](const UniqueChunk& c, const Digest32& d) { return c.digest < d; });
    if (it == unique_chunks.end() || it->digest != digest) return std::nullopt;
    return it->index;
  }
  [[nodiscard]] std::size_t chunk_count() const { return unique_chunks.size(); }
};

using ReleaseIndexPtr = std::shared_ptr<const ReleaseIndex>;

// Numbers the chunks of a validated manifest (see above).
[[nodiscard]] ReleaseIndexPtr build_chunk_index(Manifest manifest, UniqueChunkTable table,
                                                std::string key_hex, double webseed_max_mbps);

}  // namespace orv
