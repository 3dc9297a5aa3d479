/*
 * Keeps, for one release, a byte per unique chunk saying whether it is present and how its cache
 * file was accepted, and writes cache files through one held InstallRoot. A network chunk goes
 * through store_chunk: its payload is verified, written under a random temporary name by
 * write_chunk_atomic, renamed into place, and only then marked present. Marking changes a byte
 * only from absent under the exclusive presence lock, counts it in the atomics, and tells the
 * watch after the lock is released. File verdicts and the cache root sit behind their own mutexes,
 * so no call holds two of the store's locks.
 */
#include "chunk_store/chunk_store.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "chunk_store/file_io.h"
#include "core/random.h"

namespace orv {

// Each alternative maps to a fixed text; Io adds the error's whole cause chain.
std::string ChunkStoreError::message() const {
  struct Visitor {
    std::string operator()(const UnknownChunk&) const { return "Chunk hash does not belong to signed manifest"; }
    std::string operator()(const Corrupt& c) const { return "Corrupt or tampered chunk rejected: " + c.text; }
    std::string operator()(const Io& io) const { return "Chunk store I/O error: " + io.error.chain(); }
  };
  return std::visit(Visitor{}, value);
}

namespace {
// Whether `rel` (lexically relative) stays beneath its base.
bool is_beneath(const std::filesystem::path& rel) {
  // lexically_relative gives an empty path when no relative path exists, for example across
  // different roots, so that counts as not beneath.
  if (rel.empty()) return false;
  // Any ".." part leaves the base: "a/b" is beneath, "../x" is not. "." passes here, so the caller
  // excludes it separately.
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}
}  // namespace

ChunkStore::ChunkStore(std::filesystem::path install_dir, std::filesystem::path root, ReleaseIndexPtr index,
                       ReleaseLayoutPtr layout)
    : install_dir_(std::move(install_dir)),
      root_(std::move(root)),
      index_(std::move(index)),
      layout_(std::move(layout)),
      present_(index_->unique_chunks.size(), 0),
      verdicts_(index_->manifest.files.size()) {
  // The cache normally lies inside the install directory and is reached through it, so
  // that a link planted in place of the cache folder is found and replaced.
  const std::filesystem::path rel = root_.lexically_normal().lexically_relative(install_dir_.lexically_normal());
  // Example: install /i and root /i/.hv_chunks give rel ".hv_chunks", so the base is /i with that
  // prefix. Root /other gives "../other", and root /i gives ".": both fall back to opening root_
  // itself with an empty prefix.
  if (is_beneath(rel) && rel != ".") {
    cache_base_ = install_dir_;
    cache_prefix_ = rel;
  } else {
    cache_base_ = root_;
  }
}

Result<platform::InstallRoot> ChunkStore::open_install_root() const { return open_root(install_dir_); }

Result<platform::InstallRoot> ChunkStore::open_cache_root() const { return open_root(cache_base_); }

// The mutex makes only one thread open the root. A failed open leaves cache_root_ null, so the
// next call tries again. The shared_ptr keeps the root alive for a write in progress.
Result<std::shared_ptr<const platform::InstallRoot>> ChunkStore::held_cache_root() const {
  const std::lock_guard lock(cache_root_mutex_);
  if (!cache_root_) {
    platform::InstallRoot opened = ORV_TRY(open_cache_root());
    cache_root_ = std::make_shared<const platform::InstallRoot>(std::move(opened));
  }
  return cache_root_;
}

// Same shape as chunk_path, but relative to cache_base_. Example: "ab12…" gives
// <prefix>/ab/ab12….zst.
std::filesystem::path ChunkStore::chunk_rel(std::string_view hash_hex) const {
  std::string name(hash_hex);
  name += ".zst";
  return cache_prefix_ / std::string(hash_hex.substr(0, 2)) / name;
}

std::shared_ptr<ChunkStore> ChunkStore::create(std::filesystem::path install_dir, std::filesystem::path root,
                                               ReleaseIndexPtr index, ReleaseLayoutPtr layout) {
  // Built with new because the constructor is private and std::make_shared cannot reach it.
  return std::shared_ptr<ChunkStore>(
      new ChunkStore(std::move(install_dir), std::move(root), std::move(index), std::move(layout)));
}

std::filesystem::path ChunkStore::chunk_path(std::string_view hash_hex) const {
  std::string name(hash_hex);
  name += ".zst";
  return root_ / std::string(hash_hex.substr(0, 2)) / name;
}

bool ChunkStore::is_present(std::uint64_t index) const {
  std::shared_lock lock(present_mutex_);
  // An index outside the release reads as absent rather than indexing past the vector.
  return index < present_.size() && present_[index] != 0;
}

bool ChunkStore::mark_present(std::uint64_t index, bool reused) { return mark(index, reused, 1); }

bool ChunkStore::mark_present_cache_unchecked(std::uint64_t index) { return mark(index, true, kCacheUnchecked); }

bool ChunkStore::cache_unchecked(std::uint64_t index) const {
  std::shared_lock lock(present_mutex_);
  return index < present_.size() && present_[index] == kCacheUnchecked;
}

void ChunkStore::cache_checked(std::uint64_t index) const {
  std::unique_lock lock(present_mutex_);
  // Only moves state 2 to 1. The chunk was already counted as present, so the counters stay as
  // they are.
  if (index < present_.size() && present_[index] == kCacheUnchecked) present_[index] = 1;
}

void ChunkStore::note_file_verdict(std::size_t file, const FileVerdict& verdict) {
  const std::lock_guard lock(verdicts_mutex_);
  // A file number outside the manifest is ignored.
  if (file < verdicts_.size()) verdicts_[file] = verdict;
}

std::optional<FileVerdict> ChunkStore::file_verdict(std::size_t file) const {
  const std::lock_guard lock(verdicts_mutex_);
  return file < verdicts_.size() ? verdicts_[file] : std::nullopt;
}

// Indices are gathered under one exclusive lock, and the watch is told only after the lock is
// released, so a watch that calls back into the store does not block on present_mutex_.
void ChunkStore::mark_reused(std::span<const std::uint64_t> checked, std::span<const std::uint64_t> cache_unchecked) {
  std::vector<std::uint64_t> marked;
  {
    std::unique_lock lock(present_mutex_);
    for (const std::uint64_t index : checked) {
      if (mark_locked(index, true, 1)) marked.push_back(index);
    }
    for (const std::uint64_t index : cache_unchecked) {
      if (mark_locked(index, true, kCacheUnchecked)) marked.push_back(index);
    }
  }
  if (const std::shared_ptr<PresenceWatch> watch = watched()) {
    for (const std::uint64_t index : marked) watch->chunk_present(index);
  }
}

bool ChunkStore::mark(std::uint64_t index, bool reused, std::uint8_t state) {
  {
    std::unique_lock lock(present_mutex_);
    if (!mark_locked(index, reused, state)) return false;
  }
  // Notification happens outside the lock, as in mark_reused, and only for the call that actually
  // changed the byte.
  if (const std::shared_ptr<PresenceWatch> watch = watched()) watch->chunk_present(index);
  return true;
}

void ChunkStore::watch_presence(std::weak_ptr<PresenceWatch> watch) {
  const std::lock_guard lock(watch_mutex_);
  watch_ = std::move(watch);
}

std::shared_ptr<PresenceWatch> ChunkStore::watched() {
  const std::lock_guard lock(watch_mutex_);
  // Once the watch has been destroyed, lock() yields null and notifications stop.
  return watch_.lock();
}

bool ChunkStore::mark_locked(std::uint64_t index, bool reused, std::uint8_t state) {
  // A duplicate or out-of-range mark returns false, so have_count_ and reused_local_ count each
  // chunk at most once.
  if (index >= present_.size() || present_[index] != 0) return false;
  present_[index] = state;
  have_count_.fetch_add(1, std::memory_order_acq_rel);
  if (reused) reused_local_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::vector<std::uint64_t> ChunkStore::missing_indices() const {
  std::shared_lock lock(present_mutex_);
  std::vector<std::uint64_t> missing;
  for (std::uint64_t k = 0; k < present_.size(); ++k) {
    if (present_[k] == 0) missing.push_back(k);
  }
  return missing;
}

Bytes ChunkStore::have_bitfield() const {
  std::shared_lock lock(present_mutex_);
  // Example: 10 chunks give 2 bytes, and chunk 9 sets bit 1 of byte 1.
  Bytes bits((present_.size() + 7) / 8, 0);
  for (std::uint64_t k = 0; k < present_.size(); ++k) {
    if (present_[k] != 0) bits[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
  }
  return bits;
}

namespace {
std::filesystem::path temp_rel_for(const std::filesystem::path& final_path) {
  char suffix[24];
  // ".tmp." plus 16 hex digits and the terminator fits in 24 bytes. The random value gives
  // concurrent writers of one chunk distinct temporary names.
  std::snprintf(suffix, sizeof suffix, ".tmp.%016" PRIx64, random_u64());
  std::filesystem::path tmp = final_path;
  tmp += suffix;
  return tmp;
}

}  // namespace

Status ChunkStore::write_chunk_atomic(std::string_view hash_hex, std::span<const std::uint8_t> bytes) const {
  const std::string step = "storing chunk " + std::string(hash_hex);
  const std::shared_ptr<const platform::InstallRoot> held =
      ORV_TRY(held_cache_root().map_error([&](Error e) { return e.context(step); }));
  const platform::InstallRoot& base = *held;
  const std::filesystem::path final_rel = chunk_rel(hash_hex);
  // The cache folder and the chunk's two-digit sub-folder must exist before the temporary file can
  // be created in it.
  if (Status made = make_own_dirs_in(base, cache_prefix_, final_rel.parent_path()); !made) {
    return fail(made.error().context("creating cache folder " + path_text(root_ / final_rel.parent_path().filename())));
  }
  // Written in full under a temporary name and only then renamed: a partial file is
  // never visible under a final name.
  const std::filesystem::path tmp = temp_rel_for(final_rel);
  auto created = create_fresh_in(base, tmp);
  if (!created) return fail(std::move(created).error().context(step + ": creating " + path_text(cache_base_ / tmp)));
  File file = std::move(*created);
  Status wrote = file.write_all(bytes);
  // A failed close counts as a failed write. Either way the temporary file is removed, so no
  // partial file stays behind.
  if (wrote) wrote = file.close();
  if (!wrote) {
    (void)file.close();
    remove_quietly_in(base, tmp);
    return fail(std::move(wrote).error().context(step + ": writing " + path_text(cache_base_ / tmp)));
  }
  Status renamed = rename_in(base, tmp, final_rel);
  if (!renamed) {
    // After a failed rename, whatever now holds the final name decides between success,
    // replacement and failure.
    const auto st = base.stat(final_rel);
    // Another writer of the same chunk finished first.
    if (st && st->kind == platform::EntryKind::Regular) {
      remove_quietly_in(base, tmp);
      return {};
    }
    // Whatever else holds a cache file's name (a folder, left or planted there) is no
    // cache file and would fail this chunk on every sync: it goes, with all it holds.
    if (st && remove_tree_in(base, final_rel)) renamed = rename_in(base, tmp, final_rel);
  }
  if (!renamed) {
    remove_quietly_in(base, tmp);
    return fail(std::move(renamed).error().context(step + ": renaming into " + path_text(cache_base_ / final_rel)));
  }
  return {};
}

StoreResult<bool> ChunkStore::store_chunk(std::uint64_t index, std::span<const std::uint8_t> compressed) {
  if (index >= chunk_count()) return tl::unexpected(ChunkStoreError::unknown_chunk());
  const UniqueChunk& chunk = index_->unique_chunks[index];
  // Checked even for a present chunk: a bad payload still proves a bad sender.
  if (auto bad = verify_chunk_payload(compressed, chunk.digest, chunk.raw_size)) {
    return tl::unexpected(ChunkStoreError::corrupt(std::move(*bad)));
  }
  // Two threads can both pass this test for one chunk. write_chunk_atomic accepts the second
  // rename, and mark_present returns false for the loser.
  if (is_present(index)) return false;
  Status written = write_chunk_atomic(chunk.hash_hex(), compressed);
  if (!written) return tl::unexpected(ChunkStoreError::io(std::move(written).error()));
  return mark_present(index, false);
}

Result<bool> store_reused_local_chunk(ChunkStore& store, std::uint64_t index, std::span<const std::uint8_t> raw) {
  // The presence test comes before compressing, so a chunk that is already held costs no
  // compression. The digest is not checked here.
  if (index >= store.chunk_count()) return fail(ChunkStoreError::unknown_chunk().message());
  if (store.is_present(index)) return false;
  auto compressed = compress_chunk(raw);
  if (!compressed) return fail(std::move(compressed).error().context("Zstd compression of reused local chunk failed"));
  Status written = store.write_chunk_atomic(store.index().unique_chunks[index].hash_hex(), *compressed);
  if (!written) return fail(std::move(written).error());
  // Counted as reused, unlike store_chunk's network stores.
  return store.mark_present(index, true);
}

}  // namespace orv
