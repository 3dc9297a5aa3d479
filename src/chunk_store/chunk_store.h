// The on-disk chunk cache of one install directory and the presence map of a release.
//
// A ChunkStore holds, for one sync, the verified release (its ReleaseIndex), the cache
// directory `root` (install_dir/.hv_chunks) and one presence byte per unique chunk.
// Every chunk from the network passes through store_chunk: it is decoded under a size
// ceiling, checked against the signed length and SHA-256, written to the cache under a
// temporary name, renamed to its final name and only then marked present. Presence only
// ever goes from absent to present.
//
// Cache layout: root/<first two hex digits>/<64 lowercase hex digits>.zst holds the
// chunk's zstd frame; while being written it is named "<final name>.tmp.<16 hex>".
//
// Thread-safety: every member may be called from any number of threads at once. The
// presence map is guarded by a reader-writer lock held only briefly inside is_present,
// missing_indices, have_bitfield (shared) and mark_present (exclusive); decoding and
// file writes run without a lock. The counters are atomics.
//
// Ownership: shared by reference counting (std::shared_ptr) between the sync pipeline,
// the download workers, blocking tasks and the swarm; the store keeps the ReleaseIndex
// alive. All operations except present_count/chunk_count/reused_local do file I/O:
// callers inside asynchronous tasks run them on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chunk_store/chunk_codec.h"
#include "chunk_store/intact_file.h"
#include "core/encoding.h"
#include "core/error.h"
#include "manifest/release_index.h"
#include "platform/install_root.h"
#include "platform/platform.h"
#include "platform/thread_sync.h"

namespace orv {

// Where each file of a release goes in the install directory, worked out once per sync
// by check_release_layout and kept for the assembly.
struct ReleaseLayout;
using ReleaseLayoutPtr = std::shared_ptr<const ReleaseLayout>;

// Why a chunk could not be stored.
struct ChunkStoreError {
  struct UnknownChunk {};  // the number is not a chunk of the release
  struct Corrupt {         // the payload failed decoding or verification: a bad sender
    std::string text;      // the failure text of decode_verify_chunk
  };
  struct Io {              // the cache could not be written (or a store task failed)
    Error error;
  };
  std::variant<UnknownChunk, Corrupt, Io> value;

  [[nodiscard]] static ChunkStoreError unknown_chunk() { return {UnknownChunk{}}; }
  [[nodiscard]] static ChunkStoreError corrupt(std::string text) { return {Corrupt{std::move(text)}}; }
  [[nodiscard]] static ChunkStoreError io(Error error) { return {Io{std::move(error)}}; }

  [[nodiscard]] bool is_unknown_chunk() const { return std::holds_alternative<UnknownChunk>(value); }
  [[nodiscard]] bool is_corrupt() const { return std::holds_alternative<Corrupt>(value); }
  [[nodiscard]] bool is_io() const { return std::holds_alternative<Io>(value); }

  // "Chunk hash does not belong to signed manifest", "Corrupt or tampered chunk
  // rejected: {text}" or "Chunk store I/O error: {error with its causes}".
  [[nodiscard]] std::string message() const;
  // The same text as an Error (for callers that pass it on as one).
  [[nodiscard]] Error to_error() const { return Error(message()); }
};

template <typename T>
using StoreResult = tl::expected<T, ChunkStoreError>;

// Told of each chunk that becomes present, on the thread that made it present (which
// may hold no lock of the store's).
class PresenceWatch {
 public:
  virtual ~PresenceWatch() = default;
  virtual void chunk_present(std::uint64_t index) = 0;

 protected:
  PresenceWatch() = default;
  PresenceWatch(const PresenceWatch&) = default;
  PresenceWatch& operator=(const PresenceWatch&) = default;
};

class ChunkStore {
 public:
  // Called once per file by assemble_files, in manifest order, after the file is known
  // good: files done so far, files in the manifest, the file's manifest path text.
  using AssembleProgress = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& path)>;

  // A store over `install_dir` with the cache directory `root` (normally
  // install_dir/.hv_chunks, created by the caller) and nothing present. No I/O; never
  // fails. (The sync pipeline's `ChunkStore::new`.) `layout`, when given, is
  // check_release_layout's result for `index`, so that the assembly need not work it
  // out again (one for another release is ignored).
  [[nodiscard]] static std::shared_ptr<ChunkStore> create(std::filesystem::path install_dir, std::filesystem::path root,
                                                          ReleaseIndexPtr index, ReleaseLayoutPtr layout = nullptr);

  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  [[nodiscard]] const std::filesystem::path& install_dir() const { return install_dir_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const ReleaseIndex& index() const { return *index_; }
  [[nodiscard]] const ReleaseIndexPtr& index_ptr() const { return index_; }

  // root/<hash_hex[0..2]>/<hash_hex>.zst (the text is used as given: callers pass the
  // lowercase `hash_hex` of the chunk's UniqueChunk).
  [[nodiscard]] std::filesystem::path chunk_path(std::string_view hash_hex) const;

  // Every file operation of the store goes through an InstallRoot, so that nothing
  // planted in the install directory (a link, a hard link, a mount) leads a read or a
  // write outside it. The install directory, and the base and relative path of a cache
  // file (the base is the install directory whenever `root` lies inside it).
  [[nodiscard]] Result<platform::InstallRoot> open_install_root() const;
  [[nodiscard]] Result<platform::InstallRoot> open_cache_root() const;
  [[nodiscard]] std::filesystem::path chunk_rel(std::string_view hash_hex) const;
  // The cache folder relative to the cache root ("" when it is the root itself).
  [[nodiscard]] const std::filesystem::path& cache_prefix() const { return cache_prefix_; }

  // True when `index` is a chunk of the release and present; false otherwise.
  [[nodiscard]] bool is_present(std::uint64_t index) const;
  // Marks a chunk present. True only for the one call that changed it from absent to
  // present (raising present_count, and reused_local when `reused`); false when it was
  // present already or `index` is out of range.
  bool mark_present(std::uint64_t index, bool reused);
  // Numbers of the absent chunks, ascending.
  [[nodiscard]] std::vector<std::uint64_t> missing_indices() const;
  // The presence map packed into ceil(n/8) bytes: chunk k is bit (k & 7), counted from
  // the least significant bit, of byte k >> 3; spare high bits are 0.
  [[nodiscard]] Bytes have_bitfield() const;
  [[nodiscard]] std::uint64_t present_count() const { return have_count_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t chunk_count() const { return index_->unique_chunks.size(); }
  // Marks a chunk present as reused from local data whose cache file was accepted
  // without being decoded, because every release file holding the chunk was found
  // intact (the file's digest proves the chunk's bytes, not the cache file's). Such a
  // cache file is checked before its first upload. Same result as mark_present.
  bool mark_present_cache_unchecked(std::uint64_t index);
  // Marks many chunks present at once, as reused from local data, under one lock: each
  // of `checked` as mark_present(index, true) would, each of `cache_unchecked` as
  // mark_present_cache_unchecked would.
  void mark_reused(std::span<const std::uint64_t> checked, std::span<const std::uint64_t> cache_unchecked);
  // Tells `watch` of every chunk made present from now on, for as long as it lives (it
  // replaces any earlier watch).
  void watch_presence(std::weak_ptr<PresenceWatch> watch);
  // Chunks made present from local data (cache files accepted by the reuse scan,
  // chunks cut or read from installed files); network stores do not count.
  [[nodiscard]] std::uint64_t reused_local() const { return reused_local_.load(std::memory_order_acquire); }

  // The reuse scan's verdict on installed release file number `file` (its position in
  // the manifest's list) and the stamp the file had when it was judged; the assembly
  // relies on it while the file keeps that stamp. None when the scan has none.
  void note_file_verdict(std::size_t file, const FileVerdict& verdict);
  [[nodiscard]] std::optional<FileVerdict> file_verdict(std::size_t file) const;

  // Writes `bytes` as the cache file of `hash_hex`: to a fresh temporary name in the
  // same directory, then renamed over the final name (not flushed to stable storage).
  // The writes go through one cache root, opened by the first of them and held while
  // the store lives (with the cache folders it has walked), so that a sync storing
  // thousands of chunks opens and checks it once: what is written lands in the folder
  // that was opened even if its path is later made to lead elsewhere.
  // When the rename fails but a regular file holds the final name (a concurrent writer
  // of the same chunk finished first) the temporary file is removed and the result is
  // success. Anything else in the cache's own places is replaced: a non-folder where
  // the cache folder or one of its sub-folders belongs, a folder (with all it holds)
  // where the cache file belongs; links are removed, never followed. Errors: the I/O
  // errors of creating the directory, the file, writing or renaming.
  [[nodiscard]] Status write_chunk_atomic(std::string_view hash_hex, std::span<const std::uint8_t> bytes) const;

  // Verifies a received zstd payload for chunk `index` and stores it (the received
  // bytes, not a re-encoding). True when the chunk became present by this call, false
  // when it was present already (nothing written). Errors: UnknownChunk for a number
  // outside the release; Corrupt with the decode_verify_chunk text (checked even when
  // the chunk is present; nothing is written); Io when the cache write fails (the chunk
  // stays absent).
  [[nodiscard]] StoreResult<bool> store_chunk(std::uint64_t index, std::span<const std::uint8_t> compressed);

  // The zstd bytes of a present chunk for a peer: the cache file (checked first when the
  // scan accepted it unchecked; one that fails is deleted), or when it is missing, empty
  // or failed, the chunk cut again from the first installed file range whose content
  // still matches, compressed at level 3 and written back to the cache (a failed write
  // is ignored). None when the digest is not in the release, the chunk is not present,
  // or no source is found. Never fails otherwise.
  [[nodiscard]] std::optional<Bytes> read_chunk_for_upload(const Digest32& digest) const;

  // Writes the release's files into the install directory once every chunk is present.
  // First the entries that stand where the release needs a folder or a file are removed
  // (chunk_store/obstacles.h; its errors). Each file is left alone when its content already matches, otherwise rebuilt from
  // the cache into "<name>.part", forced to disk, checked for size and SHA-256 and
  // renamed over the target. Files are done one after another in manifest order; after
  // an error every earlier file is final and every later one untouched, and the target
  // of the failing file is unchanged. Returns the number of files verified. Errors:
  // "Cannot assemble files: have {}/{} unique chunks", "Failed creating staging file
  // {}", "Offset mismatch assembling {}: expected {}, got {}", "Missing chunk {} in
  // index", "Failed reading cached chunk {}", "Chunk verification error during
  // assembly: {}", "Flush error on {}: {}", "Assembled size mismatch for {}: wrote {},
  // expected {}", "Assembled file SHA-256 mismatch for {}: got {}, expected {}",
  // "Failed atomic rename {} -> {}"; the path and digest errors of the manifest rules
  // and plain I/O errors as they are.
  [[nodiscard]] Result<std::uint64_t> assemble_files(const AssembleProgress& progress) const;
  // Where each file of the release goes: the layout the store was made with, or worked
  // out now (check_release_layout's errors).
  [[nodiscard]] Result<ReleaseLayoutPtr> release_layout() const;

 private:
  static constexpr std::uint8_t kCacheUnchecked = 2;

  ChunkStore(std::filesystem::path install_dir, std::filesystem::path root, ReleaseIndexPtr index,
             ReleaseLayoutPtr layout);
  bool mark(std::uint64_t index, bool reused, std::uint8_t state);
  bool mark_locked(std::uint64_t index, bool reused, std::uint8_t state);  // present_mutex_ held
  // Whether chunk `index` is present with a cache file not yet checked, and the
  // record that it passed its check.
  [[nodiscard]] bool cache_unchecked(std::uint64_t index) const;
  void cache_checked(std::uint64_t index) const;
  [[nodiscard]] std::shared_ptr<PresenceWatch> watched();
  // The cache root of write_chunk_atomic: opened on first use, then kept (an open that
  // fails is tried again by the next write).
  [[nodiscard]] Result<std::shared_ptr<const platform::InstallRoot>> held_cache_root() const;

  std::filesystem::path install_dir_;
  std::filesystem::path root_;
  std::filesystem::path cache_base_;    // opened as the InstallRoot of cache files
  std::filesystem::path cache_prefix_;  // `root` relative to cache_base_ ("" when equal)
  ReleaseIndexPtr index_;
  ReleaseLayoutPtr layout_;  // may be none
  mutable std::shared_mutex present_mutex_;
  // One byte per chunk: 0 absent, 1 present, kCacheUnchecked present with a cache file
  // not yet checked (mutable: a reader records the check it made).
  mutable std::vector<std::uint8_t> present_;
  std::mutex watch_mutex_;
  std::weak_ptr<PresenceWatch> watch_;
  mutable std::mutex verdicts_mutex_;
  std::vector<std::optional<FileVerdict>> verdicts_;  // by manifest file position
  mutable platform::Mutex cache_root_mutex_;
  mutable std::shared_ptr<const platform::InstallRoot> cache_root_;  // under cache_root_mutex_
  std::atomic<std::uint64_t> have_count_{0};
  std::atomic<std::uint64_t> reused_local_{0};
};

using ChunkStorePtr = std::shared_ptr<ChunkStore>;

// Whether every file of a release can be in place at once, and if so where each goes.
// Errors name both entries: "Release lists {} and {} with different content at one
// path" or "Release lists the file {} where {} needs a folder" (also checked by
// assemble_files before it writes, unless its store was given this layout).
// A name longer than `longest_name` (of the install's file system, in native path
// units: platform::longest_name_in) is refused too: "Release lists {}, whose name {} is
// longer than the install's file system takes ({} > {})".
[[nodiscard]] Result<ReleaseLayoutPtr> check_release_layout(ReleaseIndexPtr index, std::size_t longest_name);

// Whether every entry of the install directory that stands where the store's release
// needs a folder or a file can be moved out of the way (chunk_store/obstacles.h), as
// the assembly will, so that a release that cannot be put in place is refused before
// anything is fetched. Nothing is changed. Errors: those of release_layout, of opening
// the install directory, and find_obstacles's, which name the entry.
[[nodiscard]] Status check_obstacles(const ChunkStore& store);

// The assembly of a release begun while its chunks are still being fetched, so that
// the disk writes files during the download instead of only after it. Each file whose
// chunks have all arrived is built, forced to disk and checked under its staging name
// on threads of its own, as assemble_files would build it; nothing is renamed into
// place before finish_assembly, which then does what assemble_files does, taking each
// file built ahead as it is. Dropped without finish_assembly (a failed or cancelled
// download), it stops its builds and removes their staging files. Files are built ahead
// only while their bytes stay under a bound, so that an update does not need the space
// of a second copy of the release.
class AssemblyAhead;
[[nodiscard]] Result<std::shared_ptr<AssemblyAhead>> start_assembly_ahead(const std::shared_ptr<ChunkStore>& store);
// assemble_files for a store whose assembly began with start_assembly_ahead (once).
[[nodiscard]] Result<std::uint64_t> finish_assembly(AssemblyAhead& ahead,
                                                    const ChunkStore::AssembleProgress& progress);

// Stores a chunk taken from local data (the caller has checked its digest): compresses
// `raw` at level 3, writes it to the cache and marks the chunk present as reused. True
// when newly present, false when it was present already. Errors: the compressor's error
// with the context "Zstd compression of reused local chunk failed", the cache write
// error unchanged, or "Chunk hash does not belong to signed manifest" for a number
// outside the release.
[[nodiscard]] Result<bool> store_reused_local_chunk(ChunkStore& store, std::uint64_t index,
                                                    std::span<const std::uint8_t> raw);

}  // namespace orv
