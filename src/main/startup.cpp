/*
 * Clears files that an earlier self-update left beside the executable, detects the relaunch
 * cleanup child, and trims trailing slashes from URLs. cleanup_stale_launcher_files resolves the
 * executable path and delegates to the testable variant, which retries removal of the .old file
 * and tries the .new file once.
 */
#include "main/startup.h"

#include <thread>

#include "platform/platform.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  // symlink_status makes a dangling link count as present; any error counts as absent.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void remove_retired_executable(const fs::path& old_exe, std::chrono::milliseconds pause) {
  if (!exists_nofollow(old_exe)) return;
  constexpr int kMaxDeletes = 8;
  // With kMaxDeletes 8, at most 8 deletes and 7 pauses.
  for (int attempt = 1;; ++attempt) {
    const auto ec = platform::delete_file(old_exe);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    // A read-only file cannot be deleted on Windows: clear the bit and try again.
    if (exists_nofollow(old_exe) && platform::is_readonly(old_exe)) (void)platform::set_readonly(old_exe, false);
    if (attempt == kMaxDeletes) return;
    std::this_thread::sleep_for(pause);
    // Checked again after each pause in case the file vanished meanwhile.
    if (!exists_nofollow(old_exe)) return;
  }
}

fs::path with_suffix(const fs::path& exe, const char* suffix) {
  fs::path p = exe;
  // Example: launcher.exe becomes launcher.exe.old.
  p += suffix;  // appended after the extension, not in its place
  return p;
}

}  // namespace

void cleanup_stale_launcher_files_for(const fs::path& exe, std::chrono::milliseconds pause) {
  remove_retired_executable(with_suffix(exe, ".old"), pause);
  const fs::path staged = with_suffix(exe, ".new");
  if (exists_nofollow(staged)) (void)platform::delete_file(staged);
}

void cleanup_stale_launcher_files() {
  auto exe = platform::current_exe_path();
  if (!exe) return;
  cleanup_stale_launcher_files_for(*exe, std::chrono::milliseconds(75));
}

bool is_relaunch_cleanup_child() {
  auto v = platform::get_env("HV_SELF_UPDATE_RELAUNCH_CHILD");
  // An unset variable, invalid Unicode, or any value other than "1" means this is not the child.
  return v && v->valid_unicode && v->value == "1";
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace orv
