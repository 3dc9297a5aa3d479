/*
 * Wraps native file handles in the move-only File, turning each platform error code into an Error
 * with the system's text and code, and builds capped whole-file reads and InstallRoot-relative
 * operations on top of it. Reads and writes loop until the whole span is handled; a zero-byte step
 * ends a read but fails a write. The two read_capped overloads size their buffers the same way:
 * the reported length plus one byte, then doubling up to max_bytes + 1, failing once that extra
 * byte fills. Root operations report through root_error, which names a mount point met on the way,
 * and remove_tree_at empties a folder before removing it.
 */
#include "chunk_store/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/platform.h"

namespace orv {

Error io_error(int errnum) {
  return Error(std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")");
}

Error io_error(const std::error_code& ec) {
  // The category's own text: on Windows a system error is a Win32 code, not errno.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  // Any other category, such as the root's own error codes, has no OS number to show, so only its
  // message is used.
  return Error(ec.message());
}

// The moved-from object is left holding kNoFile, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = platform::kNoFile; }

// A self-move does nothing; otherwise the handle held before is closed, its error ignored, before
// the other's is taken.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ != platform::kNoFile) (void)platform::file_close(fd_);
    fd_ = other.fd_;
    other.fd_ = platform::kNoFile;
  }
  return *this;
}

// A close error here is dropped; callers who need it call close() first.
File::~File() {
  if (fd_ != platform::kNoFile) (void)platform::file_close(fd_);
}

Result<File> File::open_read(const std::filesystem::path& path) {
  platform::NativeFile fd = platform::kNoFile;
  if (const auto ec = platform::open_file_read(path, fd)) return fail(io_error(ec));
  return File(fd);
}

Result<File> File::create_truncate(const std::filesystem::path& path) {
  platform::NativeFile fd = platform::kNoFile;
  if (const auto ec = platform::open_file_write(path, fd)) return fail(io_error(ec));
  return File(fd);
}

Result<std::uint64_t> File::length() const {
  std::uint64_t length = 0;
  if (const auto ec = platform::file_length(fd_, length)) return fail(io_error(ec));
  return length;
}

Result<platform::FileStamp> File::stamp() const {
  platform::FileStamp stamp;
  if (const auto ec = platform::file_stamp(fd_, stamp)) return fail(io_error(ec));
  return stamp;
}

Result<std::size_t> File::read_some(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  if (const auto ec = platform::file_read(fd_, buffer, got)) return fail(io_error(ec));
  return got;
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::size_t n = 0;
    // Each pass reads at offset + done into the rest of the buffer, so a short read resumes where
    // it stopped: 10 bytes arriving as 6 then 4 take two passes.
    if (const auto ec = platform::file_read_at(fd_, offset + done, buffer.subspan(done), n)) return fail(io_error(ec));
    // A read of zero bytes before the buffer is full means the file ended early.
    if (n == 0) return fail("failed to fill whole buffer");
    done += n;
  }
  return {};
}

Status File::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t n = 0;
    if (const auto ec = platform::file_write(fd_, data, n)) return fail(io_error(ec));
    // A write that takes nothing would never finish: report it as the I/O error it is.
    if (n == 0) return fail(io_error(std::make_error_code(std::errc::io_error)));
    data = data.subspan(n);
  }
  return {};
}

Status File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t n = 0;
    if (const auto ec = platform::file_write_at(fd_, offset, data, n)) return fail(io_error(ec));
    if (n == 0) return fail(io_error(std::make_error_code(std::errc::io_error)));
    // The offset and the remaining data advance together, so a partial write resumes right after
    // the bytes already written.
    offset += n;
    data = data.subspan(n);
  }
  return {};
}

Status File::sync_all() {
  if (const std::error_code ec = platform::sync_fd(fd_)) return fail(io_error(ec));
  return {};
}

Status File::close() {
  // The handle is cleared before closing, so that even when close fails the destructor never
  // closes it a second time.
  const auto fd = fd_;
  fd_ = platform::kNoFile;
  if (fd != platform::kNoFile) {
    if (const auto ec = platform::file_close(fd)) return fail(io_error(ec));
  }
  return {};
}

Result<Bytes> read_capped(File& file, std::uint64_t max_bytes) {
  Bytes out;
  // The reported length is only a hint (capped): the file may change while it is read.
  const auto hint = file.length();
  // Without a length, the first size is 64 KiB, or max_bytes when smaller. The spare byte added
  // next lets the end be seen without growing: max_bytes 100 and a 40-byte file give 41 bytes, 40
  // read, then a read of 0.
  const std::uint64_t first = hint ? std::min(*hint, max_bytes) : std::min<std::uint64_t>(max_bytes, 65536);
  out.resize(static_cast<std::size_t>(first) + 1);
  std::size_t used = 0;
  for (;;) {
    // When full, more than max_bytes read means the file is too long; otherwise the buffer
    // doubles, capped at max_bytes + 1 so one byte still reveals excess. With max 100 from 41: 82,
    // then 101, and filling all 101 fails.
    if (used == out.size()) {
      if (used > max_bytes) return fail("file is longer than " + std::to_string(max_bytes) + " bytes");
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, std::uint64_t{out.size()} * 2)));
    }
    const std::size_t n = ORV_TRY(file.read_some(std::span<std::uint8_t>(out).subspan(used)));
    if (n == 0) break;
    used += n;
  }
  if (used > max_bytes) return fail("file is longer than " + std::to_string(max_bytes) + " bytes");
  // Drops the spare byte and any unused tail.
  out.resize(used);
  return out;
}

// Only grows: a smaller request returns the whole existing capacity, so callers bound their own
// use of the view. The first `keep` bytes are copied only when a larger block replaces the old
// one.
std::span<std::uint8_t> ReadBuffer::grow(std::size_t size, std::size_t keep) {
  if (capacity_ < size) {
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[size]);  // only read into
    if (keep != 0) std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    capacity_ = size;
  }
  return {bytes_.get(), capacity_};
}

Result<std::span<const std::uint8_t>> read_capped(File& file, std::uint64_t max_bytes, ReadBuffer& buffer) {
  // As read_capped above, without the zero fill and the fresh allocation.
  const auto hint = file.length();
  const std::uint64_t first = hint ? std::min(*hint, max_bytes) : std::min<std::uint64_t>(max_bytes, 65536);
  std::span<std::uint8_t> out = buffer.grow(static_cast<std::size_t>(first) + 1, 0);
  // Never more than max_bytes + 1 of the view is used, however large it is.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), max_bytes + 1));
  // `size` is the part of the view in use; it doubles exactly as in the Bytes overload.
  std::size_t size = limit;
  std::size_t used = 0;
  for (;;) {
    if (used == size) {
      if (used > max_bytes) return fail("file is longer than " + std::to_string(max_bytes) + " bytes");
      size = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, std::uint64_t{size} * 2));
      // The `used` bytes already read are kept, and `out` may now point at a new block.
      out = buffer.grow(size, used);
    }
    const std::size_t n = ORV_TRY(file.read_some(out.subspan(used, size - used)));
    if (n == 0) break;
    used += n;
  }
  if (used > max_bytes) return fail("file is longer than " + std::to_string(max_bytes) + " bytes");
  // The view points into `buffer`, so the next grow may invalidate it.
  return std::span<const std::uint8_t>(out.data(), used);
}

Result<platform::InstallRoot> open_root(const std::filesystem::path& dir) {
  auto root = platform::InstallRoot::open(dir);
  if (!root) return fail(io_error(root.error()));
  return std::move(*root);
}

namespace {

// The error of an operation of `root` on `rel`; a mount point on the way is named.
Error root_error(const platform::InstallRoot& root, const std::filesystem::path& rel, const std::error_code& ec) {
  // Only a mount-point refusal is reworded, and only when the root can name the mount point along
  // `rel`; anything else goes to io_error.
  if (ec == platform::RootErrc::mount_point) {
    if (const auto at = root.mount_point_in(rel)) {
      return Error(path_text(root.path() / *at) +
                   " is a mount point (another file system, or bound in from elsewhere); nothing is written "
                   "across it");
    }
  }
  return io_error(ec);
}

}  // namespace

Result<File> open_read_in(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  auto handle = root.open_read(rel);
  if (!handle) return fail(root_error(root, rel, handle.error()));
  return File::adopt(*handle);
}

Result<File> create_fresh_in(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  auto handle = root.create_fresh(rel);
  if (!handle) return fail(root_error(root, rel, handle.error()));
  return File::adopt(*handle);
}

Status make_dirs_in(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  if (const std::error_code ec = root.make_dirs(rel)) return fail(root_error(root, rel, ec));
  return {};
}

Status make_own_dirs_in(const platform::InstallRoot& root, const std::filesystem::path& own,
                        const std::filesystem::path& rel) {
  // An empty error code from make_dirs means success; only a failure starts the repair walk below.
  if (!root.make_dirs(rel)) return {};
  const std::filesystem::path start = own.empty() ? rel : own;
  std::filesystem::path at = start;
  // `below` is the path from `start` down to `rel`; when they are equal it is ".", which ends the
  // walk after `start` itself is checked.
  const auto below = rel.lexically_relative(start);
  for (auto part = below.begin();; ++part) {
    // Each name that exists but is not a folder is removed, while a missing one is left for
    // make_dirs. For own "a" and rel "a/b/c", the names checked are a, a/b and a/b/c.
    if (auto st = root.stat(at); st && st->kind != platform::EntryKind::Directory) remove_quietly_in(root, at);
    if (part == below.end() || *part == ".") break;
    at /= *part;
  }
  // A failure of this second attempt is the call's result.
  return make_dirs_in(root, rel);
}

Status rename_in(const platform::InstallRoot& root, const std::filesystem::path& from,
                 const std::filesystem::path& to) {
  if (const std::error_code ec = root.rename(from, to)) {
    // The path named is the side that has a mount point in it: `from` when it has one, otherwise
    // `to`.
    return fail(root_error(root, root.mount_point_in(from) ? from : to, ec));
  }
  return {};
}

void remove_quietly_in(const platform::InstallRoot& root, const std::filesystem::path& rel) noexcept {
  (void)root.remove(rel);
}

namespace {

bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A name already gone, at any step, counts as success.
std::error_code remove_tree_at(const platform::InstallRoot& root, const std::filesystem::path& rel, int depth) {
  auto st = root.stat(rel);
  if (!st) return is_missing(st.error()) ? std::error_code() : st.error();
  if (st->kind != platform::EntryKind::Directory) {
    const std::error_code ec = root.remove(rel);
    return is_missing(ec) ? std::error_code() : ec;
  }
  // Depth counts the folders entered below `rel`, which is 0; at kMaxRemoveDepth the walk stops
  // with filename_too_long instead of going deeper.
  if (depth >= kMaxRemoveDepth) return std::make_error_code(std::errc::filename_too_long);
  auto entries = root.list_dir(rel);
  if (!entries) return entries.error();
  for (const platform::DirEntry& entry : *entries) {
    // The first failure stops the walk, leaving the remaining entries and their folder in place.
    if (const std::error_code ec = remove_tree_at(root, rel / platform::path_from_utf8(entry.name), depth + 1)) {
      return ec;
    }
  }
  const std::error_code ec = root.remove_folder(rel);
  return is_missing(ec) ? std::error_code() : ec;
}

}  // namespace

Status remove_tree_in(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  if (const std::error_code ec = remove_tree_at(root, rel, 0)) return fail(io_error(ec));
  return {};
}

// Works on an absolute path through std::filesystem, not beneath an InstallRoot.
Status create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(io_error(ec));
  return {};
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const std::error_code ec = platform::rename_replace(from, to)) return fail(io_error(ec));
  return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { (void)platform::delete_file(path); }

std::string path_text(const std::filesystem::path& path) { return platform::path_utf8(path); }

}  // namespace orv
