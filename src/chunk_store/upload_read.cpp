// ChunkStore::read_chunk_for_upload: the compressed bytes a peer asked for.
#include <filesystem>
#include <optional>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_io.h"
#include "core/sha256.h"
#include "manifest/validation.h"

namespace orv {

namespace {

enum class Rebuild { Found, TryNext, GiveUp };

// Cuts one reference out of its installed file. GiveUp when the path is refused or the
// file cannot be opened or read; TryNext when the bytes no longer match.
Rebuild rebuild_from_reference(const ChunkStore& store, const platform::InstallRoot& root, const UniqueChunk& chunk,
                               const ManifestFile& file, const ManifestChunk& ref, Bytes& out) {
  auto rel = sanitize_manifest_path(file.path);
  if (!rel) return Rebuild::GiveUp;
  // Only a regular file reached without a link: opening a pipe or device placed there
  // could block the pool, and a link could lead anywhere.
  auto opened = open_read_in(root, *rel);
  if (!opened) return Rebuild::GiveUp;
  if (ref.size > kMaxChunkRawSize) return Rebuild::GiveUp;  // never allocate beyond a chunk
  Bytes raw(static_cast<std::size_t>(ref.size));
  if (!opened->read_exact_at(ref.offset, raw)) return Rebuild::GiveUp;
  if (sha256(raw) != chunk.digest) return Rebuild::TryNext;
  auto compressed = compress_chunk(raw);
  if (!compressed) return Rebuild::TryNext;
  // A failed cache write is ignored: the bytes are still served, the next request
  // rebuilds again.
  (void)store.write_chunk_atomic(chunk.hash_hex(), *compressed);
  out = std::move(*compressed);
  return Rebuild::Found;
}

}  // namespace

std::optional<Bytes> ChunkStore::read_chunk_for_upload(const Digest32& digest) const {
  const auto index = index_->index_of(digest);
  if (!index || !is_present(*index)) return std::nullopt;
  const UniqueChunk& chunk = index_->unique_chunks[*index];
  if (auto cache = open_cache_root()) {
    // No further than the largest valid frame of the chunk: a longer file is not one.
    const std::uint64_t cap = max_cached_chunk_bytes(chunk);
    const std::filesystem::path rel = chunk_rel(chunk.hash_hex());
    auto cached = open_read_in(*cache, rel).and_then([cap](File f) { return read_capped(f, cap); });
    if (cached && !cached->empty()) {
      if (!cache_unchecked(*index)) return std::move(*cached);
      // Accepted by the scan on the strength of the installed files alone: this is the
      // first time its own bytes matter.
      if (!verify_chunk_payload(*cached, chunk.digest, chunk.raw_size)) {
        cache_checked(*index);
        return std::move(*cached);
      }
      remove_quietly_in(*cache, rel);
    }
  }
  auto root = open_install_root();
  if (!root) return std::nullopt;
  for (const ManifestFile& file : index_->manifest.files) {
    for (const ManifestChunk& ref : file.chunks) {
      if (!ref.hash.names(chunk.digest)) continue;
      Bytes out;
      switch (rebuild_from_reference(*this, *root, chunk, file, ref, out)) {
        case Rebuild::Found: return out;
        case Rebuild::GiveUp: return std::nullopt;
        case Rebuild::TryNext: break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace orv
