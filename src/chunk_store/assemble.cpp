// ChunkStore::assemble_files: writes the release into the install directory, replacing
// a file only by a complete copy that was forced to disk and checked.
//
// Files are tested and built on several threads at once, but renamed into place
// strictly in manifest order by the calling thread: after a failure (or a kill) every
// earlier file is final and every later one untouched. Staging files of later files
// built before the failure are removed again.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <span>
#include <string>
#include <utility>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_io.h"
#include "chunk_store/intact_file.h"
#include "chunk_store/worker_group.h"
#include "core/sha256.h"
#include "manifest/validation.h"
#include "platform/platform.h"

namespace orv {

// Every path the release takes: its files and each folder above them, as generic text.
using TakenPaths = std::set<std::string>;

// What the layout check works out, kept for the assembly of the same release.
struct ReleaseLayout {
  ReleaseIndexPtr index;                     // the release it was worked out for
  std::vector<std::filesystem::path> targets;  // each file's path, by manifest position
  TakenPaths taken;
  bool independent = false;  // whether files may be built side by side
};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAssemblyBufferBytes = 512 * 1024;

// SHA-256 of a file's content from the current position (`size` is only a hint).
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
    buffer_.insert(buffer_.end(), data.begin(), data.end());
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
  const Digest32 digest = ORV_TRY(parse_hex_digest32(ref.hash));
  const auto index = store.index().index_of(digest);
  if (!index) return fail("Missing chunk " + ref.hash + " in index");
  return &store.index().unique_chunks[*index];
}

// The compressed bytes of a chunk's cache file, read no further than the largest valid
// frame of the chunk.
Result<Bytes> read_cached_chunk(const ChunkStore& store, const platform::InstallRoot& cache,
                                const UniqueChunk& chunk) {
  auto compressed = open_read_in(cache, store.chunk_rel(chunk.hash_hex)).and_then([&](File f) {
    return read_capped(f, max_cached_chunk_bytes(chunk));
  });
  if (!compressed) {
    return fail("Failed reading cached chunk " + path_text(store.chunk_path(chunk.hash_hex)),
                std::move(compressed).error());
  }
  return compressed;
}

Error chunk_verification_error(std::string text) {
  return Error("Chunk verification error during assembly: " + ChunkStoreError::corrupt(std::move(text)).message());
}

// Reads and decodes the chunk of one reference from the cache, into `scratch` (valid
// until its next use). The chunk's own digest is
// not computed here: the file's digest, computed over the same bytes, covers every
// chunk of it, and first_bad_chunk names the culprit when it fails.
Result<std::span<const std::uint8_t>> load_chunk(const ChunkStore& store, const platform::InstallRoot& cache,
                                                 const ManifestFile& file, const ManifestChunk& ref,
                                                 std::uint64_t written, DecodeScratch& scratch) {
  if (ref.offset != written) {
    return fail("Offset mismatch assembling " + file.path + ": expected " + std::to_string(written) + ", got " +
                std::to_string(ref.offset));
  }
  const UniqueChunk& chunk = *ORV_TRY(chunk_of_ref(store, ref));
  const Bytes compressed = ORV_TRY(read_cached_chunk(store, cache, chunk));
  auto raw = decode_chunk_unhashed(compressed, chunk.raw_size, scratch);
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

// Moves the checked staging file over the target. A read-only target is made writable
// first (a link is never followed: only the release's own file is touched).
Status replace_target(const platform::InstallRoot& root, const fs::path& staging_rel, const fs::path& target_rel) {
  if (auto st = root.stat(target_rel); st && st->kind == platform::EntryKind::Regular && st->readonly) {
    (void)root.set_readonly(target_rel, false);
  }
  if (Status renamed = rename_in(root, staging_rel, target_rel); !renamed) {
    return fail("Failed atomic rename " + path_text(root.path() / staging_rel) + " -> " +
                    path_text(root.path() / target_rel),
                std::move(renamed).error());
  }
  return {};
}

// Rebuilds a release file from the cache under `staging_rel`, forced to disk and
// checked, ready to be renamed into place. The staging file is made fresh (whatever
// held its name is removed, never written through).
Status rebuild_file(const ChunkStore& store, const platform::InstallRoot& root, const platform::InstallRoot& cache,
                    const ManifestFile& file, const Digest32& expected, const fs::path& staging_rel,
                    const std::atomic<bool>& abandoned) {
  const fs::path staging = root.path() / staging_rel;
  auto created = create_fresh_in(root, staging_rel);
  if (!created) return fail("Failed creating staging file " + path_text(staging), std::move(created).error());
  BufferedWriter writer(std::move(*created));
  Sha256 hash;
  std::uint64_t written = 0;
  DecodeScratch scratch;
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
    const std::span<const std::uint8_t> raw = ORV_TRY(load_chunk(store, cache, file, ref, written, scratch));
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
                file.sha256);
  }
  if (Status closed = out->close(); !closed) {
    remove_quietly_in(root, staging_rel);
    return fail(std::move(closed).error().context("Failed writing " + path_text(staging)));
  }
  return {};
}

// Whether two digest texts name the same digest (either case).
bool same_digest_text(const std::string& a, const std::string& b) {
  const auto da = parse_hex_digest32(a);
  const auto db = parse_hex_digest32(b);
  return da && db ? *da == *db : a == b;
}

// The staging name of `rel`: "<name>.part" unless a path of the release takes it, then
// "<name>.tmp.<k>.part" for the first k that none does. Both forms are names the reuse
// scan never reads as content.
fs::path staging_rel_for(const fs::path& rel, const TakenPaths& taken) {
  const std::string name = rel.has_filename() ? path_text(rel.filename()) : std::string("target");
  fs::path staging = rel.parent_path() / (name + ".part");
  for (std::uint64_t k = 0; taken.contains(staging.generic_string()); ++k) {
    staging = rel.parent_path() / (name + ".tmp." + std::to_string(k) + ".part");
  }
  return staging;
}

// A file built and checked under its staging name, to be renamed over its target.
struct Staged {
  fs::path staging_rel;
  fs::path target_rel;
};

// Whether file `file_number` must be built (false when its target already holds it),
// once the folder it goes in exists.
Result<bool> needs_build(const ChunkStore& store, const platform::InstallRoot& root, std::size_t file_number,
                         const ReleaseLayout& layout) {
  const ManifestFile& file = store.index().manifest.files[file_number];
  const fs::path& rel = layout.targets[file_number];
  const Digest32 expected = ORV_TRY(parse_hex_digest32(file.sha256));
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

// One file of the release: nothing to do when intact (none), otherwise rebuilt and
// checked under its staging name, ready to be renamed into place.
Result<std::optional<Staged>> prepare_file(const ChunkStore& store, const platform::InstallRoot& root,
                                           const platform::InstallRoot& cache, std::size_t file_number,
                                           const ReleaseLayout& layout, const std::atomic<bool>& abandoned) {
  if (!ORV_TRY(needs_build(store, root, file_number, layout))) return std::nullopt;
  const ManifestFile& file = store.index().manifest.files[file_number];
  const Digest32 expected = ORV_TRY(parse_hex_digest32(file.sha256));
  Staged staged{staging_rel_for(layout.targets[file_number], layout.taken), layout.targets[file_number]};
  if (Status built = rebuild_file(store, root, cache, file, expected, staged.staging_rel, abandoned); !built) {
    return fail(std::move(built).error());
  }
  return staged;
}

Status finish_file(const platform::InstallRoot& root, const Result<std::optional<Staged>>& prepared) {
  if (!prepared) return fail(prepared.error());
  if (!*prepared) return {};
  return replace_target(root, (*prepared)->staging_rel, (*prepared)->target_rel);
}

// Each file's path in the install directory (by manifest position) and every path the
// release takes, or an error naming two entries that cannot both be in place: one path
// listed twice with different content, or a file where another entry needs a folder.
// Checked before anything is written.
Status release_paths(const std::vector<ManifestFile>& files, std::vector<fs::path>& targets, TakenPaths& taken) {
  std::map<std::string, const ManifestFile*> by_path;
  targets.reserve(files.size());
  for (const ManifestFile& file : files) {
    fs::path rel = ORV_TRY(sanitize_manifest_path(file.path));
    auto [it, fresh] = by_path.emplace(rel.generic_string(), &file);
    if (!fresh && (it->second->size != file.size || !same_digest_text(it->second->sha256, file.sha256))) {
      return fail("Release lists " + it->second->path + " and " + file.path + " with different content at one path");
    }
    targets.push_back(std::move(rel));
  }
  for (const auto& [path, file] : by_path) taken.insert(taken.end(), path);
  for (const auto& [path, file] : by_path) {
    // The folders above a path, nearest first (its generic text has one '/' between
    // components and none at either end). A folder taken already was reached from an
    // earlier path, and every folder above it with it: the walk ends there.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
      std::string folder = path.substr(0, slash);
      if (auto clash = by_path.find(folder); clash != by_path.end()) {
        return fail("Release lists the file " + clash->second->path + " where " + file->path + " needs a folder");
      }
      if (!taken.insert(std::move(folder)).second || slash == 0) break;
    }
  }
  return {};
}

std::string fold_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether files may be built side by side: no two of them share a target or a staging
// name, and no target lies inside another, even compared without case (as some file
// systems compare names). Otherwise (a release may list one path twice) the files are
// built one after another.
bool targets_independent(const std::vector<fs::path>& rels, const TakenPaths& taken) {
  std::set<std::string> targets;
  std::set<std::string> stagings;
  for (const fs::path& rel : rels) {
    if (!targets.insert(fold_case(rel.generic_string())).second) return false;
    if (!stagings.insert(fold_case(staging_rel_for(rel, taken).generic_string())).second) return false;
  }
  for (const std::string& staging : stagings) {
    if (targets.contains(staging)) return false;
  }
  // Keys that extend a key are contiguous after it in sorted order.
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    for (auto later = std::next(it); later != targets.end() && later->starts_with(*it); ++later) {
      if ((*later)[it->size()] == '/') return false;
    }
  }
  return true;
}

// Work handed out ahead of the assembly: a whole file to build, or one chunk of a long
// file written piece by piece.
struct AheadWork {
  std::size_t file = 0;
  std::optional<std::uint64_t> chunk;
};

// The files handed out to the builder threads, their outcomes and how far the calling
// thread has renamed them into place. Before the assembly proper (while chunks still
// arrive) files whose chunks are all present may be handed out ahead of their turn, and
// long files held for writing piece by piece; once it starts, the other files are
// handed out in manifest order.
class AssemblyQueue {
 public:
  explicit AssemblyQueue(const std::vector<ManifestFile>& files)
      : files_(files), outcomes_(files.size()), thrown_(files.size()), taken_(files.size(), 0) {}

  // File k can be built ahead of the assembly: it is queued unless the assembly began,
  // it stopped, or the files handed out and not yet renamed would exceed kMaxAheadBytes
  // with it (then it waits for its turn).
  void ready(std::size_t k) {
    {
      const std::lock_guard lock(mu_);
      if (in_order_ || stopped_ || !fits(k)) return;
      ahead_bytes_ += files_[k].size;
      ready_.push_back(k);
    }
    changed_.notify_all();
  }

  // Holds file k for writing piece by piece, when the bytes handed out leave room for
  // it: the in-order build never takes it. Whether it is held.
  bool hold(std::size_t k) {
    const std::lock_guard lock(mu_);
    if (in_order_ || stopped_ || taken_[k] != 0 || !fits(k)) return false;
    ahead_bytes_ += files_[k].size;
    taken_[k] = 1;
    return true;
  }

  // A chunk of a held file to write.
  void piece(std::size_t k, std::uint64_t chunk) {
    {
      const std::lock_guard lock(mu_);
      if (stopped_) return;
      pieces_.push_back({k, chunk});
    }
    changed_.notify_all();
  }

  // The next work ahead of the assembly, pieces first; none once the assembly stopped,
  // or began and no piece is left (every piece is queued before it begins).
  std::optional<AheadWork> take_ready() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return std::nullopt;
      if (!pieces_.empty()) {
        const AheadWork work = pieces_.front();
        pieces_.pop_front();
        return work;
      }
      if (in_order_) return std::nullopt;
      if (!ready_.empty()) {
        const std::size_t k = ready_.front();
        ready_.pop_front();
        taken_[k] = 1;
        return AheadWork{k, std::nullopt};
      }
      changed_.wait(lock);
    }
  }

  // The assembly begins: the files not built ahead and not marked in `skip` (the calling
  // thread deals with those) are handed out in manifest order.
  void start_in_order(std::size_t ahead, std::vector<std::uint8_t> skip) {
    {
      const std::lock_guard lock(mu_);
      in_order_ = true;
      ahead_ = ahead;
      skip_ = std::move(skip);
      for (const std::size_t k : ready_) ahead_bytes_ -= files_[k].size;  // they wait for their turn now
      ready_.clear();
    }
    changed_.notify_all();
  }

  // The next file to build in order, once it is fewer than `ahead` files past the last
  // one renamed or the files handed out and not yet renamed leave room for it (so that a
  // long file later in the list starts while the short ones before it are renamed);
  // none when everything is handed out or the assembly stopped.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (next_ < outcomes_.size() && (taken_[next_] != 0 || (next_ < skip_.size() && skip_[next_] != 0))) ++next_;
      if (stopped_ || next_ >= outcomes_.size()) return std::nullopt;
      if (next_ < renamed_ + ahead_ || fits(next_)) {
        ahead_bytes_ += files_[next_].size;
        taken_[next_] = 1;
        return next_++;
      }
      changed_.wait(lock);
    }
  }

  // Whether file k was handed out to a builder.
  bool taken(std::size_t k) {
    const std::lock_guard lock(mu_);
    return taken_[k] != 0;
  }

  void put(std::size_t k, Result<std::optional<Staged>> outcome) {
    {
      const std::lock_guard lock(mu_);
      outcomes_[k] = std::move(outcome);
    }
    changed_.notify_all();
  }

  // An exception escaped the build of file k: it is thrown again on the calling thread
  // when file k's turn comes, as if the file had been built there.
  void put_thrown(std::size_t k, std::exception_ptr thrown) {
    {
      const std::lock_guard lock(mu_);
      thrown_[k] = std::move(thrown);
      outcomes_[k] = fail("file build ended by an exception");
    }
    changed_.notify_all();
  }

  // Waits for file k's outcome and takes it.
  Result<std::optional<Staged>> wait_for(std::size_t k) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return outcomes_[k].has_value(); });
    if (thrown_[k]) std::rethrow_exception(std::exchange(thrown_[k], nullptr));
    return std::move(*std::exchange(outcomes_[k], std::nullopt));
  }

  void renamed(std::size_t count) {
    {
      const std::lock_guard lock(mu_);
      for (; renamed_ < count; ++renamed_) {
        if (taken_[renamed_] != 0) ahead_bytes_ -= files_[renamed_].size;
      }
    }
    changed_.notify_all();
  }

  void stop() {
    {
      const std::lock_guard lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  // After the builders have ended: removes the staging files that were built but will
  // not be renamed.
  void discard_staged(const platform::InstallRoot& root) {
    const std::lock_guard lock(mu_);
    for (auto& outcome : outcomes_) {
      if (outcome && *outcome && **outcome) remove_quietly_in(root, (**outcome)->staging_rel);
    }
  }

 private:
  // The bytes of the files handed out and not yet renamed, at most (beyond the files
  // `ahead` allows): each may stand beside an older copy of itself until its turn comes,
  // and all of them are built for nothing after a failure.
  static constexpr std::uint64_t kMaxAheadBytes = std::uint64_t{1} << 30;

  // mu_ held.
  bool fits(std::size_t k) const {
    return ahead_bytes_ <= kMaxAheadBytes && files_[k].size <= kMaxAheadBytes - ahead_bytes_;
  }

  const std::vector<ManifestFile>& files_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<std::optional<Staged>>>> outcomes_;
  std::vector<std::exception_ptr> thrown_;
  std::vector<std::uint8_t> taken_;  // handed out to a builder
  std::deque<std::size_t> ready_;    // to build ahead, first come first served
  std::deque<AheadWork> pieces_;     // chunks of held files to write
  std::uint64_t ahead_bytes_ = 0;  // of the files handed out and not yet renamed
  bool in_order_ = false;
  std::size_t ahead_ = 0;
  std::vector<std::uint8_t> skip_;
  std::size_t next_ = 0;
  std::size_t renamed_ = 0;
  bool stopped_ = false;
};

// One builder thread's work: the files handed out by `take`, each built and its outcome
// (or the exception that ended it) put back for the calling thread.
// Builds file k on a builder thread and puts its outcome (or the exception that ended
// it) back for the calling thread.
void build_one(AssemblyQueue& queue, std::size_t k, const ChunkStore& store, const platform::InstallRoot& root,
               const platform::InstallRoot& cache, const ReleaseLayout& layout, const std::atomic<bool>& abandoned) {
  try {
    queue.put(k, prepare_file(store, root, cache, k, layout, abandoned));
  } catch (...) {
    queue.put_thrown(k, std::current_exception());
  }
}

// Files built ahead of the one being renamed, per builder thread: enough that no
// builder idles behind a large file, few enough that little is left to discard.
constexpr std::size_t kFilesAheadPerThread = 4;

// Files whose stamps are looked at together: at most this many of one folder, which is
// opened once for them.
constexpr std::size_t kStampsPerLook = 64;
// Stamps taken per thread: a stamp is one system call, and a thread's start and the
// threads' contention in the kernel cost more than a few hundred of them (on 8 cores, 4
// threads took 1.6 ms for 932 files, 1 thread 2.6 ms, 8 threads 3.7 ms).
constexpr std::size_t kStampsPerThread = 250;

// The files the reuse scan found intact that still have the stamp they were judged
// under, looked at on every processor before anything is built: there is nothing to do
// for them, so they take no turn in the build queue (a turn costs the calling thread a
// wake-up per file). The stamps of a folder's files are taken by name within the folder,
// which is opened once for them, not file by file from the install directory.
std::vector<std::uint8_t> files_still_intact(const ChunkStore& store, const platform::InstallRoot& root,
                                             const ReleaseLayout& layout) {
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  std::vector<std::uint8_t> intact(files.size(), 0);
  std::vector<FileVerdict> verdicts(files.size());
  // Keyed by the folder's text: paths compare component by component, far slower.
  std::unordered_map<fs::path::string_type, std::pair<fs::path, std::vector<std::size_t>>> by_folder;
  std::size_t candidates = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (std::optional<FileVerdict> verdict = store.file_verdict(k); verdict && verdict->intact) {
      verdicts[k] = *verdict;
      fs::path folder = layout.targets[k].parent_path();
      auto& group = by_folder[folder.native()];
      if (group.second.empty()) group.first = std::move(folder);
      group.second.push_back(k);
      ++candidates;
    }
  }
  struct Look {
    const fs::path* folder;
    std::span<const std::size_t> files;
  };
  std::vector<Look> looks;
  for (const auto& [text, group] : by_folder) {
    const auto& [folder, numbers] = group;
    for (std::size_t at = 0; at < numbers.size(); at += kStampsPerLook) {
      looks.push_back({&folder, std::span(numbers).subspan(at, std::min(kStampsPerLook, numbers.size() - at))});
    }
  }
  if (looks.empty()) return intact;
  std::atomic<std::size_t> next{0};
  const auto look_at_some = [&] {
    std::vector<fs::path> names;
    for (std::size_t n = next++; n < looks.size(); n = next++) {
      names.clear();
      for (const std::size_t k : looks[n].files) names.push_back(layout.targets[k].filename());
      const auto stamps = root.stamps_in(*looks[n].folder, names);
      if (!stamps) continue;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t k = looks[n].files[i];
        intact[k] = (*stamps)[i] == verdicts[k].stamp ? 1 : 0;  // one writer per k
      }
    }
  };
  const std::size_t wanted = (candidates + kStampsPerThread - 1) / kStampsPerThread;
  const std::size_t threads = std::min(looks.size(), store_threads_for(wanted));
  WorkerGroup helpers(threads - 1, look_at_some);
  look_at_some();
  helpers.join();
  helpers.rethrow();
  return intact;
}

}  // namespace

Result<ReleaseLayoutPtr> check_release_layout(ReleaseIndexPtr index) {
  auto layout = std::make_shared<ReleaseLayout>();
  const std::vector<ManifestFile>& files = index->manifest.files;
  if (Status placed = release_paths(files, layout->targets, layout->taken); !placed) {
    return fail(std::move(placed).error());
  }
  layout->independent = targets_independent(layout->targets, layout->taken);
  layout->index = std::move(index);
  return ReleaseLayoutPtr(std::move(layout));
}

Result<ReleaseLayoutPtr> ChunkStore::release_layout() const {
  if (layout_ && layout_->index == index_) return layout_;
  return check_release_layout(index_);
}

namespace {

// The assembly proper, once every chunk is present: the files not built ahead are built
// on the builder threads (or here, when they cannot run side by side) and every file is
// renamed into place here, in manifest order. `ahead`, the threads that built files
// ahead, ends with it.
Result<std::uint64_t> assemble_in_order(const ChunkStore& store, const ReleaseLayout& layout,
                                        const platform::InstallRoot& root, const platform::InstallRoot& cache,
                                        AssemblyQueue& queue, std::atomic<bool>& abandoned,
                                        std::optional<WorkerGroup>& ahead,
                                        const ChunkStore::AssembleProgress& progress) {
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  // Each builder forces its file to disk and waits for that: twice as many builders as
  // processors keep both the processors and the disk busy.
  const std::size_t threads = layout.independent ? disk_bound_threads_for(files.size()) : 1;
  const std::vector<std::uint8_t> still_intact = files_still_intact(store, root, layout);
  queue.start_in_order(threads * kFilesAheadPerThread, still_intact);
  std::optional<WorkerGroup> builders;
  const bool anything_to_build = std::find(still_intact.begin(), still_intact.end(), 0) != still_intact.end();
  if (threads > 1 && anything_to_build) {
    builders.emplace(threads, [&] {
      while (const std::optional<std::size_t> k = queue.take()) {
        build_one(queue, *k, store, root, cache, layout, abandoned);
      }
    });
  }
  // Whatever way this ends (an error, or an exception from the progress callback), the
  // builders stop and what they built ahead is removed.
  struct Finish {
    AssemblyQueue& queue;
    std::atomic<bool>& abandoned;
    std::optional<WorkerGroup>& builders;
    std::optional<WorkerGroup>& ahead;
    const platform::InstallRoot& root;
    ~Finish() {
      queue.stop();
      abandoned = true;
      if (builders) builders->join();
      if (ahead) ahead->join();
      queue.discard_staged(root);
    }
  } finish{queue, abandoned, builders, ahead, root};
  const bool parallel = builders && builders->started() > 0;
  std::uint64_t done = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    Result<std::optional<Staged>> prepared = std::nullopt;
    if (still_intact[k] == 0) {
      prepared = parallel || queue.taken(k) ? queue.wait_for(k)
                                            : prepare_file(store, root, cache, k, layout, abandoned);
    }
    if (Status ok = finish_file(root, prepared); !ok) return fail(std::move(ok).error());
    queue.renamed(k + 1);
    ++done;
    if (progress) progress(done, files.size(), files[k].path);
  }
  return done;
}

Status all_chunks_present(const ChunkStore& store) {
  if (store.present_count() < store.chunk_count()) {
    return fail("Cannot assemble files: have " + std::to_string(store.present_count()) + "/" +
                std::to_string(store.chunk_count()) + " unique chunks");
  }
  return {};
}

// Threads that build files ahead of the assembly: one per processor. They share the
// processors with the download, whose own work is light, and keep the disk busy.
std::size_t ahead_threads_for(std::size_t files) { return store_threads_for(files); }

}  // namespace

Result<std::uint64_t> ChunkStore::assemble_files(const AssembleProgress& progress) const {
  if (Status present = all_chunks_present(*this); !present) return fail(std::move(present).error());
  // The layout the sync checked before fetching, unless this store was made without it.
  const ReleaseLayoutPtr layout = ORV_TRY(release_layout());
  const platform::InstallRoot root = ORV_TRY(open_install_root());
  const platform::InstallRoot cache = ORV_TRY(open_cache_root());
  AssemblyQueue queue(index_->manifest.files);
  std::atomic<bool> abandoned{false};
  std::optional<WorkerGroup> no_ahead;
  return assemble_in_order(*this, *layout, root, cache, queue, abandoned, no_ahead, progress);
}

class AssemblyAhead final : public PresenceWatch {
 public:
  AssemblyAhead(std::shared_ptr<const ChunkStore> store, ReleaseLayoutPtr layout, platform::InstallRoot root,
                platform::InstallRoot cache)
      : store_(std::move(store)),
        layout_(std::move(layout)),
        root_(std::move(root)),
        cache_(std::move(cache)),
        queue_(store_->index().manifest.files) {}

  ~AssemblyAhead() override {
    queue_.stop();
    abandoned_ = true;
    if (builders_) builders_->join();
    queue_.discard_staged(root_);
    // Long files whose last piece never came.
    for (const std::unique_ptr<PieceFile>& file : piece_files_) {
      if (file && file->out.is_open()) {
        (void)file->out.close();
        remove_quietly_in(root_, file->staging_rel);
      }
    }
  }

  AssemblyAhead(const AssemblyAhead&) = delete;
  AssemblyAhead& operator=(const AssemblyAhead&) = delete;

  // Works out which chunks each file waits for, picks the long files written piece by
  // piece, and starts the builders. Files that cannot be built side by side, and those
  // the reuse scan found intact (the assembly looks at them again), are left to the
  // assembly.
  void begin() {
    const ReleaseIndex& index = store_->index();
    const std::vector<ManifestFile>& files = index.manifest.files;
    missing_.assign(files.size(), 0);
    waiting_.assign(files.size(), 0);
    counted_.assign(index.chunk_count(), 0);
    piece_files_.resize(files.size());
    if (!layout_->independent) return;
    std::vector<std::pair<std::uint64_t, std::size_t>> uses;  // (chunk, file), each once
    std::size_t held = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (const std::optional<FileVerdict> verdict = store_->file_verdict(f); verdict && verdict->intact) continue;
      const std::size_t first = uses.size();
      bool known = true;
      for (const ManifestChunk& ref : files[f].chunks) {
        const auto digest = parse_hex_digest32(ref.hash);
        const auto chunk = digest ? index.index_of(*digest) : std::nullopt;
        if (!chunk) {
          known = false;  // the assembly reports it
          break;
        }
        uses.emplace_back(*chunk, f);
      }
      if (!known) {
        uses.resize(first);
        continue;
      }
      std::sort(uses.begin() + static_cast<std::ptrdiff_t>(first), uses.end());
      uses.erase(std::unique(uses.begin() + static_cast<std::ptrdiff_t>(first), uses.end()), uses.end());
      missing_[f] = uses.size() - first;
      waiting_[f] = 1;
      if (files[f].size >= kLongFileBytes && held < kMaxPieceFiles && tiles(files[f]) && queue_.hold(f)) {
        piece_files_[f] = std::make_unique<PieceFile>();
        piece_files_[f]->pending = missing_[f];
        waiting_[f] = 0;
        ++held;
      }
    }
    std::sort(uses.begin(), uses.end());
    first_use_.assign(index.chunk_count() + 1, 0);
    users_.reserve(uses.size());
    for (const auto& [chunk, file] : uses) {
      ++first_use_[chunk + 1];
      users_.push_back(file);
    }
    for (std::size_t c = 0; c < index.chunk_count(); ++c) first_use_[c + 1] += first_use_[c];
    builders_.emplace(ahead_threads_for(files.size()), [this] {
      while (const std::optional<AheadWork> work = queue_.take_ready()) {
        if (work->chunk) {
          write_piece(work->file, *work->chunk);
        } else {
          build_one(queue_, work->file, *store_, root_, cache_, *layout_, abandoned_);
        }
      }
    });
  }

  // Counts the chunks present by now (once the store tells of new ones), and queues
  // the files that wait for nothing more and the pieces of the long files.
  void count_present() {
    const std::lock_guard lock(counts_mu_);
    for (std::size_t f = 0; f < missing_.size(); ++f) {
      if (waiting_[f] != 0 && missing_[f] == 0) ready(f);
    }
    for (std::uint64_t c = 0; c < counted_.size(); ++c) {
      if (counted_[c] == 0 && store_->is_present(c)) count(c);
    }
  }

  void chunk_present(std::uint64_t index) override {
    const std::lock_guard lock(counts_mu_);
    if (index < counted_.size() && counted_[index] == 0) count(index);
  }

  Result<std::uint64_t> finish(const ChunkStore::AssembleProgress& progress) {
    if (Status present = all_chunks_present(*store_); !present) return fail(std::move(present).error());
    // Every chunk is counted before the assembly begins, so that every piece is queued.
    count_present();
    return assemble_in_order(*store_, *layout_, root_, cache_, queue_, abandoned_, builders_, progress);
  }

 private:
  // Files at least this long are written piece by piece as their chunks arrive, at most
  // kMaxPieceFiles of them (each keeps its staging file open until it is complete).
  static constexpr std::uint64_t kLongFileBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxPieceFiles = 16;

  // A long file written piece by piece.
  struct PieceFile {
    std::mutex mu;
    bool started = false;  // the first piece looked at the target and made the staging file
    bool intact = false;   // the target already holds the release's file
    bool spoiled = false;  // a piece failed: the file is built whole at the end
    File out;              // the staging file, open while pieces are written
    fs::path staging_rel;
    std::size_t pending = 0;  // its chunks not yet written
  };

  // Whether a file's chunks follow one another from its start to its end, so that
  // writing each at its offset makes the file (otherwise it is built whole, which
  // reports the fault).
  static bool tiles(const ManifestFile& file) {
    std::uint64_t end = 0;
    for (const ManifestChunk& ref : file.chunks) {
      if (ref.offset != end || ref.size > file.size - end) return false;
      end += ref.size;
    }
    return end == file.size;
  }

  // counts_mu_ held.
  void count(std::uint64_t chunk) {
    counted_[chunk] = 1;
    if (first_use_.empty()) return;
    for (std::size_t u = first_use_[chunk]; u < first_use_[chunk + 1]; ++u) {
      const std::size_t f = users_[u];
      --missing_[f];
      if (piece_files_[f]) {
        queue_.piece(f, chunk);
      } else if (missing_[f] == 0 && waiting_[f] != 0) {
        ready(f);
      }
    }
  }

  void ready(std::size_t f) {
    waiting_[f] = 0;
    queue_.ready(f);
  }

  // The first piece of a long file: as prepare_file would, nothing is written when the
  // target already holds the file; otherwise a fresh staging file. mu held.
  void start_piece_file(std::size_t f, PieceFile& file) {
    file.started = true;
    const Result<bool> needed = needs_build(*store_, root_, f, *layout_);
    if (!needed || !*needed) {
      file.spoiled = !needed;
      file.intact = needed.has_value();
      return;
    }
    file.staging_rel = staging_rel_for(layout_->targets[f], layout_->taken);
    auto created = create_fresh_in(root_, file.staging_rel);
    if (!created) {
      file.spoiled = true;
      return;
    }
    file.out = std::move(*created);
  }

  // Writes one chunk of long file f wherever the file holds it, and starts writing it to
  // disk; the last piece finishes the file.
  void write_piece(std::size_t f, std::uint64_t chunk) {
    PieceFile& file = *piece_files_[f];
    bool write = false;
    {
      const std::lock_guard lock(file.mu);
      if (!file.started) start_piece_file(f, file);
      write = !file.intact && !file.spoiled && !abandoned_.load(std::memory_order_relaxed);
    }
    if (write && !write_chunk_of(f, chunk, file.out)) {
      const std::lock_guard lock(file.mu);
      file.spoiled = true;
    }
    {
      const std::lock_guard lock(file.mu);
      if (--file.pending != 0) return;
    }
    try {
      queue_.put(f, finish_piece_file(f, file));
    } catch (...) {
      queue_.put_thrown(f, std::current_exception());
    }
  }

  // Writes the decoded chunk at each of its places in file f. Whether it was written.
  bool write_chunk_of(std::size_t f, std::uint64_t chunk, File& out) {
    const UniqueChunk& unique = store_->index().unique_chunks[chunk];
    auto compressed = read_cached_chunk(*store_, cache_, unique);
    if (!compressed) return false;
    DecodeScratch scratch;
    auto raw = decode_chunk_unhashed(*compressed, unique.raw_size, scratch);
    if (!raw) return false;
    for (const ManifestChunk& ref : store_->index().manifest.files[f].chunks) {
      if (ref.size != raw->size()) continue;
      const auto digest = parse_hex_digest32(ref.hash);
      if (!digest || *digest != unique.digest) continue;
      if (!out.write_all_at(ref.offset, *raw)) return false;
      out.start_writeback(ref.offset, ref.size);
    }
    return true;
  }

  // Once every piece is written: the file read back, checked and forced to disk, ready
  // to be renamed. Whatever went wrong, the file is built whole as prepare_file builds
  // it, which reports the failure as the assembly always does.
  Result<std::optional<Staged>> finish_piece_file(std::size_t f, PieceFile& file) {
    const std::lock_guard lock(file.mu);
    if (file.intact) return std::nullopt;
    if (abandoned_.load(std::memory_order_relaxed)) {
      if (file.out.is_open()) {
        (void)file.out.close();
        remove_quietly_in(root_, file.staging_rel);
      }
      return fail("the assembly stopped");
    }
    if (!file.spoiled && written_file_checks(f, file)) {
      if (Status closed = file.out.close(); closed) return Staged{file.staging_rel, layout_->targets[f]};
    }
    if (file.out.is_open()) (void)file.out.close();
    return prepare_file(*store_, root_, cache_, f, *layout_, abandoned_);
  }

  // Whether the written file, read back, has the release file's length and digest, and
  // is on disk.
  bool written_file_checks(std::size_t f, PieceFile& file) {
    const ManifestFile& entry = store_->index().manifest.files[f];
    const auto expected = parse_hex_digest32(entry.sha256);
    const auto length = file.out.length();
    if (!expected || !length || *length != entry.size) return false;
    auto written = open_read_in(root_, file.staging_rel);
    if (!written) return false;
    const auto digest = hash_file(*written, entry.size);
    return digest && *digest == *expected && file.out.sync_all();
  }

  std::shared_ptr<const ChunkStore> store_;
  ReleaseLayoutPtr layout_;
  platform::InstallRoot root_;
  platform::InstallRoot cache_;
  AssemblyQueue queue_;
  std::atomic<bool> abandoned_{false};
  std::mutex counts_mu_;
  std::vector<std::size_t> missing_;     // per file: its chunks not yet present
  std::vector<std::uint8_t> waiting_;    // per file: to be built whole once complete
  std::vector<std::unique_ptr<PieceFile>> piece_files_;  // per file: the long files written piece by piece
  std::vector<std::uint8_t> counted_;    // per chunk: its presence counted
  std::vector<std::size_t> first_use_;   // per chunk: where its files start in users_
  std::vector<std::size_t> users_;       // the files of each chunk, chunk after chunk
  std::optional<WorkerGroup> builders_;  // last: they use everything above
};

Result<std::shared_ptr<AssemblyAhead>> start_assembly_ahead(const std::shared_ptr<ChunkStore>& store) {
  ReleaseLayoutPtr layout = ORV_TRY(store->release_layout());
  platform::InstallRoot root = ORV_TRY(store->open_install_root());
  platform::InstallRoot cache = ORV_TRY(store->open_cache_root());
  auto ahead = std::make_shared<AssemblyAhead>(store, std::move(layout), std::move(root), std::move(cache));
  ahead->begin();
  store->watch_presence(ahead);
  ahead->count_present();
  return ahead;
}

Result<std::uint64_t> finish_assembly(AssemblyAhead& ahead, const ChunkStore::AssembleProgress& progress) {
  return ahead.finish(progress);
}

}  // namespace orv
