#include "chunk_store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/platform.h"

namespace orv {

Error io_error(int errnum) {
  return Error(std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")");
}

Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return io_error(ec.value());
  return Error(ec.message());
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
Result<int> open_with(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error(errno));
  return fd;
}
}  // namespace

Result<File> File::open_read(const std::filesystem::path& path) {
  const int fd = ORV_TRY(open_with(path, O_RDONLY, 0));
  return File(fd);
}

Result<File> File::create_truncate(const std::filesystem::path& path) {
  const int fd = ORV_TRY(open_with(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return File(fd);
}

Result<std::uint64_t> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(io_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> File::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(io_error(errno));
  }
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    if (n == 0) return fail("failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status File::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    // A write that takes nothing would never finish: report it as the I/O error it is.
    if (n == 0) return fail(io_error(EIO));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::sync_all() {
  if (const std::error_code ec = platform::sync_fd(fd_)) return fail(io_error(ec));
  return {};
}

Status File::close() {
  const int fd = fd_;
  fd_ = -1;
  // Linux closes the descriptor even when close() reports EINTR; never retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(io_error(errno));
  return {};
}

Result<Bytes> read_capped(File& file, std::uint64_t max_bytes) {
  Bytes out;
  // The reported length is only a hint (capped): the file may change while it is read.
  const auto hint = file.length();
  const std::uint64_t first = hint ? std::min(*hint, max_bytes) : std::min<std::uint64_t>(max_bytes, 65536);
  out.resize(static_cast<std::size_t>(first) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) return fail("file is longer than " + std::to_string(max_bytes) + " bytes");
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, std::uint64_t{out.size()} * 2)));
    }
    const std::size_t n = ORV_TRY(file.read_some(std::span<std::uint8_t>(out).subspan(used)));
    if (n == 0) break;
    used += n;
  }
  if (used > max_bytes) return fail("file is longer than " + std::to_string(max_bytes) + " bytes");
  out.resize(used);
  return out;
}

Result<platform::InstallRoot> open_root(const std::filesystem::path& dir) {
  auto root = platform::InstallRoot::open(dir);
  if (!root) return fail(io_error(root.error()));
  return std::move(*root);
}

Result<File> open_read_in(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  auto handle = root.open_read(rel);
  if (!handle) return fail(io_error(handle.error()));
  return File::adopt(*handle);
}

Result<File> create_fresh_in(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  auto handle = root.create_fresh(rel);
  if (!handle) return fail(io_error(handle.error()));
  return File::adopt(*handle);
}

Status make_dirs_in(const platform::InstallRoot& root, const std::filesystem::path& rel) {
  if (const std::error_code ec = root.make_dirs(rel)) return fail(io_error(ec));
  return {};
}

Status rename_in(const platform::InstallRoot& root, const std::filesystem::path& from,
                 const std::filesystem::path& to) {
  if (const std::error_code ec = root.rename(from, to)) return fail(io_error(ec));
  return {};
}

void remove_quietly_in(const platform::InstallRoot& root, const std::filesystem::path& rel) noexcept {
  (void)root.remove(rel);
}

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

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace orv
