// InstallRoot with POSIX descriptors: every path is walked from the root's descriptor
// with openat(O_NOFOLLOW | O_DIRECTORY) per folder, or resolved in one call by
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV) where the kernel has
// it and the path fits in one call; the last component is then handled with the *at call
// of the operation, again without following a link. Each folder the walk opens is checked
// to lie on the root's mount before anything is done in it.
#include "platform/install_root.h"
#include "platform/stat_stamp_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

std::error_code sys_error(int errnum) {
  return {errnum, std::system_category()};
}
std::error_code last_error() {
  return sys_error(errno);
}

// A descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

int retry_open(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The components of a plain relative path, or invalid_argument.
SysResult<std::vector<std::string>> components(const fs::path& rel) {
  std::vector<std::string> out;
  if (rel.has_root_name() || rel.has_root_directory())
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const fs::path& part : rel) {
    const std::string& s = part.native();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == "..") return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    out.push_back(s);
  }
  return out;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Whether the kernel takes openat2; cleared at the first ENOSYS (or a filter's EPERM).
std::atomic<bool> g_have_openat2{true};
std::atomic<bool> g_force_walk{false};

// openat2 beneath `dirfd`: the descriptor, -1 with errno, or -2 when the walk must do it
// (no openat2 here, or a path longer than one call takes, made of names that each fit).
int try_openat2(int dirfd, const std::string& rel, std::uint64_t flags) {
  if (!g_have_openat2.load(std::memory_order_relaxed) || g_force_walk.load(std::memory_order_relaxed)) return -2;
  if (rel.size() >= PATH_MAX) return -2;
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    g_have_openat2.store(false, std::memory_order_relaxed);
    return -2;
  }
  if (fd < 0 && errno == ENAMETOOLONG) return -2;
  // Beneath the root with no ".." and no link followed, only a mount on the way is
  // refused with EXDEV.
  if (fd < 0 && errno == EXDEV) return -3;
  return static_cast<int>(fd);
}

// How this system tells mounts apart, decided once: statx's mount id (Linux 5.8), else
// the mnt_id line of /proc/self/fdinfo (older kernels, far slower), else only the
// device, which misses a folder bound in from the same file system.
enum class MountProbe { Statx, Fdinfo, Device };

SysResult<std::uint64_t> fdinfo_mount_id(int fd) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  const int info = retry_open(AT_FDCWD, name, O_RDONLY);
  if (info < 0) return tl::unexpected(last_error());
  char text[512];
  ssize_t got;
  do {
    got = ::read(info, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  const int read_errno = errno;
  ::close(info);
  if (got < 0) return tl::unexpected(sys_error(read_errno));
  text[got] = '\0';
  const char* line = std::strstr(text, "mnt_id:");
  if (line == nullptr) return tl::unexpected(sys_error(EIO));
  char* end = nullptr;
  const unsigned long long id = std::strtoull(line + 7, &end, 10);
  if (end == line + 7) return tl::unexpected(sys_error(EIO));
  return static_cast<std::uint64_t>(id);
}

MountProbe detect_mount_probe() {
  struct statx sx {};
  if (::statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
    return MountProbe::Statx;
  }
  const int fd = retry_open(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  const bool fdinfo = fd >= 0 && fdinfo_mount_id(fd).has_value();
  if (fd >= 0) ::close(fd);
  return fdinfo ? MountProbe::Fdinfo : MountProbe::Device;
}

MountProbe mount_probe() {
  static const MountProbe probe = detect_mount_probe();
  return probe;
}

std::error_code mount_point_error() { return make_error_code(RootErrc::mount_point); }

// The mount an open descriptor lies on, by this system's probe.
SysResult<std::uint64_t> mount_of(int fd) {
  switch (mount_probe()) {
    case MountProbe::Statx: {
      struct statx sx {};
      if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) return tl::unexpected(last_error());
      return static_cast<std::uint64_t>(sx.stx_mnt_id);
    }
    case MountProbe::Fdinfo:
      return fdinfo_mount_id(fd);
    case MountProbe::Device:
      break;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_dev);
}

// Nothing where `fd` lies on `mount`; the mount-point refusal where it lies elsewhere.
std::error_code check_mount(int fd, std::uint64_t mount) {
  auto on = mount_of(fd);
  if (!on) return on.error();
  return *on == mount ? std::error_code{} : mount_point_error();
}

}  // namespace

void force_component_walk(bool on) noexcept {
  g_force_walk.store(on, std::memory_order_relaxed);
}

void close_handle(NativeHandle handle) noexcept {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

SysResult<InstallRoot> InstallRoot::open(const fs::path& dir) {
  Fd fd(retry_open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return tl::unexpected(last_error());
  auto mount = mount_of(fd.get());
  if (!mount) return tl::unexpected(mount.error());
  return InstallRoot(dir, fd.release(), *mount);
}


namespace {

// Opens the folder made of `parts[0..count)` beneath `root`, following no link and
// crossing no mount. `flags` are O_PATH (for *at calls) or O_RDONLY (for listing).
SysResult<Fd> open_folder(int root, std::uint64_t mount, const std::vector<std::string>& parts, std::size_t count,
                          int flags) {
  if (count == 0) {
    Fd fd(retry_open(root, ".", flags | O_DIRECTORY));
    if (fd.get() < 0) return tl::unexpected(last_error());
    return fd;
  }
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) joined += '/';
    joined += parts[i];
  }
  const int fast = try_openat2(root, joined, static_cast<std::uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW));
  if (fast >= 0) return Fd(fast);
  if (fast == -1) return tl::unexpected(last_error());
  if (fast == -3) return tl::unexpected(mount_point_error());
  // The walk: one folder at a time, never through a link, never onto another mount.
  Fd current(retry_open(root, ".", O_PATH | O_DIRECTORY));
  if (current.get() < 0) return tl::unexpected(last_error());
  for (std::size_t i = 0; i < count; ++i) {
    const int step_flags = (i + 1 == count ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW;
    Fd next(retry_open(current.get(), parts[i].c_str(), step_flags));
    if (next.get() < 0) return tl::unexpected(last_error());
    if (const std::error_code ec = check_mount(next.get(), mount)) return tl::unexpected(ec);
    current = std::move(next);
  }
  return current;
}

// The parent folder of `rel` and its last component.
struct Parent {
  Fd dir;
  std::string name;
};

SysResult<Parent> open_parent(int root, std::uint64_t mount, const fs::path& rel) {
  auto parts = components(rel);
  if (!parts) return tl::unexpected(parts.error());
  if (parts->empty()) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto dir = open_folder(root, mount, *parts, parts->size() - 1, O_PATH);
  if (!dir) return tl::unexpected(dir.error());
  return Parent{std::move(*dir), parts->back()};
}

// The type bits of an open descriptor that lies on `mount`, the mount-point refusal
// where it lies elsewhere; one call where statx tells the mount.
SysResult<mode_t> mode_on_mount(int fd, std::uint64_t mount) {
  if (mount_probe() == MountProbe::Statx) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return tl::unexpected(last_error());
    if (sx.stx_mnt_id != mount) return tl::unexpected(mount_point_error());
    return static_cast<mode_t>(sx.stx_mode);
  }
  if (const std::error_code ec = check_mount(fd, mount)) return tl::unexpected(ec);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(last_error());
  return st.st_mode;
}

// Opens a regular file beneath `dirfd` without following a link and without blocking
// on a pipe or device, and only on `mount` (not a file bound in from elsewhere); the
// handle is then switched back to blocking reads.
SysResult<Fd> open_regular(int dirfd, std::uint64_t mount, const std::string& name, int access) {
  Fd fd(retry_open(dirfd, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return tl::unexpected(last_error());
  auto mode = mode_on_mount(fd.get(), mount);
  if (!mode) return tl::unexpected(mode.error());
  if (S_ISDIR(*mode)) return tl::unexpected(sys_error(EISDIR));
  if (!S_ISREG(*mode)) return tl::unexpected(sys_error(EINVAL));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return tl::unexpected(last_error());
  return fd;
}

// The stamp of the regular file `name` in `dirfd` as an open_read of it would give it:
// none for a link, anything not a regular file, or a file bound in from another mount.
// One lookup by name where statx tells the mount too.
std::optional<FileStamp> stamp_by_name(int dirfd, const std::string& name, std::uint64_t mount) {
  if (mount_probe() == MountProbe::Statx) {
    struct statx sx {};
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
      return std::nullopt;
    }
    if (!S_ISREG(sx.stx_mode) || sx.stx_mnt_id != mount) return std::nullopt;
    // The same fields fstat gives of the open file (stamp_of_stat).
    const auto ns = [](const struct statx_timestamp& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    stamp.file_id = static_cast<std::uint64_t>(sx.stx_ino);
    stamp.size = static_cast<std::uint64_t>(sx.stx_size);
    stamp.modified_ns = ns(sx.stx_mtime);
    stamp.changed_ns = ns(sx.stx_ctime);
    return stamp;
  }
  // Without statx's mount id, a file bound in is told here only by its device (the open
  // of it, which checks its mount, refuses it anyway).
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (mount_probe() == MountProbe::Device && static_cast<std::uint64_t>(st.st_dev) != mount) return std::nullopt;
  return stamp_of_stat(st);
}

// An entry that is itself a mount point cannot be removed or renamed over (EBUSY): the
// refusal says so.
std::error_code busy_is_mount(int errnum) {
  return errnum == EBUSY ? mount_point_error() : sys_error(errnum);
}

}  // namespace

SysResult<NativeHandle> InstallRoot::open_read(const fs::path& rel) const {
  auto parent = open_parent(static_cast<int>(handle_), mount_, rel);
  if (!parent) return tl::unexpected(parent.error());
  auto fd = open_regular(parent->dir.get(), mount_, parent->name, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  return static_cast<NativeHandle>(fd->release());
}

SysResult<NativeHandle> InstallRoot::create_fresh(const fs::path& rel) const {
  auto parent = open_parent(static_cast<int>(handle_), mount_, rel);
  if (!parent) return tl::unexpected(parent.error());
  const char* name = parent->name.c_str();
  if (::unlinkat(parent->dir.get(), name, 0) != 0 && errno != ENOENT) return tl::unexpected(busy_is_mount(errno));
  Fd fd(retry_open(parent->dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return tl::unexpected(last_error());
  return static_cast<NativeHandle>(fd.release());
}

std::error_code InstallRoot::make_dirs(const fs::path& rel) const {
  auto parts = components(rel);
  if (!parts) return parts.error();
  Fd current(retry_open(static_cast<int>(handle_), ".", O_PATH | O_DIRECTORY));
  if (current.get() < 0) return last_error();
  for (const std::string& part : *parts) {
    const char* name = part.c_str();
    Fd next;
    // Bounded: each round either opens the folder, makes it, or removes a link that
    // stood in its place; a name that keeps changing under us is an error.
    for (int attempt = 0; attempt < 4 && next.get() < 0; ++attempt) {
      next = Fd(retry_open(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW));
      if (next.get() >= 0) break;
      const int open_errno = errno;
      if (open_errno == ENOENT) {
        if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return last_error();
        continue;
      }
      if (open_errno != ENOTDIR && open_errno != ELOOP) return sys_error(open_errno);
      struct stat st {};
      if (::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      // A link is not release content: remove the link itself, then make the folder.
      // Several threads may make the same folder at once: when another one replaced the
      // link first, the name is already the folder (here, or EISDIR from unlinkat,
      // which never removes a folder without AT_REMOVEDIR) or gone (ENOENT), and the
      // next round opens it.
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISLNK(st.st_mode)) return sys_error(ENOTDIR);
      if (::unlinkat(current.get(), name, 0) != 0 && errno != ENOENT && errno != EISDIR) return last_error();
    }
    if (next.get() < 0) return sys_error(ELOOP);
    // Checked before anything is made inside it.
    if (const std::error_code ec = check_mount(next.get(), mount_)) return ec;
    current = std::move(next);
  }
  return {};
}

std::error_code InstallRoot::rename(const fs::path& from, const fs::path& to) const {
  auto src = open_parent(static_cast<int>(handle_), mount_, from);
  if (!src) return src.error();
  auto dst = open_parent(static_cast<int>(handle_), mount_, to);
  if (!dst) return dst.error();
  if (::renameat(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str()) != 0) {
    return busy_is_mount(errno);
  }
  return {};
}

std::error_code InstallRoot::remove(const fs::path& rel) const {
  auto parent = open_parent(static_cast<int>(handle_), mount_, rel);
  if (!parent) return parent.error();
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return busy_is_mount(errno);
  return {};
}

SysResult<EntryInfo> InstallRoot::stat(const fs::path& rel) const {
  auto parent = open_parent(static_cast<int>(handle_), mount_, rel);
  if (!parent) return tl::unexpected(parent.error());
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(last_error());
  }
  return EntryInfo{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), (st.st_mode & kWriteBits) == 0};
}

SysResult<std::vector<std::optional<FileStamp>>> InstallRoot::stamps_in(const fs::path& rel,
                                                                       std::span<const fs::path> names) const {
  auto parts = components(rel);
  if (!parts) return tl::unexpected(parts.error());
  auto dir = open_folder(static_cast<int>(handle_), mount_, *parts, parts->size(), O_PATH);
  if (!dir) return tl::unexpected(dir.error());
  std::vector<std::optional<FileStamp>> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // One lookup in the folder, not following a link: the regular file an open of the
    // name would reach, and with it the stamp fstat gives of it.
    const std::string& name = names[i].native();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    out[i] = stamp_by_name(dir->get(), name, mount_);
  }
  return out;
}

std::optional<fs::path> InstallRoot::mount_point_in(const fs::path& rel) const {
  auto parts = components(rel);
  if (!parts) return std::nullopt;
  Fd current(retry_open(static_cast<int>(handle_), ".", O_PATH | O_DIRECTORY));
  fs::path prefix;
  for (const std::string& part : *parts) {
    if (current.get() < 0) return std::nullopt;
    prefix /= part;
    Fd next(retry_open(current.get(), part.c_str(), O_PATH | O_NOFOLLOW));
    if (next.get() < 0) return std::nullopt;
    auto on = mount_of(next.get());
    if (!on) return std::nullopt;
    if (*on != mount_) return prefix;
    current = std::move(next);
  }
  return std::nullopt;
}

std::error_code InstallRoot::set_readonly(const fs::path& rel, bool readonly) const {
  auto parent = open_parent(static_cast<int>(handle_), mount_, rel);
  if (!parent) return parent.error();
  auto fd = open_regular(parent->dir.get(), mount_, parent->name, O_RDONLY);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return last_error();
  const mode_t mode = readonly ? (st.st_mode & ~kWriteBits) : (st.st_mode | S_IWUSR);
  if (::fchmod(fd->get(), mode & 07777) != 0) return last_error();
  return {};
}

SysResult<std::vector<DirEntry>> InstallRoot::list_dir(const fs::path& rel, bool sizes) const {
  auto parts = components(rel);
  if (!parts) return tl::unexpected(parts.error());
  auto dir = open_folder(static_cast<int>(handle_), mount_, *parts, parts->size(), O_RDONLY);
  if (!dir) return tl::unexpected(dir.error());
  DIR* stream = ::fdopendir(dir->get());
  if (stream == nullptr) return tl::unexpected(last_error());
  const int dirfd = dir->release();  // owned by the stream now
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::Other;
    switch (entry->d_type) {
      case DT_REG:
        kind = EntryKind::Regular;
        break;
      case DT_DIR:
        kind = EntryKind::Directory;
        break;
      case DT_LNK:
        kind = EntryKind::Link;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of(st.st_mode);
        break;
      }
      default:
        break;
    }
    std::uint64_t size = 0;
    if (sizes && kind == EntryKind::Regular) {
      struct stat st {};
      if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = kind_of(st.st_mode);  // what the name holds now
      size = static_cast<std::uint64_t>(st.st_size);
    }
    out.push_back({name, kind, size});
  }
  const int read_errno = errno;
  ::closedir(stream);
  if (read_errno != 0 && out.empty()) return tl::unexpected(sys_error(read_errno));
  return out;
}

SysResult<std::vector<std::optional<EntryKind>>> InstallRoot::kinds_in(const fs::path& rel,
                                                                      std::span<const fs::path> names) const {
  auto parts = components(rel);
  if (!parts) return tl::unexpected(parts.error());
  auto dir = open_folder(static_cast<int>(handle_), mount_, *parts, parts->size(), O_PATH);
  if (!dir) return tl::unexpected(dir.error());
  std::vector<std::optional<EntryKind>> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i].native();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out[i] = kind_of(st.st_mode);
  }
  return out;
}

namespace {

// Whether the regular file or folder `name` in `dirfd` is marked immutable or
// append-only, which forbids removing it (or, for a folder, removing what it holds)
// whatever the permissions say. False where that cannot be told: the removal reports.
bool marked_unremovable(int dirfd, const char* name, bool folder) {
  Fd fd(retry_open(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | (folder ? O_DIRECTORY : 0)));
  if (fd.get() < 0) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

std::error_code InstallRoot::check_removable(const fs::path& rel) const {
  auto parent = open_parent(static_cast<int>(handle_), mount_, rel);
  if (!parent) return parent.error();
  const int dirfd = parent->dir.get();
  // Also refused for an immutable folder and on a file system mounted read-only.
  if (::faccessat(dirfd, ".", W_OK | X_OK, 0) != 0) return last_error();
  if (marked_unremovable(dirfd, ".", true)) return sys_error(EPERM);
  struct stat st {};
  if (::fstatat(dirfd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // Only a regular file or a folder is opened to look: opening a device may act on it.
  if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
      marked_unremovable(dirfd, parent->name.c_str(), S_ISDIR(st.st_mode))) {
    return sys_error(EPERM);
  }
  return {};
}

std::chrono::nanoseconds InstallRoot::time_step() const {
  // These keep nanosecond times taken from the kernel's coarse clock, which moves at
  // least every 10 ms (HZ 100); the rest of the margin covers a slow tick.
  constexpr std::chrono::milliseconds kKernelTick{50};
  // FAT keeps modification times in steps of two seconds; network file systems take
  // their times from another machine's clock. Anything not known is treated alike.
  constexpr std::chrono::seconds kUnknown{3};
  struct statfs fs {};
  if (::fstatfs(static_cast<int>(handle_), &fs) != 0) return kUnknown;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return kKernelTick;
    default:
      return kUnknown;
  }
}

std::error_code InstallRoot::remove_folder(const fs::path& rel) const {
  auto parent = open_parent(static_cast<int>(handle_), mount_, rel);
  if (!parent) return parent.error();
  // rmdir never follows a link at the last component: a link gives ENOTDIR.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

}  // namespace orv::platform
