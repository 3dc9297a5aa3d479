#include "chunk_store/intact_file.h"

#include "chunk_store/file_io.h"
#include "core/sha256.h"

namespace orv {

namespace {

std::optional<platform::FileStamp> stamp_of(const File& file) {
  auto stamp = file.stamp();
  if (!stamp) return std::nullopt;
  return *stamp;
}

}  // namespace

std::optional<FileVerdict> judge_installed_file(const platform::InstallRoot& root, const std::filesystem::path& rel,
                                                std::uint64_t size, const Digest32& expected,
                                                std::span<std::uint8_t> buffer) {
  auto file = open_read_in(root, rel);
  if (!file) return std::nullopt;
  const std::optional<platform::FileStamp> before = stamp_of(*file);
  if (!before) return std::nullopt;
  if (before->size != size) return FileVerdict{*before, false};
  Sha256 hash;
  for (;;) {
    auto n = file->read_some(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  const Digest32 digest = hash.finish();
  // Rewritten while it was read: what was hashed may be neither the old content nor
  // the new one, so there is no verdict to keep.
  const std::optional<platform::FileStamp> after = stamp_of(*file);
  if (!after || *after != *before) return std::nullopt;
  return FileVerdict{*before, digest == expected};
}

std::optional<platform::FileStamp> current_stamp(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  auto file = open_read_in(root, rel);
  if (!file) return std::nullopt;
  return stamp_of(*file);
}

}  // namespace orv
