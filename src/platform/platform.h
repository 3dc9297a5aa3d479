// The operating-system services the launcher takes from its platform.
//
// The product targets Windows; this interface keeps every platform-specific call in
// one place so that a port is a new implementation file here, not edits across the
// tree. platform_posix.cpp implements it with POSIX, platform_win32.cpp with Win32.
// Every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace orv::platform {

// Whether release file names must follow Windows' rules (case-insensitive names, no
// device names, no trailing dots or spaces): true in the Windows build.
#ifdef _WIN32
inline constexpr bool kWindowsFileNames = true;
#else
inline constexpr bool kWindowsFileNames = false;
#endif

// A file name (UTF-8) with its letters in the one case the file system compares names
// in, so that two names that reach the same file fold alike. Windows: its own
// upper-casing of every letter (not only ASCII); POSIX, whose names keep their case:
// ASCII letters only, for checks of Windows' rules.
[[nodiscard]] std::string fold_name_case(std::string_view name);

#ifdef _WIN32
// One argument of a command line, quoted so that the child's CommandLineToArgvW (and the
// C runtime) reads it back unchanged: backslashes are literal except before a quote.
[[nodiscard]] std::wstring quote_argument(const std::wstring& arg);
#endif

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

// std::fopen for a path as it is (UTF-16 on Windows); errno tells why it failed.
[[nodiscard]] std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

// A path as UTF-8 text (converted from UTF-16 on Windows), for messages; what cannot be
// converted is replaced by U+FFFD.
[[nodiscard]] std::string path_utf8(const std::filesystem::path& path);
// The path that UTF-8 text names (a setting, a typed folder, a listed name). Not
// path(std::string): on Windows that reads the bytes in the process's code page.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// Forces a file's data to disk.
[[nodiscard]] std::error_code sync_file(const std::filesystem::path& path);

// An open file: a descriptor on POSIX, a HANDLE on Windows; kNoFile when none.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;
// Opens an existing file for reading. A link (symbolic link, reparse point) as the last
// component is refused, never followed. On Windows others may still delete or rename
// the file while it is open.
[[nodiscard]] std::error_code open_file_read(const std::filesystem::path& path, NativeFile& out);
// Opens for writing, creating the file or truncating an existing one; a link as the last
// component is refused (and left as it is).
[[nodiscard]] std::error_code open_file_write(const std::filesystem::path& path, NativeFile& out);
[[nodiscard]] std::error_code file_length(NativeFile file, std::uint64_t& out);
// What tells one state of an open file from another: which file it is (device and file
// number), its length and its last-modification (and, on POSIX, status-change) times in
// nanoseconds since 1970. Two equal stamps of one path mean its content was not
// rewritten in between, unless that happened within the file system's time step of the
// stamp's times (callers that rely on a stamp take only one whose times are older than
// that), or the times were set back on the same file (a status-change time cannot be).
struct FileStamp {
  std::uint64_t device = 0;  // 0 on Windows (see file_stamp there)
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // 0 on Windows
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
[[nodiscard]] std::error_code file_stamp(NativeFile file, FileStamp& out);
// Reads from the current position: `got` is 0 at the end of the file.
[[nodiscard]] std::error_code file_read(NativeFile file, std::span<std::uint8_t> buffer, std::size_t& got);
// Reads at `offset` without moving the current position.
[[nodiscard]] std::error_code file_read_at(NativeFile file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                                           std::size_t& got);
// Writes at the current position: `put` bytes were written.
[[nodiscard]] std::error_code file_write(NativeFile file, std::span<const std::uint8_t> data, std::size_t& put);
// Writes at `offset`: `put` bytes were written. Only for files written by position
// alone (on Windows the current position moves).
[[nodiscard]] std::error_code file_write_at(NativeFile file, std::uint64_t offset, std::span<const std::uint8_t> data,
                                            std::size_t& put);
// Asks the system to start writing a range of an open file to disk now, without waiting
// for it: a later sync_fd then has less left to wait for. A hint; where the system has
// no such request, nothing happens.
void start_writeback(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept;
// Asks the system to start reading a range of an open file into its cache, in order,
// without waiting for it: later reads of scattered pieces of the range then find them
// there. A hint; where the system has no such request, nothing happens.
void start_reading(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept;
// Forces an open file's data and metadata to stable storage.
[[nodiscard]] std::error_code sync_fd(NativeFile file);
// Closes the file; the handle is gone whatever the result.
[[nodiscard]] std::error_code file_close(NativeFile file);

// The longest name (one path component) the file system holding `dir` takes, in the
// units of a native path (path::native().size(): bytes on POSIX, UTF-16 units on
// Windows). A folder yet to be made is asked of its nearest existing ancestor; 255 when
// the system cannot tell.
[[nodiscard]] std::size_t longest_name_in(const std::filesystem::path& dir);

// Sockets that another library (libcurl) owns are watched through a private duplicate,
// so that closing the watch never closes theirs.
using NativeSocket = std::intptr_t;
struct SocketCopy {
  NativeSocket handle = -1;
  int family = 0;     // the address family (AF_INET, AF_INET6)
  int protocol = 0;   // the protocol (IPPROTO_TCP)
  std::string identity;
};
[[nodiscard]] std::error_code duplicate_socket(NativeSocket socket, SocketCopy& out);
// What tells the connection behind a socket number apart from a later one that reuses
// the number (compare with SocketCopy::identity); empty when it cannot be told.
[[nodiscard]] std::string socket_identity(NativeSocket socket);
void close_socket(NativeSocket socket);

// An address in its standard text form only (dotted decimal for IPv4; no zone index):
// false when `text` is not one.
[[nodiscard]] bool parse_ipv4(const std::string& text, std::array<std::uint8_t, 4>& out);
[[nodiscard]] bool parse_ipv6(const std::string& text, std::array<std::uint8_t, 16>& out);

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
// The arguments main received, program name first, as UTF-8 text: `argv` itself on
// POSIX; on Windows the system's UTF-16 command line, since `argv` holds the arguments
// in the process's code page, where every character outside it is lost.
[[nodiscard]] std::vector<std::string> main_arguments(int argc, char** argv);

// Process-wide set-up done first thing in main: on POSIX a write to a closed pipe or
// socket must come back as an error, not end the process with SIGPIPE.
void init_process();

// Makes the calling thread run only on processors nothing else of normal priority
// wants, for work done ahead on a guess; best effort, and for the thread's whole life.
void run_thread_when_idle() noexcept;

// Reads an environment variable; none when unset. `valid_unicode` tells whether the
// value is valid UTF-8.
struct EnvValue {
  std::string value;
  bool valid_unicode = true;
};
[[nodiscard]] std::optional<EnvValue> get_env(const char* name);

}  // namespace orv::platform
