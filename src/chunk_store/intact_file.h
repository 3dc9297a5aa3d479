// Whether an installed file already holds a release file, and the stamp that lets a
// later step rely on that answer without reading the file again.
//
// The reuse scan hashes every release file once, on every processor, and keeps each
// file's verdict with the stamp (file identity, length, times) it had while it was
// read; the assembly trusts a verdict only while the file's stamp is unchanged, and only
// for a file whose stamp was old enough to show every change (settled_before_now).
// Safe from any number of threads on different files.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "manifest/release_index.h"
#include "platform/install_root.h"
#include "platform/platform.h"

namespace orv {

// The verdict on one installed file and the stamp it was given under.
struct FileVerdict {
  platform::FileStamp stamp;
  bool intact = false;
};

// A write through a shared mapping moves a file's times only when it dirties a clean
// page: later writes to that page leave the stamp as it is until the kernel has written
// the page back and protected it again. Linux writes back a page that has been dirty
// for 30 s at its flusher's next round, every 5 s (vm.dirty_expire_centisecs and
// vm.dirty_writeback_centisecs), so by 35 s after a file's last change every page of it
// is clean, and any later write, however made, moves its times. A stamp younger than
// that proves nothing: such a file is read again wherever its content matters. Files
// of an install that lay untouched for longer, the common re-sync, are still read once.
inline constexpr std::chrono::seconds kWriteBackWindow{35};

// A verdict or digest is relied on only when the file's last change lay further back
// than the write-back window, or its file system's time step (`time_step`) when that is
// longer, before the read began: any later change then shows in the stamp, even where
// times move in steps (two seconds on FAT) or the bytes were written through a mapping.
[[nodiscard]] std::int64_t settled_before_now(std::chrono::nanoseconds time_step);
// Tests only: the window settled_before_now uses in place of kWriteBackWindow, so that a
// test need not wait for it (0 leaves the time step alone).
void set_write_back_window(std::chrono::nanoseconds window) noexcept;
[[nodiscard]] inline bool settled(const platform::FileStamp& stamp, std::int64_t settled_before_ns) {
  return std::max(stamp.modified_ns, stamp.changed_ns) < settled_before_ns;
}

// The SHA-256 of a whole installed file and the stamp it had while it was read.
struct FileDigest {
  platform::FileStamp stamp;
  Digest32 digest{};
};

// Opens `rel` beneath `root` (a regular file reached without following a link) and
// judges it against the release file of `size` bytes and SHA-256 `expected`, reading
// through `buffer` (not empty). A file of another length is judged without reading it.
// None when the file cannot be opened or read, or when its stamp changed while it was
// read (no verdict then: the caller tests it again when it needs to know).
[[nodiscard]] std::optional<FileVerdict> judge_installed_file(const platform::InstallRoot& root,
                                                              const std::filesystem::path& rel, std::uint64_t size,
                                                              const Digest32& expected, std::span<std::uint8_t> buffer);

// Opens `rel` as judge_installed_file does and hashes all of it through `buffer` (not
// empty), asking `keep_reading` before each read. None when the file cannot be opened
// or read, when it had not settled before `settled_before_ns` or is longer than
// `longest` (it is then not read at all), when `keep_reading` said no, or when its stamp
// changed while it was read. `length`, when given, receives the length of a file that
// could be opened.
[[nodiscard]] std::optional<FileDigest> digest_installed_file(const platform::InstallRoot& root,
                                                              const std::filesystem::path& rel,
                                                              std::int64_t settled_before_ns,
                                                              std::span<std::uint8_t> buffer,
                                                              const std::function<bool()>& keep_reading,
                                                              std::uint64_t longest = UINT64_MAX,
                                                              std::uint64_t* length = nullptr);

// The verdict judge_installed_file would give, from a digest of `rel` taken earlier:
// none unless the file still has the stamp it had then.
[[nodiscard]] std::optional<FileVerdict> judge_by_earlier_digest(const platform::InstallRoot& root,
                                                                 const std::filesystem::path& rel, std::uint64_t size,
                                                                 const Digest32& expected, const FileDigest& earlier);

// The stamp `rel` has now (opened as judge_installed_file opens it); none when it
// cannot be opened.
[[nodiscard]] std::optional<platform::FileStamp> current_stamp(const platform::InstallRoot& root,
                                                               const std::filesystem::path& rel);

}  // namespace orv
