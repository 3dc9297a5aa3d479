/*
 * POSIX versions of the platform calls: file access through raw descriptors, path and permission
 * helpers, socket copies, detached child processes, and process setup. File calls use the
 * descriptor as NativeFile and turn errno into a std::error_code. The usual order is
 * open_file_read or open_file_write, then the read, write, length or stamp calls, then file_close.
 * Reads and writes try again when a signal interrupts them and report partial counts to the
 * caller. spawn_detached builds the child's environment from this process's own and starts it in a
 * new process group.
 */
#include "platform/platform.h"
#include "platform/stat_stamp_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "core/encoding.h"

extern char** environ;

namespace orv::platform {

// Only ASCII a to z are raised; bytes of multibyte UTF-8 are left as they are, so "éa" becomes
// "éA".
std::string fold_name_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace fs = std::filesystem;

Result<fs::path> current_exe_path() {
  std::error_code ec;
  // /proc/self/exe is the Linux procfs link to the running binary; when it cannot be read, the
  // failure carries the error's message.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

// F_GETFD fails only when descriptor 1 is closed, so true means it is open, not that writes to it
// will succeed.
bool stdout_usable() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void attach_parent_console() {}

std::FILE* open_c_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string path_utf8(const fs::path& path) { return utf8_lossy(path.native()); }

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

// Setting removes write access for owner, group and others, but clearing gives it back to the
// owner only: mode 0664 becomes 0444 and then 0644.
std::error_code set_readonly(const fs::path& path, bool readonly) {
  std::error_code ec;
  const auto write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if (readonly) {
    fs::permissions(path, write_bits, fs::perm_options::remove, ec);
  } else {
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  }
  return ec;
}

bool is_readonly(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A path that cannot be stat'ed counts as writable.
  if (ec) return false;
  const auto write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  // Read-only means no write bit is left at all: 0400 gives true and 0600 gives false.
  return (st.permissions() & write_bits) == fs::perms::none;
}

std::error_code delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code rename_replace(const fs::path& from, const fs::path& to) {
  // rename replaces an existing target in one step, but fails with EXDEV across filesystems.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code sync_fd(NativeFile file) {
  if (::fsync(static_cast<int>(file)) == 0) return {};
  return {errno, std::generic_category()};
}

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code open_with(const fs::path& path, int flags, NativeFile& out) {
  int fd;
  do {
    // O_NOFOLLOW refuses a symlink as the last component. O_CLOEXEC keeps the descriptor out of
    // spawned children. Mode 0644, less the umask, applies only when O_CREAT creates the file.
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  out = fd;
  return {};
}
}  // namespace

std::error_code open_file_read(const fs::path& path, NativeFile& out) { return open_with(path, O_RDONLY, out); }

std::error_code open_file_write(const fs::path& path, NativeFile& out) {
  // An existing file is cut to length zero.
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, out);
}

std::error_code file_length(NativeFile file, std::uint64_t& out) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) return last_error();
  out = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::error_code file_stamp(NativeFile file, FileStamp& out) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) return last_error();
  out = stamp_of_stat(st);
  return {};
}

std::error_code file_read(NativeFile file, std::span<std::uint8_t> buffer, std::size_t& got) {
  for (;;) {
    // One read call: got may be less than the buffer's size, and 0 means end of file. Only EINTR
    // is retried.
    const ssize_t n = ::read(static_cast<int>(file), buffer.data(), buffer.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

std::error_code file_read_at(NativeFile file, std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t& got) {
  for (;;) {
    // pread leaves the descriptor's own offset where it was, so positioned and sequential reads
    // can be mixed on one descriptor.
    const ssize_t n = ::pread(static_cast<int>(file), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

std::error_code file_write(NativeFile file, std::span<const std::uint8_t> data, std::size_t& put) {
  for (;;) {
    // A short write is reported through put, so the caller must loop until all data is written.
    const ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
    if (n >= 0) {
      put = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

std::error_code file_write_at(NativeFile file, std::uint64_t offset, std::span<const std::uint8_t> data,
                              std::size_t& put) {
  for (;;) {
    const ssize_t n = ::pwrite(static_cast<int>(file), data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      put = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

// Only starts writeback without waiting, and the result is ignored; on Linux a length of 0 means
// up to the end of the file. Other systems do nothing here.
void start_writeback(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept {
#ifdef __linux__
  (void)::sync_file_range(static_cast<int>(file), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

// Only a read-ahead hint; a failure is ignored.
void start_reading(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept {
  (void)::posix_fadvise(static_cast<int>(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
}

std::error_code file_close(NativeFile file) {
  // Linux closes the descriptor even when close() reports EINTR; never retry.
  if (::close(static_cast<int>(file)) != 0 && errno != EINTR) return last_error();
  return {};
}

namespace {
std::string inode_identity(const struct stat& st) {
  // Device and inode numbers, for example "2049:131"; a later socket reusing the same descriptor
  // number has another inode.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
}  // namespace

std::error_code duplicate_socket(NativeSocket socket, SocketCopy& out) {
  // The copy takes the lowest free descriptor and is closed on exec.
  const int dup_fd = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return last_error();
  struct stat st {};
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  int protocol = 0;
  socklen_t protocol_len = sizeof protocol;
  // If any of the three queries fails, the copy is closed, so no descriptor leaks.
  if (::fstat(dup_fd, &st) != 0 || ::getsockname(dup_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
      ::getsockopt(dup_fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_len) != 0) {
    const auto ec = last_error();
    ::close(dup_fd);
    return ec;
  }
  out.handle = dup_fd;
  out.family = addr.ss_family;
  out.protocol = protocol;
  out.identity = inode_identity(st);
  return {};
}

std::string socket_identity(NativeSocket socket) {
  struct stat st {};
  // An empty string means fstat failed.
  if (::fstat(static_cast<int>(socket), &st) != 0) return {};
  return inode_identity(st);
}

void close_socket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

bool parse_ipv4(const std::string& text, std::array<std::uint8_t, 4>& out) {
  return ::inet_pton(AF_INET, text.c_str(), out.data()) == 1;
}

bool parse_ipv6(const std::string& text, std::array<std::uint8_t, 16>& out) {
  return ::inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

std::error_code sync_file(const fs::path& path) {
  // Unlike open_with, this open follows symlinks.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  auto ec = sync_fd(fd);
  ::close(fd);
  return ec;
}

namespace {

std::vector<std::string> build_environment(const SpawnOptions& options) {
  // Names in env_set are also dropped from the inherited set and then added once at the end, so
  // PATH set here replaces the inherited PATH rather than appearing twice.
  std::set<std::string> drop(options.env_remove.begin(), options.env_remove.end());
  for (const auto& [k, v] : options.env_set) drop.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry with no '=' makes npos the length, so the whole entry is its name.
    std::string name(entry.substr(0, eq));
    if (drop.count(name) == 0) env.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env_set) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

Status spawn_detached(const fs::path& program, const SpawnOptions& options) {
  std::vector<std::string> args;
  args.push_back(program.string());
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv points into args and envp into env_strings; both vectors must stay alive until
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads nothing from us: give it an empty standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // addchdir_np is a non-standard extension; a failed chdir makes posix_spawn fail.
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group, so that the child outlives signals aimed at ours.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // The program path is used as written, with no PATH search. rc is the error number itself, not
  // errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::error_code(rc, std::generic_category()).message());
  return {};
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The file holds each argument ended by a NUL. "a\0\0b\0" splits into "a", "" and "b", and then
  // argv[0] is dropped. A file that cannot be read gives no arguments.
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    const std::size_t stop = end == std::string::npos ? all.size() : end;
    args.emplace_back(all.substr(start, stop - start));
    start = stop + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Unlike process_arguments, argv[0] is kept.
std::vector<std::string> main_arguments(int argc, char** argv) { return {argv, argv + argc}; }

// Writing to a closed pipe or socket then fails with EPIPE instead of killing the process.
void init_process() { ::signal(SIGPIPE, SIG_IGN); }

void run_thread_when_idle() noexcept {
#if defined(SCHED_IDLE)
  // On Linux the policy of a thread is set through its own id 0; an unprivileged thread
  // may lower it but never raise it again.
  const sched_param param{};
  (void)::sched_setscheduler(0, SCHED_IDLE, &param);
#endif
}

std::optional<EnvValue> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The bytes are kept as they are; valid_unicode only records whether they are valid UTF-8.
  EnvValue out{v, is_valid_utf8(v)};
  return out;
}

std::size_t longest_name_in(const fs::path& dir) {
  constexpr std::size_t kCommon = 255;
  fs::path at = dir;
  // Bounded by the path's depth: each round moves one folder up.
  for (;;) {
    // pathconf returns -1 both on error and for "no limit", so errno is cleared first to tell the
    // two apart; "no limit" then falls to kCommon.
    errno = 0;
    const long longest = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (longest > 0) return static_cast<std::size_t>(longest);
    // Only a missing folder moves up. For "/data/new/sub", where only "/data" exists, the third
    // round answers. A root or relative path that runs out gives 255.
    if (errno != ENOENT || !at.has_relative_path() || at.parent_path() == at) return kCommon;
    at = at.parent_path();
  }
}

}  // namespace orv::platform
