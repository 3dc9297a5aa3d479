/*
 * Implements the staging helpers: the P.new and P.old names, the progress texts, the
 * Content-Length gate, the streaming tally and the install swap. DownloadTally::accept is fed the
 * body pieces in arrival order, and finish is called once after the body ends;
 * install_staged_update then works on the staging file the download left. The install takes a
 * RenameFn so the two-rename swap and its roll-back can be driven by injected failures; the
 * two-argument overload passes the platform rename.
 */
#include "self_update/staging.h"

#include <algorithm>
#include <cmath>

#include "chunk_store/file_io.h"
#include "core/encoding.h"
#include "platform/exe_header.h"
#include "platform/platform.h"
#include "self_update/launcher_meta.h"

namespace orv {

namespace fs = std::filesystem;

// Appends to the whole path instead of replacing the extension, so "launcher.exe" gives
// "launcher.exe.new" and not "launcher.new".
fs::path staged_update_path(const fs::path& exe_path) {
  fs::path p = exe_path;
  p += ".new";
  return p;
}

fs::path retired_launcher_path(const fs::path& exe_path) {
  fs::path p = exe_path;
  p += ".old";
  return p;
}

std::string self_update_start_text(std::string_view version) {
  return "SELF-UPDATING ORVANE LAUNCHER TO v" + std::string(version) + "...";
}

std::string self_update_progress_text(std::string_view version, std::uint64_t received, std::uint64_t size) {
  // max(size, 1) keeps a zero size from dividing by zero, and min(100, …) caps a count past the
  // size. Example: 5 of 8 bytes gives 62.5, which rounds to 62.
  const double ratio = static_cast<double>(received) * 100.0 / static_cast<double>(std::max<std::uint64_t>(size, 1));
  // nearbyint rounds to nearest with halves to even in the default rounding mode.
  const auto percent = static_cast<long long>(std::nearbyint(std::min(100.0, ratio)));
  return self_update_start_text(version) + " (" + std::to_string(percent) + "%)";
}

Status check_declared_length(std::uint64_t content_length, std::uint64_t signed_size) {
  const std::string len = std::to_string(content_length);
  // The cap is tested before the equality, so a length over the cap is reported as such even when
  // the signed size announces the same number.
  if (content_length > kMaxLauncherBinaryBytes) {
    return fail("Launcher binary Content-Length " + len + " exceeds 64 MiB safety cap");
  }
  if (content_length != signed_size) {
    return fail("Launcher binary Content-Length " + len + " does not match signed size " + std::to_string(signed_size));
  }
  return {};
}

DownloadTally::DownloadTally(std::uint64_t signed_size, std::string signed_sha256)
    : signed_size_(signed_size), signed_sha256_(std::move(signed_sha256)) {}

Status DownloadTally::accept(std::span<const std::uint8_t> piece) {
  // Only the first kHeadBytes bytes across all pieces are kept for the header check; once
  // head_len_ reaches 8, take is 0 and nothing is copied.
  const std::size_t take = std::min(kHeadBytes - head_len_, piece.size());
  std::copy_n(piece.begin(), take, head_.begin() + static_cast<std::ptrdiff_t>(head_len_));
  head_len_ += take;
  // Tested before adding, because a wrapped count_ would pass both limit checks below.
  if (piece.size() > UINT64_MAX - count_) return fail("Launcher download byte counter overflow");
  count_ += piece.size();
  const std::string count = std::to_string(count_);
  // Both limits compare the count after this piece, so a piece that crosses either limit is
  // refused before it is hashed.
  if (count_ > kMaxLauncherBinaryBytes) {
    return fail("Launcher stream exceeded 64 MiB anti-bomb limit (" + count + " bytes)");
  }
  if (count_ > signed_size_) {
    return fail("Launcher stream exceeded signed size " + std::to_string(signed_size_) + " bytes (got " + count +
                " bytes)");
  }
  hasher_.update(piece);
  return {};
}

Status DownloadTally::finish() {
  if (count_ != signed_size_) {
    return fail("Downloaded launcher size mismatch: expected " + std::to_string(signed_size_) + " bytes, got " +
                std::to_string(count_) + " bytes");
  }
  // The signed digest is lowered before the comparison, so an upper-case announcement still
  // matches; the message quotes it as announced.
  const std::string got = to_hex(hasher_.finish());
  if (ascii_lower(signed_sha256_) != got) {
    return fail("Downloaded launcher SHA-256 mismatch: expected " + signed_sha256_ + ", got " + got);
  }
  // An empty download (signed size 0 with a matching digest) passes the first two checks and fails
  // here with head_len_ 0.
  if (head_len_ < platform::kExecutableMagicBytes) {
    return fail("Downloaded launcher binary is too truncated (" + std::to_string(count_) +
                " bytes) to contain executable magic");
  }
  return platform::check_executable_header(std::span<const std::uint8_t>(head_.data(), head_len_));
}

namespace {

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as present; an error yields a status for which
  // exists is false.
  return fs::exists(fs::symlink_status(p, ec));
}

// The new executable must be startable like the one it replaces (the execute bits on
// POSIX); a failure only shows later, when the relaunch cannot start it.
void copy_permissions(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::file_status st = fs::status(from, ec);
  // Failing to read or set the permissions is ignored, and the swap goes ahead.
  if (!ec) fs::permissions(to, st.permissions(), fs::perm_options::replace, ec);
}

}  // namespace

Status install_staged_update(const fs::path& exe_path, const fs::path& staging_path, const RenameFn& rename) {
  if (!exists_quietly(staging_path)) {
    return fail("Staged launcher update binary does not exist at " + path_text(staging_path));
  }
  const fs::path old_path = retired_launcher_path(exe_path);
  remove_file_quietly(old_path);  // a leftover from an earlier update; errors ignored
  // Done before the first rename, since afterwards exe_path no longer names the running file.
  copy_permissions(exe_path, staging_path);
  // When this rename fails nothing has moved: P is still in place.
  if (std::error_code ec = rename(exe_path, old_path)) {
    return fail("Failed renaming running launcher " + path_text(exe_path) + " -> " + path_text(old_path), io_error(ec));
  }
  // On success P holds the new file and P.old the previous one.
  const std::error_code swap_ec = rename(staging_path, exe_path);
  if (!swap_ec) return {};
  const std::string swap = io_error(swap_ec).message();
  // The roll-back renames P.old back over P.
  if (const std::error_code back_ec = rename(old_path, exe_path)) {
    // The executable path is now empty: say where both files are so they can be recovered.
    return fail("Failed to move new launcher into place (" + swap + ") and rolling back failed (" +
                io_error(back_ec).message() + "): the previous launcher is left at " + path_text(old_path) +
                ", the new one at " + path_text(staging_path));
  }
  return fail("Failed to move new launcher into place (rolled back cleanly): " + swap);
}

Status install_staged_update(const fs::path& exe_path, const fs::path& staging_path) {
  return install_staged_update(exe_path, staging_path, platform::rename_replace);
}

}  // namespace orv
