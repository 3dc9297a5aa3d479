// File operations confined to one directory tree (the install directory).
//
// Whatever the install directory holds is untrusted: a link planted in it (to a folder
// outside, to its parent, a hard link to an outside file, a mount) must never let a
// write, a rename, a removal or a read reach outside it. An InstallRoot holds an open
// handle on the directory and resolves every relative path from that handle one
// component at a time, never following a link and never crossing into another mount on
// the way. A mount is told by its mount id where the system gives one, so that a folder
// bound in from elsewhere on the same file system is a mount point like a second disk;
// a folder on the way that is one refuses the operation with RootErrc::mount_point before
// anything is created, written, renamed or removed. The directory's own path is the
// user's choice and is resolved normally once, when the root is opened.
//
// Relative paths are plain: no root, no "." or ".." component, no empty component
// (anything else is refused with std::errc::invalid_argument). A link found where a
// folder is needed is refused (ELOOP) except by make_dirs, which replaces it.
//
// Errors are std::error_code values of the system. Handles returned by open_read and
// create_fresh are owned by the caller (File::adopt takes them). An InstallRoot may be
// used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "platform/platform.h"

namespace orv::platform {

// A native file handle (POSIX: a file descriptor).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kInvalidHandle = -1;
// Closes a handle that was not adopted.
void close_handle(NativeHandle handle) noexcept;

template <typename T>
using SysResult = tl::expected<T, std::error_code>;

// The install root's own refusals, beside the system's error codes.
enum class RootErrc {
  mount_point = 1,  // a folder (or the entry itself) on the path is a mount point
};
[[nodiscard]] const std::error_category& root_category() noexcept;
[[nodiscard]] std::error_code make_error_code(RootErrc e) noexcept;

// What a name is, without following a link.
enum class EntryKind { Regular, Directory, Link, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  bool readonly = false;  // no write permission at all (the read-only attribute)
};

struct DirEntry {
  std::string name;  // a single component, as the system holds it
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;  // of a regular file, when the listing was asked for sizes
};

// Tests only: resolve by the component walk even where the system offers a one-call
// resolution beneath a directory, so that both ways are exercised on one machine.
void force_component_walk(bool on) noexcept;

class InstallRoot {
 public:
  // Opens `dir` (which must exist and be a directory).
  [[nodiscard]] static SysResult<InstallRoot> open(const std::filesystem::path& dir);

  InstallRoot(const InstallRoot&) = delete;
  InstallRoot& operator=(const InstallRoot&) = delete;
  InstallRoot(InstallRoot&& other) noexcept;
  InstallRoot& operator=(InstallRoot&& other) noexcept;
  ~InstallRoot();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Opens an existing regular file for reading. A link, a directory or any other kind
  // of file is refused (a pipe or device would block or never end).
  [[nodiscard]] SysResult<NativeHandle> open_read(const std::filesystem::path& rel) const;
  // Creates a new, empty file for writing: whatever holds the name (a file, a link, a
  // hard link to a file elsewhere) is removed first, then the file is created
  // exclusively, so nothing that was there before is ever written through.
  [[nodiscard]] SysResult<NativeHandle> create_fresh(const std::filesystem::path& rel) const;
  // Makes the folder `rel` and its missing ancestors. A link where a folder is needed
  // is removed (never what it points to) and a real folder made in its place; any
  // other file there is an error (ENOTDIR).
  [[nodiscard]] std::error_code make_dirs(const std::filesystem::path& rel) const;
  // Renames `from` over `to` (both inside the root), replacing a file at `to`.
  [[nodiscard]] std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Removes a file or a link (never a folder, never what a link points to).
  [[nodiscard]] std::error_code remove(const std::filesystem::path& rel) const;
  // Removes an empty folder. A link, even to a folder, is refused (ENOTDIR), as is a
  // folder that still holds entries (ENOTEMPTY) or one another file system is mounted on.
  [[nodiscard]] std::error_code remove_folder(const std::filesystem::path& rel) const;
  // What `rel` is, without following a link at its end.
  [[nodiscard]] SysResult<EntryInfo> stat(const std::filesystem::path& rel) const;
  // The stamps of the files `names` (single components) in the folder `rel` ("" for the
  // root itself), by position: each the stamp an open_read of it would give, none where
  // that would fail (missing, a link, not a regular file). The folder is opened once.
  [[nodiscard]] SysResult<std::vector<std::optional<FileStamp>>> stamps_in(
      const std::filesystem::path& rel, std::span<const std::filesystem::path> names) const;
  // Sets or clears the read-only attribute of a regular file (never through a link).
  [[nodiscard]] std::error_code set_readonly(const std::filesystem::path& rel, bool readonly) const;
  // The entries of the folder `rel` ("" for the root itself) in listing order, without
  // "." and "..". With `sizes`, each regular file's length too (a file that vanishes
  // meanwhile is left out).
  [[nodiscard]] SysResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& rel, bool sizes = false) const;
  // What each of the entries `names` (single components) of the folder `rel` ("" for
  // the root itself) is, by position, as stat tells it; none where there is no such
  // entry or it cannot be looked at. The folder is opened once. Errors: the folder
  // cannot be reached or opened.
  [[nodiscard]] SysResult<std::vector<std::optional<EntryKind>>> kinds_in(
      const std::filesystem::path& rel, std::span<const std::filesystem::path> names) const;
  // Whether `rel` could be removed now: no error when its folder lets this process
  // remove entries (write and search permission, a file system mounted for writing, not
  // marked immutable or append-only) and the entry itself is not marked immutable or
  // append-only; otherwise the error its removal would meet. Where the system cannot
  // tell beforehand (Windows), no error: the removal itself reports.
  [[nodiscard]] std::error_code check_removable(const std::filesystem::path& rel) const;
  // The first of `rel`'s folders, or `rel` itself, that is a mount point (not on the
  // root's own mount), as a path relative to the root; none when there is none or it
  // cannot be told. For naming the folder of a RootErrc::mount_point refusal.
  [[nodiscard]] std::optional<std::filesystem::path> mount_point_in(const std::filesystem::path& rel) const;
  // The longest time within which two writes to a file of this tree may leave it the
  // same times: a file whose last change lies further back than this before a moment
  // shows any later write in its stamp. Short for the local file systems known to keep
  // times from the kernel's clock tick; two seconds and more (FAT) otherwise.
  [[nodiscard]] std::chrono::nanoseconds time_step() const;

 private:
  InstallRoot(std::filesystem::path path, NativeHandle handle, std::uint64_t mount)
      : path_(std::move(path)), handle_(handle), mount_(mount) {}

  std::filesystem::path path_;
  NativeHandle handle_ = kInvalidHandle;
  // What every step must lie on: the root's mount id (POSIX, where the system tells it;
  // else its device). Unused on Windows, where a reparse point on the way is refused.
  std::uint64_t mount_ = 0;
  // Windows: the folders this root keeps open between operations (see
  // install_root_win32.cpp). Unused elsewhere.
  std::shared_ptr<void> folders_;
};

}  // namespace orv::platform

template <>
struct std::is_error_code_enum<orv::platform::RootErrc> : std::true_type {};
