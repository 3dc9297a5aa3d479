// The building of one release file, from the chunks in the cache to a checked staging
// file renamed over its target.
#include "chunk_store/file_build.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chunk_store/intact_file.h"
#include "chunk_store/worker_group.h"
#include "core/bytes_append.h"
#include "core/sha256.h"
#include "platform/platform.h"

namespace orv {

namespace fs = std::filesystem;

// Reads and writes go through buffers of this size.
constexpr std::size_t kAssemblyBufferBytes = 512 * 1024;

Result<Digest32> hash_file(File& file, std::uint64_t size) {
  Sha256 hash;
  // Left uninitialised: a zero fill per file would cost more than the small file it reads.
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kAssemblyBufferBytes, size + 1));
  const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[length]);
  const std::span<std::uint8_t> buffer(storage.get(), length);
  for (;;) {
    const std::size_t n = ORV_TRY(file.read_some(buffer));
    if (n == 0) return hash.finish();
    hash.update(std::span<const std::uint8_t>(buffer.data(), n));
  }
}

Result<Bytes> read_cached_chunk(const ChunkStore& store, const platform::InstallRoot& cache,
                                const UniqueChunk& chunk) {
  auto compressed = open_read_in(cache, store.chunk_rel(chunk.hash_hex())).and_then([&](File f) {
    return read_capped(f, max_cached_chunk_bytes(chunk));
  });
  if (!compressed) {
    return fail("Failed reading cached chunk " + path_text(store.chunk_path(chunk.hash_hex())),
                std::move(compressed).error());
  }
  return compressed;
}

namespace {

// read_cached_chunk into `buffer`, valid until its next use.
Result<std::span<const std::uint8_t>> read_cached_chunk(const ChunkStore& store, const platform::InstallRoot& cache,
                                                        const UniqueChunk& chunk, ReadBuffer& buffer) {
  auto compressed = open_read_in(cache, store.chunk_rel(chunk.hash_hex())).and_then([&](File f) {
    return read_capped(f, max_cached_chunk_bytes(chunk), buffer);
  });
  if (!compressed) {
    return fail("Failed reading cached chunk " + path_text(store.chunk_path(chunk.hash_hex())),
                std::move(compressed).error());
  }
  return compressed;
}

}  // namespace

Result<std::span<const std::uint8_t>> decode_cached_chunk(const ChunkStore& store,
                                                         const platform::InstallRoot& cache, const UniqueChunk& chunk,
                                                         CacheReadBuffers& buffers) {
  const std::span<const std::uint8_t> compressed = ORV_TRY(read_cached_chunk(store, cache, chunk, buffers.compressed));
  auto raw = decode_chunk_unhashed(compressed, chunk.raw_size, buffers.decoded);
  if (!raw) return fail(std::move(raw).error());
  return *raw;
}

namespace {

// Whether `rel` already holds exactly the release file: a regular file (not a folder,
// a link or a special file) of the right length whose SHA-256 matches, reached without
// following any link. Any failure only means "not intact".
bool is_intact(const platform::InstallRoot& root, const fs::path& rel, std::uint64_t size,
               const Digest32& expected) {
  auto st = root.stat(rel);
  if (!st || st->kind != platform::EntryKind::Regular || st->size != size) return false;
  auto file = open_read_in(root, rel);
  if (!file) return false;
  auto digest = hash_file(*file, size);
  return digest && *digest == expected;
}

// A write buffer in front of a File: small writes are gathered, large ones go through.
class BufferedWriter {
 public:
  explicit BufferedWriter(File file) : file_(std::move(file)) { buffer_.reserve(kAssemblyBufferBytes); }

  Status write(std::span<const std::uint8_t> data) {
    if (buffer_.size() + data.size() > kAssemblyBufferBytes) {
      if (Status flushed = flush(); !flushed) return flushed;
    }
    if (data.size() >= kAssemblyBufferBytes) return file_.write_all(data);
    append_bytes(buffer_, data);
    return {};
  }

  Status flush() {
    if (buffer_.empty()) return {};
    Status wrote = file_.write_all(buffer_);
    buffer_.clear();
    return wrote;
  }

  // Hands the file back after writing what is still buffered.
  Result<File> into_file() {
    if (Status flushed = flush(); !flushed) return fail(std::move(flushed).error());
    return std::move(file_);
  }

 private:
  File file_;
  Bytes buffer_;
};

// Finds the chunk of a reference in the index.
Result<const UniqueChunk*> chunk_of_ref(const ChunkStore& store, const ManifestChunk& ref) {
  const Digest32 digest = ORV_TRY(ref.hash.digest());
  const auto index = store.index().index_of(digest);
  if (!index) return fail("Missing chunk " + ref.hash.text() + " in index");
  return &store.index().unique_chunks[*index];
}

Error chunk_verification_error(std::string text) {
  return Error("Chunk verification error during assembly: " + ChunkStoreError::corrupt(std::move(text)).message());
}

// Reads and decodes the chunk of one reference from the cache, into `buffers` (valid
// until their next use). The chunk's own digest is
// not computed here: the file's digest, computed over the same bytes, covers every
// chunk of it, and first_bad_chunk names the culprit when it fails.
Result<std::span<const std::uint8_t>> load_chunk(const ChunkStore& store, const platform::InstallRoot& cache,
                                                 const ManifestFile& file, const ManifestChunk& ref,
                                                 std::uint64_t written, CacheReadBuffers& buffers) {
  if (ref.offset != written) {
    return fail("Offset mismatch assembling " + file.path + ": expected " + std::to_string(written) + ", got " +
                std::to_string(ref.offset));
  }
  const UniqueChunk& chunk = *ORV_TRY(chunk_of_ref(store, ref));
  const std::span<const std::uint8_t> compressed = ORV_TRY(read_cached_chunk(store, cache, chunk, buffers.compressed));
  auto raw = decode_chunk_unhashed(compressed, chunk.raw_size, buffers.decoded);
  if (!raw) return fail(chunk_verification_error(std::move(raw).error()));
  return *raw;
}

// After a file digest mismatch: the first chunk of the file whose cache file now fails
// its full check, as the error to report, if any.
std::optional<Error> first_bad_chunk(const ChunkStore& store, const platform::InstallRoot& cache,
                                     const ManifestFile& file) {
  for (const ManifestChunk& ref : file.chunks) {
    auto chunk = chunk_of_ref(store, ref);
    if (!chunk) return std::nullopt;
    auto compressed = read_cached_chunk(store, cache, **chunk);
    if (!compressed) return std::move(compressed).error();
    if (auto bad = verify_chunk_payload(*compressed, (*chunk)->digest, (*chunk)->raw_size)) {
      return chunk_verification_error(std::move(*bad));
    }
  }
  return std::nullopt;
}

// Moves the checked staging file over the target. Where the system refuses to replace
// a read-only target (Windows), the target is made writable and the rename tried again
// (a link is never followed: only the release's own file is touched). The target is
// looked at only after a refusal: this runs once per file on the one thread that puts
// files in place, in order.
Status replace_target(const platform::InstallRoot& root, const fs::path& staging_rel, const fs::path& target_rel) {
  Status renamed = rename_in(root, staging_rel, target_rel);
  if (!renamed) {
    if (auto st = root.stat(target_rel); st && st->kind == platform::EntryKind::Regular && st->readonly) {
      if (!root.set_readonly(target_rel, false)) renamed = rename_in(root, staging_rel, target_rel);
    }
  }
  if (!renamed) {
    return fail("Failed atomic rename " + path_text(root.path() / staging_rel) + " -> " +
                    path_text(root.path() / target_rel),
                std::move(renamed).error());
  }
  return {};
}

std::atomic<std::uint64_t> g_check_file_bytes{kChunkCheckFileBytes};
std::atomic<std::uint64_t> g_check_range_bytes{kCheckRangeBytes};

// A range of a long file checked on one thread: chunk references [first, end).
struct CheckRange {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The ranges of a long file whose chunks follow one another from its start to its end;
// none for a shorter file, one that makes a single range, or one whose chunks do not
// tile it.
std::vector<CheckRange> tiling_ranges(const ManifestFile& file) {
  const std::uint64_t range_bytes = g_check_range_bytes.load(std::memory_order_relaxed);
  if (file.size < g_check_file_bytes.load(std::memory_order_relaxed)) return {};
  std::vector<CheckRange> ranges;
  std::uint64_t end = 0;
  for (std::size_t k = 0; k < file.chunks.size(); ++k) {
    const ManifestChunk& ref = file.chunks[k];
    if (ref.offset != end || ref.size > file.size - end) return {};
    if (ranges.empty() || ranges.back().length >= range_bytes) ranges.push_back({k, k, end, 0});
    ranges.back().end = k + 1;
    ranges.back().length += ref.size;
    end += ref.size;
  }
  if (end != file.size || ranges.size() < 2) return {};
  return ranges;
}

// Helper threads of the chunk checks in use, all files together: at most one per
// processor, however many files are checked at once.
std::atomic<std::size_t> g_range_helpers{0};

// Up to `wanted` helper threads from the shared allowance, given back on destruction.
class HelperGrant {
 public:
  explicit HelperGrant(std::size_t wanted) {
    const std::size_t limit = store_threads_for(kMaxStoreThreads);
    std::size_t used = g_range_helpers.load();
    do {
      count_ = std::min(wanted, limit > used ? limit - used : 0);
    } while (count_ != 0 && !g_range_helpers.compare_exchange_weak(used, used + count_));
  }
  ~HelperGrant() { g_range_helpers -= count_; }
  HelperGrant(const HelperGrant&) = delete;
  HelperGrant& operator=(const HelperGrant&) = delete;
  [[nodiscard]] std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// Runs `body(r)` for every r below `count` on the calling thread and on helpers from
// the shared allowance, until one returns false. Whether every one returned true.
bool on_helpers(std::size_t count, const std::function<bool(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> all{true};
  const auto work = [&] {
    for (std::size_t r = next++; r < count && all.load(); r = next++) {
      if (!body(r)) all = false;
    }
  };
  const HelperGrant helpers(count - 1);
  WorkerGroup group(helpers.count(), work);
  work();
  group.join();
  group.rethrow();
  return all;
}

// Whether the staging file `rel`, whose stamp is `stamp`, holds every chunk of `file` at
// its offset, each read back and checked against its own digest, range by range on
// several threads (each through a handle of its own that reaches the same file).
bool holds_its_chunks(const platform::InstallRoot& root, const fs::path& rel, const platform::FileStamp& stamp,
                      const ManifestFile& file, const std::vector<CheckRange>& ranges) {
  return on_helpers(ranges.size(), [&](std::size_t r) {
    auto opened = open_read_in(root, rel);
    const auto own = opened ? opened->stamp() : Result<platform::FileStamp>(fail("not opened"));
    if (!own || own->device != stamp.device || own->file_id != stamp.file_id) return false;
    const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kAssemblyBufferBytes]);  // only read into
    for (std::size_t k = ranges[r].first; k < ranges[r].end; ++k) {
      const ManifestChunk& ref = file.chunks[k];
      const auto digest = ref.hash.digest();
      if (!digest) return false;
      Sha256 hash;
      for (std::uint64_t at = 0; at < ref.size;) {
        const std::span<std::uint8_t> piece(
            storage.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kAssemblyBufferBytes, ref.size - at)));
        if (!opened->read_exact_at(ref.offset + at, piece)) return false;
        hash.update(piece);
        at += piece.size();
      }
      if (hash.finish() != *digest) return false;
    }
    return true;
  });
}

// Rebuilds a release file from the cache under `staging_rel`, forced to disk and
// checked, ready to be renamed into place. The staging file is made fresh (whatever
// held its name is removed, never written through).
// `stamp` receives the stamp of the checked file.
Status rebuild_file(const ChunkStore& store, const platform::InstallRoot& root, const platform::InstallRoot& cache,
                    const ManifestFile& file, const Digest32& expected, File created, const fs::path& staging_rel,
                    const std::atomic<bool>& abandoned, platform::FileStamp& stamp) {
  const fs::path staging = root.path() / staging_rel;
  BufferedWriter writer(std::move(created));
  Sha256 hash;
  std::uint64_t written = 0;
  CacheReadBuffers buffers;
  // A failed write (a full disk) leaves nothing half-written behind, not even the
  // staging file, which would only hold the space.
  const auto write_failed = [&](Error error) {
    (void)writer.into_file().and_then([](File f) { return f.close(); });
    remove_quietly_in(root, staging_rel);
    return fail(std::move(error).context("Failed writing " + path_text(staging)));
  };
  for (const ManifestChunk& ref : file.chunks) {
    // A build whose outcome will be thrown away ends early (its staging file with it).
    if (abandoned.load(std::memory_order_relaxed)) return write_failed(Error("the assembly stopped"));
    const std::span<const std::uint8_t> raw = ORV_TRY(load_chunk(store, cache, file, ref, written, buffers));
    if (Status wrote = writer.write(raw); !wrote) return write_failed(std::move(wrote).error());
    hash.update(raw);
    written += raw.size();
  }
  if (Status flushed = writer.flush(); !flushed) return write_failed(std::move(flushed).error());
  auto out = writer.into_file();
  if (!out) return fail("Flush error on " + path_text(staging) + ": " + out.error().chain());
  if (Status synced = out->sync_all(); !synced) {
    (void)out->close();
    remove_quietly_in(root, staging_rel);
    return fail(std::move(synced).error().context("Failed writing " + path_text(staging)));
  }
  if (written != file.size) {
    (void)out->close();
    remove_quietly_in(root, staging_rel);
    return fail("Assembled size mismatch for " + file.path + ": wrote " + std::to_string(written) + ", expected " +
                std::to_string(file.size));
  }
  if (const Digest32 got = hash.finish(); got != expected) {
    (void)out->close();
    // A cache file that fails its own check is reported as such (the staging file is
    // left, as after any chunk error); otherwise the file itself is wrong.
    if (std::optional<Error> bad = first_bad_chunk(store, cache, file)) return fail(std::move(*bad));
    remove_quietly_in(root, staging_rel);
    return fail("Assembled file SHA-256 mismatch for " + file.path + ": got " + to_hex(got) + ", expected " +
                file.sha256.text());
  }
  auto checked = out->stamp();
  if (!checked) {
    (void)out->close();
    remove_quietly_in(root, staging_rel);
    return fail(std::move(checked).error().context("Failed writing " + path_text(staging)));
  }
  stamp = *checked;
  if (Status closed = out->close(); !closed) {
    remove_quietly_in(root, staging_rel);
    return fail(std::move(closed).error().context("Failed writing " + path_text(staging)));
  }
  return {};
}

}  // namespace

void set_chunk_check_sizes(std::uint64_t min_file_bytes, std::uint64_t range_bytes) noexcept {
  g_check_file_bytes = min_file_bytes != 0 ? min_file_bytes : kChunkCheckFileBytes;
  g_check_range_bytes = range_bytes != 0 ? range_bytes : kCheckRangeBytes;
}

Result<File> create_staging(const platform::InstallRoot& root, const ReleaseLayout& layout, std::size_t file_number,
                            fs::path& staging_rel) {
  const fs::path& rel = layout.targets[file_number];
  const fs::path own = staging_rel_for(rel, layout.taken, layout.longest_name);
  std::optional<Error> first_error;
  for (std::size_t choice = 0; choice < kStagingChoices; ++choice) {
    fs::path staging = staging_choice(rel, choice, layout.longest_name);
    if (layout.taken.contains(path_key(staging))) continue;
    if (staging != own && layout.stagings.contains(staging_key(staging))) continue;
    auto created = create_fresh_in(root, staging);
    if (created) {
      staging_rel = std::move(staging);
      return created;
    }
    if (!first_error) {
      first_error = Error("Failed creating staging file " + path_text(root.path() / staging), std::move(created).error());
    }
    // Only a folder (left from before: never the release's) makes the next name worth
    // a try; any other failure would meet the next name alike.
    const auto st = root.stat(staging);
    if (!st || st->kind != platform::EntryKind::Directory) break;
  }
  return fail(std::move(*first_error));
}

bool stamp_is_racy(const platform::InstallRoot& root, const platform::FileStamp& stamp) {
  return !settled(stamp, settled_before_now(root.time_step()));
}

bool still_as_checked(const platform::InstallRoot& root, const Staged& staged, const ManifestFile& file,
                      const Digest32& expected) {
  auto opened = open_read_in(root, staged.staging_rel);
  if (!opened) return false;
  const auto before = opened->stamp();
  if (!before) return false;
  if (*before == staged.stamp && !staged.racy) return true;
  if (before->size != file.size) return false;
  // A long file is read back on several threads, each chunk against its own digest: the
  // file's digest was taken of the very bytes its chunks' digests cover when it was
  // checked, so a change since then shows in one of them as it would in the file's.
  const std::vector<CheckRange> ranges = tiling_ranges(file);
  bool same = false;
  if (ranges.empty()) {
    const auto digest = hash_file(*opened, file.size);
    same = digest && *digest == expected;
  } else {
    same = holds_its_chunks(root, staged.staging_rel, *before, file, ranges);
  }
  const auto after = opened->stamp();
  return same && after && *after == *before;
}

Result<bool> needs_build(const ChunkStore& store, const platform::InstallRoot& root, std::size_t file_number,
                         const ReleaseLayout& layout) {
  const ManifestFile& file = store.index().manifest.files[file_number];
  const fs::path& rel = layout.targets[file_number];
  const Digest32 expected = ORV_TRY(file.sha256.digest());
  // A file the reuse scan found wrong is not hashed again while it keeps the stamp it
  // was judged under (the ones it found intact are settled before the build).
  bool known_wrong = false;
  if (const std::optional<FileVerdict> verdict = store.file_verdict(file_number); verdict && !verdict->intact) {
    known_wrong = current_stamp(root, rel) == verdict->stamp;
  }
  if (rel.has_parent_path()) {
    if (Status made = make_dirs_in(root, rel.parent_path()); !made) {
      return fail(std::move(made).error().context("creating folder " + path_text(root.path() / rel.parent_path())));
    }
  }
  return known_wrong || !is_intact(root, rel, file.size, expected);
}

Result<std::optional<Staged>> prepare_file(const ChunkStore& store, const platform::InstallRoot& root,
                                           const platform::InstallRoot& cache, std::size_t file_number,
                                           const ReleaseLayout& layout, const std::atomic<bool>& abandoned) {
  if (!ORV_TRY(needs_build(store, root, file_number, layout))) return std::nullopt;
  const ManifestFile& file = store.index().manifest.files[file_number];
  const Digest32 expected = ORV_TRY(file.sha256.digest());
  Staged staged;
  staged.target_rel = layout.targets[file_number];
  File created = ORV_TRY(create_staging(root, layout, file_number, staged.staging_rel));
  if (Status built = rebuild_file(store, root, cache, file, expected, std::move(created), staged.staging_rel,
                                  abandoned, staged.stamp);
      !built) {
    return fail(std::move(built).error());
  }
  staged.racy = stamp_is_racy(root, staged.stamp);
  return staged;
}

Status finish_file(const ChunkStore& store, const platform::InstallRoot& root, const platform::InstallRoot& cache,
                   std::size_t file_number, const ReleaseLayout& layout, const std::atomic<bool>& abandoned,
                   const Result<std::optional<Staged>>& prepared) {
  if (!prepared) return fail(prepared.error());
  if (!*prepared) return {};
  const Staged& staged = **prepared;
  const ManifestFile& file = store.index().manifest.files[file_number];
  const Digest32 expected = ORV_TRY(file.sha256.digest());
  if (still_as_checked(root, staged, file, expected)) return replace_target(root, staged.staging_rel, staged.target_rel);
  // Changed since it was checked: built again, and put in place at once.
  remove_quietly_in(root, staged.staging_rel);
  const std::optional<Staged> rebuilt = ORV_TRY(prepare_file(store, root, cache, file_number, layout, abandoned));
  if (!rebuilt) return {};
  return replace_target(root, rebuilt->staging_rel, rebuilt->target_rel);
}

}  // namespace orv
