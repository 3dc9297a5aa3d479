/*
 * Hashes installed files and pairs each digest with the stamp taken when the file was opened,
 * giving no answer when the file cannot be opened or read, or when its stamp differs once the read
 * ends. judge_installed_file and digest_installed_file both open through the root, take a stamp,
 * then call hash_whole. judge_by_earlier_digest gives a verdict from an earlier digest only when
 * the current stamp equals the stamp taken with it. The write-back window is a process-wide atomic
 * read by settled_before_now and replaceable by tests.
 */
#include "chunk_store/intact_file.h"

#include <algorithm>
#include <atomic>

#include "chunk_store/file_io.h"
#include "core/sha256.h"

namespace orv {

namespace {

// A stamp error becomes none, so callers give no verdict instead of an error.
std::optional<platform::FileStamp> stamp_of(const File& file) {
  auto stamp = file.stamp();
  if (!stamp) return std::nullopt;
  return *stamp;
}

// Hashes the rest of `file`, whose stamp was `before` when it was opened. Rewritten
// while it was read, what was hashed may be neither the old content nor the new one:
// there is no digest then.
std::optional<Digest32> hash_whole(File& file, const platform::FileStamp& before, std::span<std::uint8_t> buffer,
                                   const std::function<bool()>* keep_reading) {
  Sha256 hash;
  for (;;) {
    // `keep_reading` is asked before every read, including the one that finds the end.
    if (keep_reading != nullptr && !(*keep_reading)()) return std::nullopt;
    auto n = file.read_some(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  // A second stamp after the last read must equal the first: a file rewritten to the same length
  // but with a newer change time gives no digest.
  const std::optional<platform::FileStamp> after = stamp_of(file);
  if (!after || *after != before) return std::nullopt;
  return hash.finish();
}

}  // namespace

std::optional<FileVerdict> judge_installed_file(const platform::InstallRoot& root, const std::filesystem::path& rel,
                                                std::uint64_t size, const Digest32& expected,
                                                std::span<std::uint8_t> buffer) {
  auto file = open_read_in(root, rel);
  if (!file) return std::nullopt;
  const std::optional<platform::FileStamp> before = stamp_of(*file);
  if (!before) return std::nullopt;
  // A length mismatch settles the verdict without reading: not intact, under the stamp just taken.
  if (before->size != size) return FileVerdict{*before, false};
  const std::optional<Digest32> digest = hash_whole(*file, *before, buffer, nullptr);
  if (!digest) return std::nullopt;
  return FileVerdict{*before, *digest == expected};
}

std::optional<FileDigest> digest_installed_file(const platform::InstallRoot& root, const std::filesystem::path& rel,
                                                std::int64_t settled_before_ns, std::span<std::uint8_t> buffer,
                                                const std::function<bool()>& keep_reading, std::uint64_t longest,
                                                std::uint64_t* length) {
  auto file = open_read_in(root, rel);
  if (!file) return std::nullopt;
  const std::optional<platform::FileStamp> before = stamp_of(*file);
  if (!before) return std::nullopt;
  // The length is reported even when the file is then skipped as too long or unsettled.
  if (length != nullptr) *length = before->size;
  if (before->size > longest || !settled(*before, settled_before_ns)) return std::nullopt;
  const std::optional<Digest32> digest = hash_whole(*file, *before, buffer, &keep_reading);
  if (!digest) return std::nullopt;
  return FileDigest{*before, *digest};
}

std::optional<FileVerdict> judge_by_earlier_digest(const platform::InstallRoot& root, const std::filesystem::path& rel,
                                                   std::uint64_t size, const Digest32& expected,
                                                   const FileDigest& earlier) {
  const std::optional<platform::FileStamp> now = current_stamp(root, rel);
  if (!now || *now != earlier.stamp) return std::nullopt;
  // Both the length and the digest must match; the stamp returned is the current one, equal to the
  // earlier.
  return FileVerdict{*now, now->size == size && earlier.digest == expected};
}

namespace {
std::atomic<std::int64_t> g_write_back_window_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kWriteBackWindow).count()};
}  // namespace

void set_write_back_window(std::chrono::nanoseconds window) noexcept {
  // Relaxed order is enough, since the value is read alone and publishes no other data.
  g_write_back_window_ns.store(window.count(), std::memory_order_relaxed);
}

std::int64_t settled_before_now(std::chrono::nanoseconds time_step) {
  const std::chrono::nanoseconds window{g_write_back_window_ns.load(std::memory_order_relaxed)};
  // The larger of the time step and the window is subtracted: a 2 s step with the 35 s window
  // gives now minus 35 s.
  const auto moment = std::chrono::system_clock::now() - std::max(time_step, window);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
}

std::optional<platform::FileStamp> current_stamp(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  auto file = open_read_in(root, rel);
  // The file is opened only to take its stamp and is closed on return.
  if (!file) return std::nullopt;
  return stamp_of(*file);
}

}  // namespace orv
