// Test releases for the chunk store: files with known content, their manifest, the
// release index, the compressed chunks, and small file helpers.
//
// Header-only so that the unit tests and the assembly helper program share it.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunk_store/chunk_codec.h"
#include "chunk_store/chunk_store.h"
#include "core/encoding.h"
#include "core/sha256.h"
#include "fastcdc/fastcdc.h"
#include "fastcdc/test_data.h"
#include "manifest/release_index.h"
#include "manifest/validation.h"

namespace orv::test {

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One release file. Without `chunk_sizes` the content is cut with FastCDC, as a
// publisher does.
struct FileSpec {
  std::string path;
  Bytes content;
  std::vector<std::size_t> chunk_sizes = {};
};

inline Bytes zstd_level3(std::span<const std::uint8_t> raw) {
  auto out = compress_chunk(raw);
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// A published release: manifest, index and every chunk's compressed bytes.
struct TestRelease {
  std::vector<FileSpec> files;
  ReleaseIndexPtr index;
  std::map<Digest32, Bytes> compressed;  // by chunk digest
  std::map<Digest32, Bytes> raw;

  const UniqueChunk& chunk_of(const Digest32& d) const { return index->unique_chunks[*index->index_of(d)]; }
  // The digest of the c-th chunk reference of file f.
  Digest32 ref_digest(std::size_t f, std::size_t c) const {
    return *index->manifest.files[f].chunks[c].hash.digest();
  }
};

// Builds a release from `files`; `upper_case_hashes` writes the digests of the manifest
// in upper case (as some publishers do).
inline TestRelease make_release(std::vector<FileSpec> files, bool upper_case_hashes = false) {
  TestRelease rel;
  Manifest manifest;
  manifest.version = "1.0.0";
  for (FileSpec& spec : files) {
    if (spec.chunk_sizes.empty() && !spec.content.empty()) spec.chunk_sizes = cut_sizes(spec.content);
    ManifestFile mf;
    mf.path = spec.path;
    mf.size = spec.content.size();
    mf.sha256 = to_hex(sha256(spec.content));
    std::uint64_t offset = 0;
    for (std::size_t len : spec.chunk_sizes) {
      const std::span<const std::uint8_t> bytes(spec.content.data() + offset, len);
      const Digest32 d = sha256(bytes);
      if (!rel.compressed.contains(d)) {
        rel.compressed[d] = zstd_level3(bytes);
        rel.raw[d] = Bytes(bytes.begin(), bytes.end());
      }
      const std::string hex = upper_case_hashes ? upper(to_hex(d)) : to_hex(d);
      mf.chunks.push_back(ManifestChunk{hex, offset, len, rel.compressed[d].size()});
      offset += len;
    }
    manifest.files.push_back(std::move(mf));
  }
  auto table = validate_manifest(manifest);
  if (!table) throw std::runtime_error(table.error().chain());
  rel.index = build_chunk_index(std::move(manifest), *table, std::string(64, '0'), 50.0);
  rel.files = std::move(files);
  return rel;
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Installs every file of the release under `dir`.
inline void install(const TestRelease& rel, const std::filesystem::path& dir) {
  for (const FileSpec& f : rel.files) write_bytes(dir / f.path, f.content);
}

// Writes every chunk of the release into the store's cache and marks it present.
inline void fill_cache(const TestRelease& rel, ChunkStore& store) {
  for (const UniqueChunk& c : rel.index->unique_chunks) {
    auto stored = store.store_chunk(c.index, rel.compressed.at(c.digest));
    if (!stored) throw std::runtime_error(stored.error().message());
  }
}

// The file number of a path (0 when it cannot be opened), which changes when the file is
// replaced and stays when it is rewritten in place.
inline std::uint64_t file_number(const std::filesystem::path& path) {
  platform::NativeFile file = platform::kNoFile;
  if (platform::open_file_read(path, file)) return 0;
  platform::FileStamp stamp;
  const std::error_code ec = platform::file_stamp(file, stamp);
  (void)platform::file_close(file);
  return ec ? 0 : stamp.file_id;
}

}  // namespace orv::test
