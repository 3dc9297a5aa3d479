// Release trees for tests and benchmarks: deterministic file contents of a chosen size,
// laid out like a game install, plus small file helpers.
//
// Everything is a pure function of its arguments and the seed, so two calls with the
// same arguments write identical bytes. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"

namespace orv::test {

// What write_release_tree writes.
struct TreeSpec {
  std::uint64_t total_bytes = 8 << 20;  // sum of all file sizes (approximately: +-1 file rounding)
  std::size_t file_count = 8;           // at least 1: the executable
  std::uint64_t seed = 1;
  // Fraction of 64 KiB blocks filled with repetitive text instead of random bytes
  // (0 = incompressible, 1 = all text).
  double text_fraction = 0.5;
  std::string exe_rel_path = "UEHalvorn.exe";
};

struct TreeFile {
  std::string path;  // relative, '/' separators
  std::uint64_t size = 0;
};

// Writes a release tree under `dir` (created when missing): the executable (starting
// with "MZ") and file_count - 1 further files in sub-directories, a few small
// configuration files and large content packs that take most of the bytes. Returns
// the files in the order written. Errors: file-system failures.
[[nodiscard]] Result<std::vector<TreeFile>> write_release_tree(const std::filesystem::path& dir, const TreeSpec& spec);

// `size` deterministic bytes from `seed`; text_fraction as in TreeSpec.
[[nodiscard]] Bytes make_content(std::uint64_t size, std::uint64_t seed, double text_fraction = 0.0);

// `chunks` chunks' worth of incompressible bytes from `seed` in which the chunker finds
// no cut: every chunk is as large as a chunk may be (FASTCDC_MAX_SIZE).
[[nodiscard]] Bytes make_uncut_content(std::size_t chunks, std::uint64_t seed);

// Writes `data` to `path`, creating parent directories, replacing any file.
[[nodiscard]] Status write_file(const std::filesystem::path& path, std::string_view data);
[[nodiscard]] Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);
// The whole file. Errors: it cannot be opened or read.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// SHA-256 of a file's contents as 64 lowercase hex digits. Errors: open or read failures.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

// Relative path (generic form) -> SHA-256 of every regular file under `dir`, the chunk
// cache (".hv_chunks") aside; "?" for a file that cannot be read.
[[nodiscard]] std::map<std::string, std::string> tree_digests(const std::filesystem::path& dir);

}  // namespace orv::test
