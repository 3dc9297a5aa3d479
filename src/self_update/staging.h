// The pure and blocking pieces of a self-update download and swap: the running checks
// of the body as it streams in, the progress texts, and the install with roll-back.
//
// `DownloadTally` holds no I/O: the run feeds it each body piece before writing the
// piece, so limits are enforced before anything excess reaches the disk. Not
// thread-safe; one per download. The install functions are blocking calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"
#include "core/sha256.h"

namespace orv {

// P + ".new": the staging file of the download (a file launcher.exe becomes launcher.exe.new).
[[nodiscard]] std::filesystem::path staged_update_path(const std::filesystem::path& exe_path);
// P + ".old": where the swap retires the running executable.
[[nodiscard]] std::filesystem::path retired_launcher_path(const std::filesystem::path& exe_path);

// "SELF-UPDATING ORVANE LAUNCHER TO v{version}...".
[[nodiscard]] std::string self_update_start_text(std::string_view version);
// "SELF-UPDATING ORVANE LAUNCHER TO v{version}... ({percent}%)" with percent =
// min(100, received * 100 / max(size, 1)) rounded to the nearest whole number, halves to even.
[[nodiscard]] std::string self_update_progress_text(std::string_view version, std::uint64_t received,
                                                    std::uint64_t size);

// Checks a Content-Length the download response declared, before anything is written.
// Errors: "Launcher binary Content-Length {} exceeds 64 MiB safety cap";
// "Launcher binary Content-Length {} does not match signed size {}".
[[nodiscard]] Status check_declared_length(std::uint64_t content_length, std::uint64_t signed_size);

// Running count, digest and head of a launcher download against its signed size and
// SHA-256 (64 lower-case hex digits).
class DownloadTally {
 public:
  static constexpr std::size_t kHeadBytes = 8;

  DownloadTally(std::uint64_t signed_size, std::string signed_sha256);

  // Takes one body piece (before it is written). Errors:
  // "Launcher download byte counter overflow";
  // "Launcher stream exceeded 64 MiB anti-bomb limit ({count} bytes)";
  // "Launcher stream exceeded signed size {size} bytes (got {count} bytes)".
  [[nodiscard]] Status accept(std::span<const std::uint8_t> piece);

  // The checks at the end of the body, in order. Errors:
  // "Downloaded launcher size mismatch: expected {} bytes, got {} bytes";
  // "Downloaded launcher SHA-256 mismatch: expected {}, got {}";
  // "Downloaded launcher binary is too truncated ({} bytes) to contain executable magic";
  // the platform's executable header error. Call once.
  [[nodiscard]] Status finish();

  [[nodiscard]] std::uint64_t received() const { return count_; }

 private:
  std::uint64_t signed_size_;
  std::string signed_sha256_;
  std::uint64_t count_ = 0;
  Sha256 hasher_;
  std::array<std::uint8_t, kHeadBytes> head_{};
  std::size_t head_len_ = 0;
};

// Renames `from` to `to`, replacing `to`.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Swaps the staged download in for the executable: removes a leftover P.old (errors
// ignored), gives the staged file the executable's permissions, renames P to P.old and
// the staging file to P; when the second rename fails, renames P.old back. `rename` is
// the platform's rename unless a test injects failures. Errors:
// "Staged launcher update binary does not exist at {staging}";
// "Failed renaming running launcher {P} -> {P.old}" (cause: the system error; the
// staging file stays);
// "Failed to move new launcher into place (rolled back cleanly): {error}";
// "Failed to move new launcher into place ({error}) and rolling back failed ({error}):
// the previous launcher is left at {P.old}, the new one at {staging}".
[[nodiscard]] Status install_staged_update(const std::filesystem::path& exe_path,
                                           const std::filesystem::path& staging_path, const RenameFn& rename);
[[nodiscard]] Status install_staged_update(const std::filesystem::path& exe_path,
                                           const std::filesystem::path& staging_path);

}  // namespace orv
