#include "manifest/validation.h"

#include <limits>
#include <string>

#include "core/encoding.h"

namespace orv {

namespace {

std::filesystem::path utf8_path(std::string_view segment) {
  return std::filesystem::path(std::u8string(segment.begin(), segment.end()));
}

}  // namespace

Result<std::filesystem::path> sanitize_manifest_path(std::string_view text) {
  std::string p(trim_unicode(text));
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p.find('\0') != std::string::npos) return fail("Empty or null-containing manifest file path");
  if (p.front() == '/' || p.find(':') != std::string::npos)
    return fail("Absolute or drive-prefixed path rejected: " + std::string(text));

  std::filesystem::path out;
  bool first = true;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view segment = std::string_view(p).substr(start, end - start);
    start = end + 1;
    if (segment == ".." || (first && segment == "."))
      return fail("Disallowed path traversal component in manifest: " + std::string(text));
    first = false;
    if (segment.empty() || segment == ".") continue;
    out /= utf8_path(segment);
  }
  return out;
}

Error chunk_size_overflow_error(std::string_view path) {
  return Error("Chunk size overflow in " + std::string(path));
}

namespace {

// Checks one file's chunks, adding them to `table`.
Status validate_chunks(const ManifestFile& file, UniqueChunkTable& table) {
  std::uint64_t sum = 0;
  for (const ManifestChunk& chunk : file.chunks) {
    auto digest = parse_hex_digest32(chunk.hash);
    if (!digest) return fail("Invalid chunk sha256 " + chunk.hash + " in " + file.path, digest.error());
    if (chunk.offset != sum) {
      return fail("Non-contiguous chunk offset in " + file.path + ": expected " + std::to_string(sum) + ", got " +
                  std::to_string(chunk.offset));
    }
    if (chunk.size == 0 && file.size != 0) return fail("Zero-sized chunk in non-empty file " + file.path);
    if (chunk.size > std::numeric_limits<std::uint64_t>::max() - sum) return fail(chunk_size_overflow_error(file.path));
    sum += chunk.size;
    auto [it, inserted] = table.try_emplace(*digest, ChunkSizes{chunk.size, chunk.zstd_size});
    if (!inserted && it->second.raw_size != chunk.size) {
      return fail("Conflicting raw size for chunk " + chunk.hash + ": " + std::to_string(it->second.raw_size) + " vs " +
                  std::to_string(chunk.size));
    }
  }
  if (sum != file.size) {
    return fail("Chunk sizes sum to " + std::to_string(sum) + " but file " + file.path + " declares size " +
                std::to_string(file.size));
  }
  return {};
}

}  // namespace

Result<UniqueChunkTable> validate_manifest(const Manifest& manifest) {
  if (auto exe = sanitize_manifest_path(manifest.exe_rel_path); !exe)
    return fail("Invalid exeRelPath in signed manifest", exe.error());
  UniqueChunkTable table;
  for (const ManifestFile& file : manifest.files) {
    if (auto path = sanitize_manifest_path(file.path); !path) return fail(path.error());
    if (auto digest = parse_hex_digest32(file.sha256); !digest)
      return fail("Invalid file sha256 for " + file.path, digest.error());
    if (auto s = validate_chunks(file, table); !s) return fail(s.error());
  }
  return table;
}

}  // namespace orv
