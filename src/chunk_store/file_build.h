// The building of one release file: tested against what its target holds, rebuilt from
// the cache under its staging name, forced to disk and checked, then renamed over its
// target. Safe from several threads on different files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_io.h"
#include "chunk_store/release_layout.h"
#include "platform/install_root.h"
#include "platform/platform.h"

namespace orv {

// SHA-256 of a file's content from the current position (`size` is only a hint).
[[nodiscard]] Result<Digest32> hash_file(File& file, std::uint64_t size);

// The compressed bytes of a chunk's cache file, read no further than the largest valid
// frame of the chunk.
[[nodiscard]] Result<Bytes> read_cached_chunk(const ChunkStore& store, const platform::InstallRoot& cache,
                                              const UniqueChunk& chunk);

// One thread's buffers for reading and decoding cache files chunk after chunk.
struct CacheReadBuffers {
  ReadBuffer compressed;
  DecodeScratch decoded;
};

// The decoded bytes of a chunk's cache file (its digest not computed), valid until the
// next use of `buffers`. Errors: the read's, as read_cached_chunk's, or the decoder's
// text (decode_chunk_unhashed) as an Error of its own.
[[nodiscard]] Result<std::span<const std::uint8_t>> decode_cached_chunk(const ChunkStore& store,
                                                                        const platform::InstallRoot& cache,
                                                                        const UniqueChunk& chunk,
                                                                        CacheReadBuffers& buffers);

// A file built and checked under its staging name, to be renamed over its target.
struct Staged {
  std::filesystem::path staging_rel;
  std::filesystem::path target_rel;
  platform::FileStamp stamp{};  // of the staging file when it was checked
  bool racy = true;  // whether a later change could leave `stamp` as it is
};

// A staging file of at least kChunkCheckFileBytes whose chunks follow one another from
// its start to its end is checked again before its rename (see still_as_checked) in
// ranges of whole chunks of at least kCheckRangeBytes, on the calling thread and up to
// one helper thread per processor shared by all files.
inline constexpr std::uint64_t kChunkCheckFileBytes = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kCheckRangeBytes = std::uint64_t{8} << 20;
// Tests only: the two sizes above in place of their defaults (0 restores a default), so
// that small files are checked in ranges.
void set_chunk_check_sizes(std::uint64_t min_file_bytes, std::uint64_t range_bytes) noexcept;

// Staging names tried for one file before giving up: each taken only by a folder left
// from before is passed over.
inline constexpr std::size_t kStagingChoices = 16;

// Creates the staging file of file `file_number` fresh (whatever held the name is
// removed, never written through) under its first staging name that no release path
// takes, no other file stages under, and no folder holds; `staging_rel` receives it.
// The error is the first name's: "Failed creating staging file {}".
[[nodiscard]] Result<File> create_staging(const platform::InstallRoot& root, const ReleaseLayout& layout,
                                          std::size_t file_number, std::filesystem::path& staging_rel);

// Whether a change to a file made after `stamp` was taken could leave its stamp as it
// is (its last change lies within the file system's time step of now).
[[nodiscard]] bool stamp_is_racy(const platform::InstallRoot& root, const platform::FileStamp& stamp);

// Whether the staging file of `staged` still holds the bytes it was checked with (those
// of `file`, SHA-256 `expected`). Its stamp tells, unless it was racy or has moved:
// then the file is read again, a long file in ranges on several threads, each chunk
// against its own digest.
[[nodiscard]] bool still_as_checked(const platform::InstallRoot& root, const Staged& staged, const ManifestFile& file,
                                    const Digest32& expected);

// Whether file `file_number` must be built (false when its target already holds it),
// once the folder it goes in exists.
[[nodiscard]] Result<bool> needs_build(const ChunkStore& store, const platform::InstallRoot& root,
                                       std::size_t file_number, const ReleaseLayout& layout);

// One file of the release: nothing to do when intact (none), otherwise rebuilt and
// checked under its staging name, ready to be renamed into place. A build whose outcome
// will be thrown away (`abandoned`) ends early, its staging file with it.
[[nodiscard]] Result<std::optional<Staged>> prepare_file(const ChunkStore& store, const platform::InstallRoot& root,
                                                         const platform::InstallRoot& cache, std::size_t file_number,
                                                         const ReleaseLayout& layout,
                                                         const std::atomic<bool>& abandoned);

// Renames what prepare_file staged over its target (nothing when none), or passes its
// error on. A staging file that no longer holds what was checked (changed while it
// waited for its turn) is never put in place: the file is built again.
[[nodiscard]] Status finish_file(const ChunkStore& store, const platform::InstallRoot& root,
                                 const platform::InstallRoot& cache, std::size_t file_number,
                                 const ReleaseLayout& layout, const std::atomic<bool>& abandoned,
                                 const Result<std::optional<Staged>>& prepared);

}  // namespace orv
