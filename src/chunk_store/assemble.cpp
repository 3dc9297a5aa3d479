// ChunkStore::assemble_files: writes the release into the install directory, replacing
// a file only by a complete copy that was forced to disk and checked.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_io.h"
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

// Reads, decodes and checks the chunk of one reference from the cache.
Result<Bytes> load_chunk(const ChunkStore& store, const platform::InstallRoot& cache, const ManifestFile& file,
                         const ManifestChunk& ref, std::uint64_t written) {
  if (ref.offset != written) {
    return fail("Offset mismatch assembling " + file.path + ": expected " + std::to_string(written) + ", got " +
                std::to_string(ref.offset));
  }
  const Digest32 digest = ORV_TRY(parse_hex_digest32(ref.hash));
  const auto index = store.index().index_of(digest);
  if (!index) return fail("Missing chunk " + ref.hash + " in index");
  const UniqueChunk& chunk = store.index().unique_chunks[*index];
  const fs::path cache_file = store.chunk_path(chunk.hash_hex);
  // Read no further than the largest valid frame of this chunk.
  auto compressed = open_read_in(cache, store.chunk_rel(chunk.hash_hex)).and_then([&](File f) {
    return read_capped(f, max_cached_chunk_bytes(chunk));
  });
  if (!compressed) return fail("Failed reading cached chunk " + path_text(cache_file), std::move(compressed).error());
  auto raw = decode_verify_chunk(*compressed, chunk.digest, chunk.raw_size);
  if (!raw) {
    return fail("Chunk verification error during assembly: " +
                ChunkStoreError::corrupt(std::move(raw).error()).message());
  }
  return std::move(*raw);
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

// Rebuilds `target_rel` from the cache through `staging_rel`, then renames it into
// place. The staging file is made fresh (whatever held its name is removed, never
// written through); it is renamed only after its size and digest were checked.
Status rebuild_file(const ChunkStore& store, const platform::InstallRoot& root, const platform::InstallRoot& cache,
                    const ManifestFile& file, const Digest32& expected, const fs::path& target_rel,
                    const fs::path& staging_rel) {
  const fs::path staging = root.path() / staging_rel;
  auto created = create_fresh_in(root, staging_rel);
  if (!created) return fail("Failed creating staging file " + path_text(staging), std::move(created).error());
  BufferedWriter writer(std::move(*created));
  Sha256 hash;
  std::uint64_t written = 0;
  // A failed write (a full disk) leaves nothing half-written behind, not even the
  // staging file, which would only hold the space.
  const auto write_failed = [&](Error error) {
    (void)writer.into_file().and_then([](File f) { return f.close(); });
    remove_quietly_in(root, staging_rel);
    return fail(std::move(error).context("Failed writing " + path_text(staging)));
  };
  for (const ManifestChunk& ref : file.chunks) {
    Bytes raw = ORV_TRY(load_chunk(store, cache, file, ref, written));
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
    remove_quietly_in(root, staging_rel);
    return fail("Assembled file SHA-256 mismatch for " + file.path + ": got " + to_hex(got) + ", expected " +
                file.sha256);
  }
  if (Status closed = out->close(); !closed) {
    remove_quietly_in(root, staging_rel);
    return fail(std::move(closed).error().context("Failed writing " + path_text(staging)));
  }
  return replace_target(root, staging_rel, target_rel);
}

// Whether two digest texts name the same digest (either case).
bool same_digest_text(const std::string& a, const std::string& b) {
  const auto da = parse_hex_digest32(a);
  const auto db = parse_hex_digest32(b);
  return da && db ? *da == *db : a == b;
}

// Every path the release takes: its files and each folder above them, as generic text.
using TakenPaths = std::set<std::string>;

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

// One file of the release: left alone when intact, otherwise rebuilt.
Status assemble_file(const ChunkStore& store, const platform::InstallRoot& root, const platform::InstallRoot& cache,
                     const ManifestFile& file, const TakenPaths& taken) {
  const fs::path rel = ORV_TRY(sanitize_manifest_path(file.path));
  const Digest32 expected = ORV_TRY(parse_hex_digest32(file.sha256));
  if (rel.has_parent_path()) {
    if (Status made = make_dirs_in(root, rel.parent_path()); !made) {
      return fail(std::move(made).error().context("creating folder " + path_text(root.path() / rel.parent_path())));
    }
  }
  if (is_intact(root, rel, file.size, expected)) return {};
  return rebuild_file(store, root, cache, file, expected, rel, staging_rel_for(rel, taken));
}

// The release's paths, or an error naming two entries that cannot both be in place: one
// path listed twice with different content, or a file where another entry needs a
// folder. Checked before anything is written.
Result<TakenPaths> release_paths(const std::vector<ManifestFile>& files) {
  std::map<std::string, const ManifestFile*> by_path;
  for (const ManifestFile& file : files) {
    const fs::path rel = ORV_TRY(sanitize_manifest_path(file.path));
    auto [it, fresh] = by_path.emplace(rel.generic_string(), &file);
    if (!fresh && (it->second->size != file.size || !same_digest_text(it->second->sha256, file.sha256))) {
      return fail("Release lists " + it->second->path + " and " + file.path + " with different content at one path");
    }
  }
  TakenPaths taken;
  for (const auto& [path, file] : by_path) taken.insert(path);
  for (const auto& [path, file] : by_path) {
    for (fs::path up = fs::path(path).parent_path(); !up.empty(); up = up.parent_path()) {
      const std::string folder = up.generic_string();
      if (auto clash = by_path.find(folder); clash != by_path.end()) {
        return fail("Release lists the file " + clash->second->path + " where " + file->path + " needs a folder");
      }
      taken.insert(folder);
    }
  }
  return taken;
}

}  // namespace

Status check_release_layout(const std::vector<ManifestFile>& files) {
  if (auto taken = release_paths(files); !taken) return fail(std::move(taken).error());
  return {};
}

Result<std::uint64_t> ChunkStore::assemble_files(const AssembleProgress& progress) const {
  if (present_count() < chunk_count()) {
    return fail("Cannot assemble files: have " + std::to_string(present_count()) + "/" +
                std::to_string(chunk_count()) + " unique chunks");
  }
  const std::vector<ManifestFile>& files = index_->manifest.files;
  const TakenPaths taken = ORV_TRY(release_paths(files));
  const platform::InstallRoot root = ORV_TRY(open_install_root());
  const platform::InstallRoot cache = ORV_TRY(open_cache_root());
  std::uint64_t done = 0;
  for (const ManifestFile& file : files) {
    if (Status ok = assemble_file(*this, root, cache, file, taken); !ok) return fail(std::move(ok).error());
    ++done;
    if (progress) progress(done, files.size(), file.path);
  }
  return done;
}

}  // namespace orv
