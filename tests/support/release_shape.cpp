/*
 * Builds the large releases of release_shape.h without real data. make_release_shape draws
 * everything from one mt19937_64 seeded with shape.seed and takes its draws in a fixed order: file
 * sizes first for a sized release, then for each file its path, its digest and its chunk cuts. A
 * seed therefore gives the same manifest text every time. That text is assembled by string appends
 * with keys in a fixed order, and those exact bytes are both signed and optionally copied into the
 * envelope. write_release_shape then lays out the envelope and any tiny-file frames as static
 * files.
 */
#include "support/release_shape.h"

#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include <zstd.h>

#include "core/encoding.h"
#include "core/sha256.h"

namespace orv::test {

namespace {

// Bounds of a made-up chunk's length: 512 KiB and 4 MiB.
constexpr std::uint64_t kMinChunk = std::uint64_t{512} << 10;
constexpr std::uint64_t kMaxChunk = std::uint64_t{4} << 20;

// Folder and file names of the sort a game ships, about 60 characters a path.
std::string shaped_path(std::size_t n, std::mt19937_64& rng) {
  // Every piece is letters, digits, '_', '/' or '.', so the path can be spliced into the payload
  // with no JSON escaping.
  static constexpr std::array<const char*, 12> kAreas{"Environment", "Characters", "Weapons",  "Vehicles",
                                                      "Audio",       "Cinematics", "Effects",  "Interface",
                                                      "Maps",        "Materials",  "Textures", "Animations"};
  static constexpr std::array<const char*, 8> kKinds{"SM_Rock_Cliff", "T_Ground_Moss", "M_Metal_Worn", "SK_Npc_Guard",
                                                     "A_Footstep",    "P_Spark_Burst", "W_Menu_Panel", "BP_Door"};
  static constexpr std::array<const char*, 4> kExts{".uasset", ".uexp", ".ubulk", ".bnk"};
  std::string path = "Content/Paks/";
  path += kAreas[rng() % kAreas.size()];
  path += "/Sector_";
  path += std::to_string(rng() % 400);
  path += '/';
  path += kKinds[rng() % kKinds.size()];
  path += '_';
  // The index, followed by "_LOD", keeps paths distinct even when every random part repeats.
  path += std::to_string(n);
  path += "_LOD";
  path += std::to_string(rng() % 4);
  path += kExts[rng() % kExts.size()];
  return path;
}

// A made-up digest: 32 bytes from four draws, each draw split low byte first, written as hex.
std::string random_hex(std::mt19937_64& rng) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return to_hex(bytes);
}

// File sizes from a log-normal law (most files small, a few very large), scaled so
// they sum to `total`.
std::vector<std::uint64_t> sized_files(std::size_t count, std::uint64_t total, std::mt19937_64& rng) {
  // Sigma 2 gives a heavy tail, so a few draws dwarf the rest.
  std::lognormal_distribution<double> law(0.0, 2.0);
  std::vector<double> draws(count);
  double sum = 0;
  for (double& d : draws) sum += d = law(rng);
  std::vector<std::uint64_t> sizes(count);
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Each size is its share draw/sum of total, truncated and never below 1.
    sizes[i] = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(draws[i] / sum * static_cast<double>(total)));
    used += sizes[i];
  }
  // Truncation leaves the sum short, and the first file takes the shortfall: total 10 with shares
  // 0.45, 0.35 and 0.2 truncates to 4, 3 and 2, and the first file becomes 5.
  if (count > 0 && used < total) sizes[0] += total - used;
  return sizes;
}

// `first` leaves out the separating comma, so the caller's list stays valid JSON.
void append_chunk(std::string& out, std::string_view hash, std::uint64_t offset, std::uint64_t size,
                  std::uint64_t zstd_size, bool first) {
  if (!first) out += ',';
  out += R"({"hash":")";
  out += hash;
  out += R"(","offset":)" + std::to_string(offset) + R"(,"size":)" + std::to_string(size) +
         R"(,"zstdSize":)" + std::to_string(zstd_size) + "}";
}

struct TinyContent {
  std::string hash;
  std::string frame;
  std::size_t size = 0;
};

Result<std::vector<TinyContent>> tiny_contents() {
  std::vector<TinyContent> out;
  for (int i = 0; i < 8; ++i) {
    const std::string bytes = "tiny file " + std::to_string(i) + "\n";
    // The buffer starts at zstd's compress bound so one call fits, then it shrinks to the frame's
    // real size; each digest is of the raw bytes ("tiny file 0\n" is 12 bytes).
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
    if (ZSTD_isError(n)) return fail("zstd compression failed");
    frame.resize(n);
    out.push_back(TinyContent{to_hex(sha256(bytes)), std::move(frame), bytes.size()});
  }
  return out;
}

}  // namespace

Result<ShapedRelease> make_release_shape(const ReleaseShape& shape, const SigningKey& key) {
  std::mt19937_64 rng(shape.seed);
  ShapedRelease rel;
  std::vector<TinyContent> tiny;
  std::vector<std::uint64_t> sizes;
  // Tiny mode skips sized_files, so its first draws go to paths and its paths differ from a sized
  // release with the same seed.
  if (shape.tiny_files) {
    tiny = ORV_TRY(tiny_contents());
  } else {
    sizes = sized_files(shape.files, shape.total_bytes, rng);
  }
  std::string payload = R"({"version":"9.0.0","channel":"stable","exeRelPath":"UEHalvorn.exe","publishedAt":1,)";
  std::string files = R"("files":[)";
  std::uint64_t total = 0;
  for (std::size_t n = 0; n < shape.files; ++n) {
    if (n > 0) files += ',';
    files += R"({"path":")" + shaped_path(n, rng) + "\",";
    std::string chunks;
    if (shape.tiny_files) {
      // File n reuses content n mod 8. emplace keeps one frame per hash, while chunk_records
      // counts every reference: 20 files give 20 records and 8 frames.
      const TinyContent& c = tiny[n % tiny.size()];
      rel.frames.emplace(c.hash, c.frame);
      files += R"("size":)" + std::to_string(c.size) + R"(,"sha256":")" + c.hash + "\",";
      append_chunk(chunks, c.hash, 0, c.size, c.frame.size(), true);
      ++rel.chunk_records;
      total += c.size;
    } else {
      const std::uint64_t size = sizes[n];
      files += R"("size":)" + std::to_string(size) + R"(,"sha256":")" + random_hex(rng) + "\",";
      std::uniform_int_distribution<std::uint64_t> cut(kMinChunk, kMaxChunk);
      for (std::uint64_t offset = 0; offset < size;) {
        // A remainder of at most kMinChunk is taken whole with no draw; otherwise a cut is drawn
        // and clipped to what is left. A 1 MiB file with a 700 KiB cut gives chunks of 700 KiB and
        // 324 KiB.
        const std::uint64_t len = std::min(size - offset, size - offset <= kMinChunk ? kMinChunk : cut(rng));
        // The compressed size is invented as three fifths of the raw length (1 MiB gives 629145),
        // while totalZstdBytes stays 0.
        append_chunk(chunks, random_hex(rng), offset, len, len * 3 / 5, offset == 0);
        ++rel.chunk_records;
        offset += len;
      }
      total += size;
    }
    files += R"("chunks":[)" + chunks + "]}";
  }
  files += "]";
  payload += R"("totalBytes":)" + std::to_string(total) + R"(,"totalZstdBytes":0,"patchNotes":[],)" + files + "}";
  rel.total_bytes = total;
  // Taken before enveloping: the size of the signed text alone.
  rel.payload_bytes = payload.size();
  EnvelopeParts parts;
  parts.copy_key = "manifest";
  if (shape.unsigned_copy) parts.copy_json = payload;
  parts.signed_token = make_signed_token(payload, key);
  parts.public_key_hex = key.public_key_hex();
  parts.webseed_max_mbps = 50.0;
  rel.envelope = envelope_json(parts);
  return rel;
}

// Only tiny-file releases have frames, so a sized release writes manifest.json alone beside an
// empty chunks folder.
Status write_release_shape(const ShapedRelease& release, const std::filesystem::path& dir) {
  const auto dist = dir / "api" / "v1" / "dist";
  std::error_code ec;
  std::filesystem::create_directories(dist / "chunks", ec);
  if (ec) return fail("creating " + dist.string() + ": " + ec.message());
  const auto write = [](const std::filesystem::path& file, std::string_view bytes) -> Status {
    // A failed open leaves the stream failed, so the single check after the write reports it too.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail("writing " + file.string());
    return {};
  };
  if (auto s = write(dist / "manifest.json", release.envelope); !s) return s;
  for (const auto& [hash, frame] : release.frames) {
    if (auto s = write(dist / "chunks" / hash, frame); !s) return s;
  }
  return {};
}

}  // namespace orv::test
