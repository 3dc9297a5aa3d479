// ChunkStore::assemble_files: writes the release into the install directory, replacing
// a file only by a complete copy that was forced to disk and checked.
//
// Files are tested and built on several threads at once, but renamed into place
// strictly in manifest order by the calling thread: after a failure (or a kill) every
// earlier file is final and every later one untouched. Staging files of later files
// built before the failure are removed again.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_io.h"
#include "chunk_store/worker_group.h"
#include "core/sha256.h"
#include "manifest/validation.h"
#include "platform/platform.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAssemblyBufferBytes = 512 * 1024;

// SHA-256 of a file's content from the current position (`size` is only a hint).
Result<Digest32> hash_file(File& file, std::uint64_t size) {
  Sha256 hash;
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kAssemblyBufferBytes, size + 1)));
  for (;;) {
    const std::size_t n = ORV_TRY(file.read_some(buffer));
    if (n == 0) return hash.finish();
    hash.update(std::span<const std::uint8_t>(buffer.data(), n));
  }
}

// Whether `target` already holds exactly the release file: a regular file (not a
// directory, a link or a special file) of the right length whose SHA-256 matches.
// Any failure only means "not intact".
bool is_intact(const fs::path& target, std::uint64_t size, const Digest32& expected) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  if (fs::file_size(target, ec) != size || ec) return false;
  auto file = File::open_read(target);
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

// Finds the chunk of a reference in the index and its cache file.
Result<const UniqueChunk*> chunk_of_ref(const ChunkStore& store, const ManifestChunk& ref) {
  const Digest32 digest = ORV_TRY(parse_hex_digest32(ref.hash));
  const auto index = store.index().index_of(digest);
  if (!index) return fail("Missing chunk " + ref.hash + " in index");
  return &store.index().unique_chunks[*index];
}

Result<Bytes> read_cached_chunk(const ChunkStore& store, const UniqueChunk& chunk) {
  const fs::path cache_file = store.chunk_path(chunk.hash_hex);
  auto compressed = read_whole_file(cache_file);
  if (!compressed) return fail("Failed reading cached chunk " + path_text(cache_file), std::move(compressed).error());
  return compressed;
}

Error chunk_verification_error(std::string text) {
  return Error("Chunk verification error during assembly: " + ChunkStoreError::corrupt(std::move(text)).message());
}

// Decodes one chunk reference from the cache and appends it to the writer. The chunk's
// own digest is not computed here: the file's digest, computed over the same bytes,
// covers every chunk of it, and `first_bad_chunk` names the culprit when it fails.
Status append_chunk(const ChunkStore& store, const ManifestFile& file, const ManifestChunk& ref,
                    BufferedWriter& writer, Sha256& hash, std::uint64_t& written) {
  if (ref.offset != written) {
    return fail("Offset mismatch assembling " + file.path + ": expected " + std::to_string(written) + ", got " +
                std::to_string(ref.offset));
  }
  const UniqueChunk& chunk = *ORV_TRY(chunk_of_ref(store, ref));
  const Bytes compressed = ORV_TRY(read_cached_chunk(store, chunk));
  auto raw = decode_chunk_unhashed(compressed, chunk.raw_size);
  if (!raw) return fail(chunk_verification_error(std::move(raw).error()));
  if (Status wrote = writer.write(*raw); !wrote) return wrote;
  hash.update(*raw);
  written += raw->size();
  return {};
}

// After a file digest mismatch: the first chunk of the file whose cache file now fails
// its full check, as the error to report, if any.
std::optional<Error> first_bad_chunk(const ChunkStore& store, const ManifestFile& file) {
  for (const ManifestChunk& ref : file.chunks) {
    auto chunk = chunk_of_ref(store, ref);
    if (!chunk) return std::nullopt;
    auto compressed = read_cached_chunk(store, **chunk);
    if (!compressed) return std::move(compressed).error();
    if (auto bad = verify_chunk_payload(*compressed, (*chunk)->digest, (*chunk)->raw_size)) {
      return chunk_verification_error(std::move(*bad));
    }
  }
  return std::nullopt;
}

// Moves the checked staging file over the target. A read-only target is made writable
// first (a link is never followed: only the release's own file is touched).
Status replace_target(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (!ec && !fs::is_symlink(st) && platform::is_readonly(target)) (void)platform::set_readonly(target, false);
  if (Status renamed = rename_replace(staging, target); !renamed) {
    return fail("Failed atomic rename " + path_text(staging) + " -> " + path_text(target), std::move(renamed).error());
  }
  return {};
}

// A file built and checked under its staging name, to be renamed over its target.
struct Staged {
  fs::path staging;
  fs::path target;
};

// Rebuilds `target` from the cache through `staging`, forced to disk and checked.
Status rebuild_file(const ChunkStore& store, const ManifestFile& file, const Digest32& expected,
                    const fs::path& staging) {
  auto created = File::create_truncate(staging);
  if (!created) return fail("Failed creating staging file " + path_text(staging), std::move(created).error());
  BufferedWriter writer(std::move(*created));
  Sha256 hash;
  std::uint64_t written = 0;
  for (const ManifestChunk& ref : file.chunks) {
    if (Status ok = append_chunk(store, file, ref, writer, hash, written); !ok) return ok;
  }
  if (Status flushed = writer.flush(); !flushed) return flushed;
  auto out = writer.into_file();
  if (!out) return fail("Flush error on " + path_text(staging) + ": " + out.error().chain());
  if (Status synced = out->sync_all(); !synced) return synced;
  if (written != file.size) {
    remove_file_quietly(staging);
    return fail("Assembled size mismatch for " + file.path + ": wrote " + std::to_string(written) + ", expected " +
                std::to_string(file.size));
  }
  if (const Digest32 got = hash.finish(); got != expected) {
    // A cache file that fails its own check is reported as such (the staging file is
    // left, as after any chunk error); otherwise the file itself is wrong.
    if (std::optional<Error> bad = first_bad_chunk(store, file)) return fail(std::move(*bad));
    remove_file_quietly(staging);
    return fail("Assembled file SHA-256 mismatch for " + file.path + ": got " + to_hex(got) + ", expected " +
                file.sha256);
  }
  return out->close();
}

// One file of the release: nothing to do when intact (none), otherwise rebuilt and
// checked under its staging name, ready to be renamed into place.
Result<std::optional<Staged>> prepare_file(const ChunkStore& store, const ManifestFile& file) {
  const fs::path rel = ORV_TRY(sanitize_manifest_path(file.path));
  const Digest32 expected = ORV_TRY(parse_hex_digest32(file.sha256));
  const fs::path target = store.install_dir() / rel;
  if (Status made = create_dir_all(target.parent_path()); !made) return fail(std::move(made).error());
  if (is_intact(target, file.size, expected)) return std::nullopt;
  const std::string name = target.has_filename() ? path_text(target.filename()) : std::string("target");
  Staged staged{target.parent_path() / (name + ".part"), target};
  if (Status built = rebuild_file(store, file, expected, staged.staging); !built) return fail(std::move(built).error());
  return staged;
}

Status finish_file(const Result<std::optional<Staged>>& prepared) {
  if (!prepared) return fail(prepared.error());
  if (!*prepared) return {};
  return replace_target((*prepared)->staging, (*prepared)->target);
}

// Whether files may be built side by side: no two targets are the same file or one
// lies inside the other (compared without case, as some platforms do), so no two
// builds share a staging file and no build creates a directory where an earlier file
// is due. A manifest that fails this (it may, nothing forbids it) is assembled one file
// after another.
bool targets_independent(const std::vector<ManifestFile>& files) {
  std::set<std::string> seen;
  for (const ManifestFile& file : files) {
    auto rel = sanitize_manifest_path(file.path);
    if (!rel) continue;  // fails on its own turn
    std::string key = rel->generic_string();
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!seen.insert(key).second) return false;
  }
  // One target inside another: "a" and "a/b" sort next to each other apart from names
  // between them that extend "a" (such as "a.txt"), so test every later key with the
  // prefix "a".
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    for (auto later = std::next(it); later != seen.end() && later->starts_with(*it); ++later) {
      if ((*later)[it->size()] == '/') return false;
    }
  }
  return true;
}

// The files handed out to the builder threads, their outcomes and how far the calling
// thread has renamed them into place.
class AssemblyQueue {
 public:
  AssemblyQueue(std::size_t files, std::size_t ahead) : outcomes_(files), ahead_(ahead) {}

  // The next file to build, once it is at most `ahead` files past the last one
  // renamed; none when everything is handed out or the assembly stopped.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || next_ >= outcomes_.size() || next_ < renamed_ + ahead_; });
    if (stopped_ || next_ >= outcomes_.size()) return std::nullopt;
    return next_++;
  }

  void put(std::size_t k, Result<std::optional<Staged>> outcome) {
    {
      const std::lock_guard lock(mu_);
      outcomes_[k] = std::move(outcome);
    }
    changed_.notify_all();
  }

  // Waits for file k's outcome and takes it.
  Result<std::optional<Staged>> wait_for(std::size_t k) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return outcomes_[k].has_value(); });
    return std::move(*std::exchange(outcomes_[k], std::nullopt));
  }

  void renamed(std::size_t count) {
    {
      const std::lock_guard lock(mu_);
      renamed_ = count;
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
  void discard_staged() {
    const std::lock_guard lock(mu_);
    for (auto& outcome : outcomes_) {
      if (outcome && *outcome && **outcome) remove_file_quietly((**outcome)->staging);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<std::optional<Staged>>>> outcomes_;
  std::size_t ahead_;
  std::size_t next_ = 0;
  std::size_t renamed_ = 0;
  bool stopped_ = false;
};

// Files built ahead of the one being renamed, per builder thread: enough that no
// builder idles behind a large file, few enough that little is left to discard.
constexpr std::size_t kFilesAheadPerThread = 4;

}  // namespace

Result<std::uint64_t> ChunkStore::assemble_files(const AssembleProgress& progress) const {
  if (present_count() < chunk_count()) {
    return fail("Cannot assemble files: have " + std::to_string(present_count()) + "/" +
                std::to_string(chunk_count()) + " unique chunks");
  }
  const std::vector<ManifestFile>& files = index_->manifest.files;
  const std::size_t threads = targets_independent(files) ? store_threads_for(files.size()) : 1;
  AssemblyQueue queue(files.size(), threads * kFilesAheadPerThread);
  std::optional<WorkerGroup> builders;
  if (threads > 1) {
    builders.emplace(threads, [&] {
      while (const std::optional<std::size_t> k = queue.take()) queue.put(*k, prepare_file(*this, files[*k]));
    });
  }
  // Whatever way this ends (an error, or an exception from the progress callback), the
  // builders stop and what they built ahead is removed.
  struct Finish {
    AssemblyQueue& queue;
    std::optional<WorkerGroup>& builders;
    ~Finish() {
      queue.stop();
      if (builders) builders->join();
      queue.discard_staged();
    }
  } finish{queue, builders};
  const bool parallel = builders && builders->started() > 0;
  std::uint64_t done = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const Result<std::optional<Staged>> prepared = parallel ? queue.wait_for(k) : prepare_file(*this, files[k]);
    if (Status ok = finish_file(prepared); !ok) return fail(std::move(ok).error());
    queue.renamed(k + 1);
    ++done;
    if (progress) progress(done, files.size(), files[k].path);
  }
  return done;
}

}  // namespace orv
