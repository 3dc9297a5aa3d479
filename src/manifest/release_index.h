// The verified release and its table of unique chunks.
//
// Chunks are numbered in ascending order of digest, so every launcher that syncs the
// same release numbers its chunks alike (peers exchange bitfields and requests by
// number). Built once per sync, never changed afterwards, shared by reference
// counting: any number of threads may read it without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "manifest/records.h"

namespace orv {

using Digest32 = std::array<std::uint8_t, 32>;

struct Digest32Hash {
  std::size_t operator()(const Digest32& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // already uniformly distributed
    return h;
  }
};

struct UniqueChunk {
  std::string hash_hex;  // 64 lowercase hex digits, made from `digest`
  std::uint64_t index = 0;
  Digest32 digest{};
  std::uint64_t raw_size = 0;
  std::uint64_t zstd_size = 0;  // of the first reference in manifest order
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
  std::vector<UniqueChunk> unique_chunks;
  std::unordered_map<Digest32, std::uint64_t, Digest32Hash> by_digest;
  double webseed_max_mbps = 50.0;

  // The chunk's number, or none when the digest is not in the release.
  [[nodiscard]] std::optional<std::uint64_t> index_of(const Digest32& digest) const {
    auto it = by_digest.find(digest);
    if (it == by_digest.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::size_t chunk_count() const { return unique_chunks.size(); }
};

using ReleaseIndexPtr = std::shared_ptr<const ReleaseIndex>;

// Numbers the chunks of a validated manifest (see above).
[[nodiscard]] ReleaseIndexPtr build_chunk_index(Manifest manifest, const UniqueChunkTable& table,
                                                std::string key_hex, double webseed_max_mbps);

}  // namespace orv
