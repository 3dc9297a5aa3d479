// The operating-system services the launcher takes from its platform.
//
// The product targets Windows; this interface keeps every platform-specific call in
// one place so that a port is a new implementation file here, not edits across the
// tree. This build implements it with POSIX. Every function is safe to call from any
// thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace orv::platform {

// Full path of the running executable as the operating system reports it.
[[nodiscard]] Result<std::filesystem::path> current_exe_path();

// Whether a windowless (GUI-subsystem) process must attach to its parent's console:
// only when it was given arguments and has no usable standard output.
[[nodiscard]] constexpr bool should_attach_parent_console(int argc, bool stdout_usable) {
  return argc > 1 && !stdout_usable;
}
// Whether the standard-output handle is valid.
[[nodiscard]] bool stdout_usable();
// Attaches to the parent process's console; the result is ignored by callers. On POSIX
// a process always keeps the streams its parent gave it, so there is nothing to do.
void attach_parent_console();

// The read-only attribute (POSIX: no write bit at all).
[[nodiscard]] std::error_code set_readonly(const std::filesystem::path& path, bool readonly);
[[nodiscard]] bool is_readonly(const std::filesystem::path& path);

// Deletes a file. Returns the error, std::errc::no_such_file_or_directory when absent.
[[nodiscard]] std::error_code delete_file(const std::filesystem::path& path);

// Renames `from` over `to`, replacing an existing file atomically.
[[nodiscard]] std::error_code rename_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Forces a file's data to disk.
[[nodiscard]] std::error_code sync_file(const std::filesystem::path& path);
// Same for an open descriptor (POSIX file descriptor).
[[nodiscard]] std::error_code sync_fd(int fd);

struct SpawnOptions {
  std::vector<std::string> args;                  // without the program itself
  std::map<std::string, std::string> env_set;     // added or replaced
  std::vector<std::string> env_remove;            // removed
  std::optional<std::filesystem::path> working_dir;
};
// Starts `program` and does not wait for it. Errors: the operating system's message.
[[nodiscard]] Status spawn_detached(const std::filesystem::path& program, const SpawnOptions& options);

// This process's command-line arguments without the program name, as the operating
// system holds them.
[[nodiscard]] std::vector<std::string> process_arguments();

// Process-wide set-up done first thing in main: on POSIX a write to a closed pipe or
// socket must come back as an error, not end the process with SIGPIPE.
void init_process();

// Reads an environment variable; none when unset. `valid_unicode` tells whether the
// value is valid UTF-8.
struct EnvValue {
  std::string value;
  bool valid_unicode = true;
};
[[nodiscard]] std::optional<EnvValue> get_env(const char* name);

}  // namespace orv::platform
