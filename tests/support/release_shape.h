// Large releases made without their data: a signed manifest envelope of a given shape
// (number of files, total size, paths like a game's), written as the static files a
// plain file server can serve at the distribution server's URLs.
//
// Two kinds:
//  - a sized release: file sizes drawn from a log-normal law that sums to the total,
//    cut into chunks of 0.5-4 MiB like the real chunker's, every chunk and file digest
//    made up. It has no chunk data: a sync of it gets its manifest and then fails at the
//    first chunk, which is what a measurement of the manifest step needs.
//  - a tiny-file release: every file a few bytes long, its content one of a handful,
//    with real digests and the chunk frames served beside the manifest, so a sync of it
//    completes.
// Deterministic for a given seed. Pure functions apart from `write_release_shape`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/error.h"
#include "support/signing.h"

namespace orv::test {

struct ReleaseShape {
  std::size_t files = 0;
  std::uint64_t total_bytes = 0;  // sized releases only
  bool tiny_files = false;        // the tiny-file kind (total_bytes is then ignored)
  bool unsigned_copy = true;      // the envelope's "manifest" copy
  std::uint64_t seed = 1;
};

struct ShapedRelease {
  std::string envelope;                     // the manifest endpoint's body
  std::map<std::string, std::string> frames;  // tiny files: chunk hash -> zstd frame
  std::size_t chunk_records = 0;            // chunk references in the manifest
  std::size_t payload_bytes = 0;            // the signed manifest's size
  std::uint64_t total_bytes = 0;
};

[[nodiscard]] Result<ShapedRelease> make_release_shape(const ReleaseShape& shape, const SigningKey& key);

// Writes `release` under `dir` as <dir>/api/v1/dist/manifest.json and
// <dir>/api/v1/dist/chunks/<hash>. Errors: write failures.
[[nodiscard]] Status write_release_shape(const ShapedRelease& release, const std::filesystem::path& dir);

}  // namespace orv::test
