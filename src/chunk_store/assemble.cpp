// ChunkStore::assemble_files: writes the release into the install directory, replacing
// a file only by a complete copy that was forced to disk and checked.
#include <algorithm>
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

// Decodes and checks one chunk reference from the cache and appends it to the writer.
Status append_chunk(const ChunkStore& store, const ManifestFile& file, const ManifestChunk& ref,
                    BufferedWriter& writer, Sha256& hash, std::uint64_t& written) {
  if (ref.offset != written) {
    return fail("Offset mismatch assembling " + file.path + ": expected " + std::to_string(written) + ", got " +
                std::to_string(ref.offset));
  }
  const Digest32 digest = ORV_TRY(parse_hex_digest32(ref.hash));
  const auto index = store.index().index_of(digest);
  if (!index) return fail("Missing chunk " + ref.hash + " in index");
  const UniqueChunk& chunk = store.index().unique_chunks[*index];
  const fs::path cache_file = store.chunk_path(chunk.hash_hex);
  auto compressed = read_whole_file(cache_file);
  if (!compressed) return fail("Failed reading cached chunk " + path_text(cache_file), std::move(compressed).error());
  auto raw = decode_verify_chunk(*compressed, chunk.digest, chunk.raw_size);
  if (!raw) {
    return fail("Chunk verification error during assembly: " +
                ChunkStoreError::corrupt(std::move(raw).error()).message());
  }
  if (Status wrote = writer.write(*raw); !wrote) return wrote;
  hash.update(*raw);
  written += raw->size();
  return {};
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

// Rebuilds `target` from the cache through `staging`, then renames it into place.
Status rebuild_file(const ChunkStore& store, const ManifestFile& file, const Digest32& expected,
                    const fs::path& target, const fs::path& staging) {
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
    remove_file_quietly(staging);
    return fail("Assembled file SHA-256 mismatch for " + file.path + ": got " + to_hex(got) + ", expected " +
                file.sha256);
  }
  if (Status closed = out->close(); !closed) return closed;
  return replace_target(staging, target);
}

// One file of the release: left alone when intact, otherwise rebuilt.
Status assemble_file(const ChunkStore& store, const ManifestFile& file) {
  const fs::path rel = ORV_TRY(sanitize_manifest_path(file.path));
  const Digest32 expected = ORV_TRY(parse_hex_digest32(file.sha256));
  const fs::path target = store.install_dir() / rel;
  if (Status made = create_dir_all(target.parent_path()); !made) return made;
  if (is_intact(target, file.size, expected)) return {};
  const std::string name = target.has_filename() ? path_text(target.filename()) : std::string("target");
  return rebuild_file(store, file, expected, target, target.parent_path() / (name + ".part"));
}

}  // namespace

Result<std::uint64_t> ChunkStore::assemble_files(const AssembleProgress& progress) const {
  if (present_count() < chunk_count()) {
    return fail("Cannot assemble files: have " + std::to_string(present_count()) + "/" +
                std::to_string(chunk_count()) + " unique chunks");
  }
  const std::vector<ManifestFile>& files = index_->manifest.files;
  std::uint64_t done = 0;
  for (const ManifestFile& file : files) {
    if (Status ok = assemble_file(*this, file); !ok) return fail(std::move(ok).error());
    ++done;
    if (progress) progress(done, files.size(), file.path);
  }
  return done;
}

}  // namespace orv
