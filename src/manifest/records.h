// The release records as the distribution server publishes them.
//
// Plain values, read from JSON by the readers in manifest/manifest_json.h and never
// written by the launcher. Safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/digest_text.h"

namespace orv {

inline std::string default_channel() { return "stable"; }
inline std::string default_exe_rel_path() { return "UEHalvorn.exe"; }

// One chunk reference of a file, in file order.
struct ManifestChunk {
  DigestText hash;         // 64 hex digits, either case: SHA-256 of the uncompressed bytes
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // uncompressed size
  std::uint64_t zstd_size = 0;  // "zstdSize", as published
  bool operator==(const ManifestChunk&) const = default;
};

// One file of a release.
struct ManifestFile {
  std::string path;  // relative, '/' or '\' separators; checked by sanitize_manifest_path
  std::uint64_t size = 0;
  DigestText sha256;  // 64 hex digits, either case
  std::vector<ManifestChunk> chunks;
  bool operator==(const ManifestFile&) const = default;
};

// The release as signed by the server.
struct Manifest {
  std::string version;
  std::string channel = default_channel();
  std::string exe_rel_path = default_exe_rel_path();  // "exeRelPath"
  std::uint64_t published_at = 0;                     // "publishedAt"
  std::uint64_t total_bytes = 0;                      // "totalBytes"
  std::uint64_t total_zstd_bytes = 0;                 // "totalZstdBytes"
  std::vector<std::string> patch_notes;               // "patchNotes"
  std::vector<ManifestFile> files;
  bool operator==(const Manifest&) const = default;
};

// The manifest endpoint's reply.
struct ManifestEnvelope {
  std::optional<Manifest> manifest;  // unsigned copy; null and absence both mean none
  std::string signed_token;          // "signedToken"
  std::string public_key_hex;        // "publicKeyHex"
  double webseed_max_mbps = 50.0;    // "webseedMaxMbps"
};

}  // namespace orv
