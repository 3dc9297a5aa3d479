// Whether an installed file already holds a release file, and the stamp that lets a
// later step rely on that answer without reading the file again.
//
// The reuse scan hashes every release file once, on every processor, and keeps each
// file's verdict with the stamp (file identity, length, times) it had while it was
// read; the assembly trusts a verdict only while the file's stamp is unchanged.
// Safe from any number of threads on different files.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Opens `rel` beneath `root` (a regular file reached without following a link) and
// judges it against the release file of `size` bytes and SHA-256 `expected`, reading
// through `buffer` (not empty). A file of another length is judged without reading it.
// None when the file cannot be opened or read, or when its stamp changed while it was
// read (no verdict then: the caller tests it again when it needs to know).
[[nodiscard]] std::optional<FileVerdict> judge_installed_file(const platform::InstallRoot& root,
                                                              const std::filesystem::path& rel, std::uint64_t size,
                                                              const Digest32& expected, std::span<std::uint8_t> buffer);

// The stamp `rel` has now (opened as judge_installed_file opens it); none when it
// cannot be opened.
[[nodiscard]] std::optional<platform::FileStamp> current_stamp(const platform::InstallRoot& root,
                                                               const std::filesystem::path& rel);

}  // namespace orv
