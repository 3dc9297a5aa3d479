#include "support/process.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The test's environment with `changes` applied, as NAME=VALUE texts.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& change : changes) {
    if (change.value)
      vars[change.name] = *change.value;
    else
      vars.erase(change.name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.exit_code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// Process groups of the children that still run, so that a test that ends by abort (a
// failed assertion in a library, a fatal signal) takes them along: destructors do not
// run then. Fixed slots of atomics, because the signal handler reads them.
constexpr std::size_t kGroupSlots = 256;
std::array<std::atomic<pid_t>, kGroupSlots> g_groups{};

void kill_registered_groups() {
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    if (group > 0) kill(-group, SIGKILL);
  }
}

extern "C" void kill_groups_on_signal(int sig) {
  kill_registered_groups();
  signal(sig, SIG_DFL);  // then end as the signal would have ended the test
  raise(sig);
}

void install_group_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int sig : {SIGABRT, SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction sa {};
      sa.sa_handler = kill_groups_on_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, nullptr);
    }
    std::atexit(kill_registered_groups);  // exit() skips the destructors of locals too
  });
}

void register_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
  // All slots taken: the child still ends with its handle or with the test process
  // (parent-death signal); only its own children could then outlive an abort.
}

void unregister_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

constexpr const char* kTagVariable = "ORV_TEST_CHILD_TAG";

// wine's own processes of the prefix are shared by every test: a tag they inherited
// from the program that happened to start them does not make them the test's.
bool is_wine_service(const std::string& comm) {
  static constexpr std::array<std::string_view, 9> kNames{"wineserver",  "services.exe", "winedevice.exe",
                                                          "plugplay.exe", "svchost.exe",  "rpcss.exe",
                                                          "explorer.exe", "tabtip.exe",   "wineboot.exe"};
  for (const auto name : kNames) {
    if (comm == name) return true;
  }
  return false;
}

// Kills (SIGKILL) every process whose environment carries `tag`, in a few rounds so
// that processes started meanwhile are caught too. Bounded: ten rounds of 20 ms.
void kill_tagged(const std::string& tag) {
  if (tag.empty()) return;
  const std::string entry = std::string(kTagVariable) + "=" + tag;
  const pid_t self = getpid();
  for (int round = 0; round < 10; ++round) {
    int found = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == self) continue;
      std::ifstream environ_file(it->path() / "environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
      const bool tagged = env.starts_with(entry + '\0') || env.find('\0' + entry + '\0') != std::string::npos;
      if (!tagged) continue;
      std::ifstream comm_file(it->path() / "comm");
      std::string comm;
      std::getline(comm_file, comm);
      if (is_wine_service(comm)) continue;
      if (kill(pid, SIGKILL) == 0) ++found;
    }
    if (found == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Opens the pipe for one stream, or none for Inherit/Null.
Result<std::pair<int, int>> open_stream(Stream s) {
  if (s != Stream::Pipe) return std::pair<int, int>{-1, -1};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text("pipe2"));
  return std::pair<int, int>{fds[0], fds[1]};
}

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(char** argv, char** envp, const char* cwd, int out_w, Stream out, int err_w, Stream err,
                             pid_t test_pid) {
  setpgid(0, 0);
  // The child dies with the test process however that ends (even by SIGKILL); the
  // setting survives exec. A test that died before this line leaves no child behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != test_pid) _exit(127);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, 0);
  if (out == Stream::Pipe)
    dup2(out_w, 1);
  else if (out == Stream::Null && null_fd >= 0)
    dup2(null_fd, 1);
  if (err == Stream::Pipe)
    dup2(err_w, 2);
  else if (err == Stream::Null && null_fd >= 0)
    dup2(null_fd, 2);
  if (cwd != nullptr && chdir(cwd) != 0) {
    static const char kMsg[] = "spawn: cannot change directory\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    _exit(127);
  }
  execvpe(argv[0], argv, envp);
  static const char kMsg[] = "spawn: cannot execute program\n";
  (void)!write(2, kMsg, sizeof kMsg - 1);
  _exit(127);
}

// Appends whatever `fd` has to `buf`; closes it and sets it to -1 at its end.
void drain_once(int& fd, std::string& buf) {
  char tmp[65536];
  const ssize_t n = read(fd, tmp, sizeof tmp);
  if (n > 0) {
    buf.append(tmp, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("spawn: empty argument list");
  std::vector<std::string> args = argv;
  std::vector<EnvChange> changes = options.env;
  std::string tag;
  if (!launcher_wrapper().empty()) {
    static std::atomic<unsigned> next_tag{0};
    tag = std::to_string(getpid()) + "-" + std::to_string(next_tag.fetch_add(1));
    changes.push_back({kTagVariable, tag});
  }
  std::vector<std::string> env = child_environment(changes);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);
  const std::string cwd = options.cwd.string();

  auto out = ORV_TRY(open_stream(options.out));
  auto err = open_stream(options.err);
  if (!err) {
    if (out.first >= 0) {
      close(out.first);
      close(out.second);
    }
    return fail(err.error());
  }
  // Closed by the child's exec (or its end): spawn returns once the child runs the
  // program, so that what a test reads of the child (its memory, its descriptors) is
  // never the forked copy of the test process itself.
  int exec_fds[2];
  if (pipe2(exec_fds, O_CLOEXEC) != 0) {
    for (int fd : {out.first, out.second, err->first, err->second})
      if (fd >= 0) close(fd);
    return fail(errno_text("pipe2"));
  }
  install_group_guard();
  const pid_t test_pid = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out.first, out.second, err->first, err->second, exec_fds[0], exec_fds[1]})
      if (fd >= 0) close(fd);
    return fail(errno_text("fork"));
  }
  if (pid == 0) {
    exec_child(c_args.data(), c_env.data(), cwd.empty() ? nullptr : cwd.c_str(), out.second, options.out, err->second,
               options.err, test_pid);
  }
  setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
  register_group(pid);
  close(exec_fds[1]);
  char byte = 0;
  while (read(exec_fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(exec_fds[0]);
  if (out.second >= 0) close(out.second);
  if (err->second >= 0) close(err->second);
  ChildProcess child;
  child.pid_ = pid;
  child.tag_ = std::move(tag);
  child.out_fd_ = out.first;
  child.err_fd_ = err->first;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      tag_(std::exchange(other.tag_, {})),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_buf_(std::move(other.out_buf_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

void ChildProcess::kill_all() {
  ::kill(-pid_, SIGKILL);
  kill_tagged(tag_);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) kill_all();
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // The whole group: the child may have started processes of its own.
    kill_all();
    if (!status_) {
      int raw = 0;
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    unregister_group(pid_);
  }
  close_fds();
}

void ChildProcess::close_fds() {
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

bool ChildProcess::poll_exit() {
  if (status_) return true;
  int raw = 0;
  const pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode_status(raw);
  return status_.has_value();
}

bool ChildProcess::exited() {
  return pid_ > 0 && poll_exit();
}

Result<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (out_fd_ < 0) return fail("standard output ended before a full line: '" + out_buf_ + "'");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("timed out waiting for a line on standard output");
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r > 0)
      drain_once(out_fd_, out_buf_);
    else if (r < 0 && errno != EINTR)
      return fail(errno_text("poll"));
  }
}

ChildProcess::Finished ChildProcess::finish(std::chrono::milliseconds timeout) {
  Finished f;
  f.out = std::exchange(out_buf_, {});
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> drain_deadline;
  while (out_fd_ >= 0 || err_fd_ >= 0 || !poll_exit()) {
    const auto now = Clock::now();
    if (!status_ && now >= deadline) {
      kill_all();
      f.timed_out = true;
      int raw = 0;
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = decode_status(raw);
      continue;  // drain what the killed group left in the pipes
    }
    if (status_ && !drain_deadline) drain_deadline = now + std::chrono::seconds(2);
    if (drain_deadline && now >= *drain_deadline) break;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int r = poll(fds, 2, 20);
    if (r > 0) {
      if (out_fd_ >= 0 && fds[0].revents != 0) drain_once(out_fd_, f.out);
      if (err_fd_ >= 0 && fds[1].revents != 0) drain_once(err_fd_, f.err);
    }
  }
  close_fds();
  f.status = status_.value_or(ExitStatus{});
  return f;
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return {};
  if (!poll_exit()) {
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (!poll_exit() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!status_) {
      kill_all();
      int raw = 0;
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = decode_status(raw);
    }
  }
  return *status_;
}

}  // namespace orv::test
