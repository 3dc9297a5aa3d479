// Process start-up steps that run before any mode.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace orv {

// Removes `<exe>.old` (up to 8 deletes, 75 ms apart, clearing the read-only attribute)
// and `<exe>.new` (one delete) left by an earlier self-update. Never fails; every
// error is swallowed and the files are left in place.
void cleanup_stale_launcher_files();
// Same for a given executable path and pause (testable).
void cleanup_stale_launcher_files_for(const std::filesystem::path& exe, std::chrono::milliseconds pause);

// Whether this process is the cleanup child of a self-update relaunch:
// HV_SELF_UPDATE_RELAUNCH_CHILD is valid Unicode and exactly "1".
[[nodiscard]] bool is_relaunch_cleanup_child();

// Removes every trailing '/' (a text of slashes only becomes empty).
[[nodiscard]] std::string strip_trailing_slashes(std::string url);

}  // namespace orv
