#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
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

namespace fs = std::filesystem;

Result<fs::path> current_exe_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

bool stdout_usable() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void attach_parent_console() {}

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
  if (ec) return false;
  const auto write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return (st.permissions() & write_bits) == fs::perms::none;
}

std::error_code delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code sync_fd(int fd) {
  if (::fsync(fd) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  auto ec = sync_fd(fd);
  ::close(fd);
  return ec;
}

namespace {

std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::set<std::string> drop(options.env_remove.begin(), options.env_remove.end());
  for (const auto& [k, v] : options.env_set) drop.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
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
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group, so that the child outlives signals aimed at ours.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::error_code(rc, std::generic_category()).message());
  return {};
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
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

void init_process() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<EnvValue> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  EnvValue out{v, is_valid_utf8(v)};
  return out;
}

}  // namespace orv::platform
