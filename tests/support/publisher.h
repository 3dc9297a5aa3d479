// The release publisher: turns a directory into a signed release the way the
// distribution server publishes one.
//
// Every regular file under the source directory (relative paths with '/', in byte
// order of the path) is streamed through the launcher's FastCDC chunker, each chunk is
// named by the SHA-256 of its bytes, each unique chunk is compressed once as one zstd
// frame at level 3, and the manifest is written as compact JSON and signed with
// Ed25519. Memory and descriptors stay bounded whatever the release holds (hundreds of
// thousands of files, files of tens of GiB): files are read piece by piece, one open at
// a time per thread, and the frames go to files (the chunk folder, or else one scratch
// file of the release that is gone once the release is dropped), never to memory. A
// PublishedRelease is immutable once built and may be read from several threads at
// once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/error.h"
#include "support/signing.h"

namespace orv::test {

inline constexpr unsigned kMaxPublishThreads = 16;

struct PublishOptions {
  std::string version = "1.0.0";
  std::string channel = "stable";
  std::string exe_rel_path = "UEHalvorn.exe";
  std::optional<std::uint64_t> published_at;  // none: the current Unix time in seconds
  std::vector<std::string> patch_notes;
  double webseed_max_mbps = 50.0;
  bool include_unsigned_copy = true;  // the envelope's "manifest" copy
  // Where compressed chunks are kept as <hash>.zst files; empty keeps them in a scratch
  // file in the system's temporary folder, removed with the release.
  std::filesystem::path chunk_dir;
  unsigned threads = 0;  // 0: one per hardware thread (at most kMaxPublishThreads)
};

// One unique chunk of a release.
struct PublishedChunk {
  std::uint64_t raw_size = 0;
  std::uint64_t zstd_size = 0;
  std::uint64_t spill_offset = 0;  // where the frame starts in the release's scratch file
};

// The scratch file that holds a release's frames when there is no chunk folder.
class ChunkSpill;

struct PublishedRelease {
  std::string version;
  std::string payload;                           // the exact signed bytes: the manifest as compact JSON
  std::string envelope;                          // the manifest endpoint's reply body
  std::map<std::string, PublishedChunk> chunks;  // by 64 lowercase hex digits
  std::filesystem::path chunk_dir;               // empty: the frames are in `spill`
  std::shared_ptr<const ChunkSpill> spill;
  std::uint64_t total_bytes = 0;                 // sum of file sizes
  std::uint64_t total_zstd_bytes = 0;            // sum of unique chunks' compressed sizes
  std::size_t file_count = 0;
  double webseed_max_mbps = 50.0;
  bool unsigned_copy = true;  // whether `envelope` carries the "manifest" copy

  // The signed record (camelCase keys), read back from `payload`: a large release's
  // record is held as text only.
  [[nodiscard]] nlohmann::ordered_json manifest() const;
  // The compressed frame of a chunk of this release; none for an unknown hash.
  // Errors: the frame cannot be read.
  [[nodiscard]] Result<std::optional<std::string>> chunk_body(const std::string& hash_hex) const;
};

// Publishes `source_dir`. Errors: unreadable directory or files, a path that is not
// valid UTF-8, compression or chunk-file and scratch-file write failures.
[[nodiscard]] Result<PublishedRelease> publish_release(const std::filesystem::path& source_dir,
                                                       const PublishOptions& options, const SigningKey& key);

// How to build a manifest envelope from a payload (for tests that publish hostile or
// hand-edited manifests).
struct ManifestEnvelopeOptions {
  // The unsigned copy: none leaves the key out; otherwise spliced in verbatim
  // (the payload itself for a faithful copy, "null", or any divergent JSON).
  std::optional<std::string> copy_json;
  SignOver sign_over = SignOver::PayloadBytes;
  bool corrupt_signature = false;
  double webseed_max_mbps = 50.0;
};

// The envelope {"manifest", "signedToken", "publicKeyHex", "webseedMaxMbps"} of `payload`
// signed with `key`.
[[nodiscard]] std::string manifest_envelope(std::string_view payload, const SigningKey& key,
                                            const ManifestEnvelopeOptions& options);

// Compact JSON of a manifest record: the exact text the publisher signs.
[[nodiscard]] std::string manifest_payload(const nlohmann::ordered_json& manifest);

}  // namespace orv::test
