// Small file operations of the chunk store, the reuse scan and the assembly.
//
// Open files (platform::NativeFile) behind a narrow interface: whole-file and positioned reads and a
// write-only file that can be forced to stable storage (through platform/platform.h,
// which also provides the read-only attribute and rename over an existing file). Errors are I/O error values whose message is the
// system's text with its code ("No such file or directory (os error 2)"). Every
// function is safe to call from several threads on different files; a File object
// belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/encoding.h"
#include "core/error.h"
#include "platform/install_root.h"
#include "platform/platform.h"

namespace orv {

// The I/O error value for a system error number.
[[nodiscard]] Error io_error(int errnum);
// The I/O error value for a caught std::filesystem failure.
[[nodiscard]] Error io_error(const std::error_code& ec);

// An open file, closed on destruction.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Opens an existing file for reading; a symbolic link as the last component is
  // refused (ELOOP).
  [[nodiscard]] static Result<File> open_read(const std::filesystem::path& path);
  // Opens for writing, creating the file (mode 0644 before umask) or truncating an
  // existing one; a symbolic link as the last component is refused (ELOOP).
  [[nodiscard]] static Result<File> create_truncate(const std::filesystem::path& path);
  // Takes ownership of a handle opened by an InstallRoot.
  [[nodiscard]] static File adopt(platform::NativeHandle handle) { return File(handle); }

  [[nodiscard]] bool is_open() const { return fd_ != platform::kNoFile; }
  // The file's current length.
  [[nodiscard]] Result<std::uint64_t> length() const;
  // The file's identity, length and times as of now.
  [[nodiscard]] Result<platform::FileStamp> stamp() const;
  // Reads up to buffer.size() bytes from the current position: the count, 0 at the end.
  [[nodiscard]] Result<std::size_t> read_some(std::span<std::uint8_t> buffer);
  // Reads exactly buffer.size() bytes at `offset`. Errors: the system error, or
  // "failed to fill whole buffer" when the file ends first.
  [[nodiscard]] Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  // Writes all of `data` at the current position.
  [[nodiscard]] Status write_all(std::span<const std::uint8_t> data);
  // Writes all of `data` at `offset` (for files written by position alone).
  [[nodiscard]] Status write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Starts writing a range to disk without waiting for it (a hint).
  void start_writeback(std::uint64_t offset, std::uint64_t length) const noexcept {
    platform::start_writeback(fd_, offset, length);
  }
  // Starts reading a range into the system's cache without waiting for it (a hint).
  void start_reading(std::uint64_t offset, std::uint64_t length) const noexcept {
    platform::start_reading(fd_, offset, length);
  }
  // Forces the file's data and metadata to stable storage.
  [[nodiscard]] Status sync_all();
  // Closes the descriptor; the error of close() is reported.
  [[nodiscard]] Status close();

 private:
  explicit File(platform::NativeFile fd) : fd_(fd) {}
  platform::NativeFile fd_ = platform::kNoFile;
};

// The content of an open file from its current position, at most `max_bytes` of it:
// never more is allocated or read. Errors: the read error, or "file is longer than {}
// bytes" when it holds more.
[[nodiscard]] Result<Bytes> read_capped(File& file, std::uint64_t max_bytes);

// A read buffer kept from read to read by one thread: grown to the longest read and
// never shrunk, its bytes left uninitialised until read into, so that a run of reads
// costs neither fresh pages nor a zero fill each.
class ReadBuffer {
 public:
  // A view of at least `size` bytes whose first `keep` bytes are those of the view
  // before (keep <= its size).
  [[nodiscard]] std::span<std::uint8_t> grow(std::size_t size, std::size_t keep);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

// read_capped into `buffer`: the bytes read, valid until the buffer's next use. Errors
// as read_capped's.
[[nodiscard]] Result<std::span<const std::uint8_t>> read_capped(File& file, std::uint64_t max_bytes,
                                                                ReadBuffer& buffer);

// Operations beneath an install directory (see platform/install_root.h), with errors
// as I/O error values.
[[nodiscard]] Result<platform::InstallRoot> open_root(const std::filesystem::path& dir);
[[nodiscard]] Result<File> open_read_in(const platform::InstallRoot& root, const std::filesystem::path& rel);
// A new empty file: whatever held the name is removed first, never written through.
[[nodiscard]] Result<File> create_fresh_in(const platform::InstallRoot& root, const std::filesystem::path& rel);
[[nodiscard]] Status make_dirs_in(const platform::InstallRoot& root, const std::filesystem::path& rel);
// make_dirs_in for folders of the launcher's own: `own` and the folders beneath it down
// to `rel` (`own` is `rel` or one of its parents; empty: only `rel`). Whatever else stands
// at one of their names (a file, a link) would fail every use for good, so it is removed
// (itself, never what a link leads to) and the folders are made again. Nothing above
// `own` is touched.
[[nodiscard]] Status make_own_dirs_in(const platform::InstallRoot& root, const std::filesystem::path& own,
                                      const std::filesystem::path& rel);
[[nodiscard]] Status rename_in(const platform::InstallRoot& root, const std::filesystem::path& from,
                               const std::filesystem::path& to);
void remove_quietly_in(const platform::InstallRoot& root, const std::filesystem::path& rel) noexcept;
// Removes whatever `rel` names: a file, a link or a special file itself, or a folder
// with everything beneath it (links in it are removed, never followed; another file
// system mounted in it is never entered and makes the removal fail). Success when
// nothing is there. Errors: the first failure, or "File name too long" for a tree
// nested deeper than kMaxRemoveDepth folders.
inline constexpr int kMaxRemoveDepth = 256;
[[nodiscard]] Status remove_tree_in(const platform::InstallRoot& root, const std::filesystem::path& rel);

// Creates `dir` and its missing ancestors (success when it already exists).
[[nodiscard]] Status create_dir_all(const std::filesystem::path& dir);

// Renames `from` to `to`, replacing an existing file at `to` in one step.
[[nodiscard]] Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, ignoring every error.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

// A file name as text, invalid UTF-8 replaced (for messages and name rules).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace orv
