// Starting programs from tests: a child-process handle and a run-to-completion helper.
//
// A child never outlives the test, and killing it also kills whatever it started (a
// relaunched launcher, for instance):
// - POSIX: every child is started in a process group of its own. When the launcher runs
//   through a wrapper ($ORV_LAUNCHER_WRAPPER, i.e. wine), the processes it starts can
//   leave that group (wine starts a new Windows process detached from its parent), so
//   every child also carries a tag in its environment, and killing the child kills
//   every process that carries its tag. Its handle kills the group, an abort or
//   termination signal of the test kills every group still registered, and the child
//   gets SIGKILL when the thread that started it ends (so start children from the
//   test's own thread).
// - Windows: every child runs in a job object of its own that ends every process in it
//   when its last handle closes, so the handle, and the end of the test process however
//   it comes, end the child and everything it started.
// Every wait is bounded. Not thread-safe: each ChildProcess belongs to one thread.
// Functions return errors as values; nothing here throws.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace orv::test {

// One change to the child's environment: set `name` to `value`, or remove it when
// `value` is none. Everything else is inherited from the test process.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// Where a child's standard output or error goes.
enum class Stream { Inherit, Pipe, Null };

struct SpawnOptions {
  std::vector<EnvChange> env;
  std::filesystem::path cwd;  // empty: the test's working directory
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;  // standard input is always the null device
};

// The words of $ORV_LAUNCHER_WRAPPER (e.g. {"wine"}), empty when it is not set.
[[nodiscard]] std::vector<std::string> launcher_wrapper();

// The launcher under test: $ORV_LAUNCHER_BIN (set by the test runner), or "" when it
// is not set.
[[nodiscard]] std::string launcher_binary();

// Whether the launcher under test is the Windows build (its file name ends in ".exe"),
// started through $ORV_LAUNCHER_WRAPPER (wine).
[[nodiscard]] bool launcher_is_windows();

// The start of an argument list that runs `exe`: the words of $ORV_LAUNCHER_WRAPPER
// (e.g. "wine"), if set, then `exe` (by its launcher_path under a wrapper). Without an
// argument: the launcher under test.
[[nodiscard]] std::vector<std::string> launcher_command(const std::filesystem::path& exe);
[[nodiscard]] std::vector<std::string> launcher_command();

// `path` as the launcher under test names it: unchanged for the Linux build; for the
// Windows build under wine, the absolute path on wine's Z: drive (the Linux root), with
// backslashes. Paths passed to the launcher and paths it reports are in this form.
[[nodiscard]] std::string launcher_path(const std::filesystem::path& path);

// The file name a copy of the launcher under test gets: "HalvornLauncher", or
// "HalvornLauncher.exe" for the Windows build.
[[nodiscard]] std::string launcher_file_name();

// The `signal` of a child that was killed: SIGKILL's number. Windows has no signals: there
// it is reported for a child that its handle killed (kill(), a timeout, terminate()).
inline constexpr int kKillSignal = 9;

// How a child ended.
struct ExitStatus {
  int exit_code = -1;  // the code passed to exit(), or -1 when a signal ended the child
  int signal = 0;      // the signal that ended the child, or 0
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no '/'). Errors: pipe or fork
  // failures; a program that cannot be executed makes the child exit with code 127
  // (and a message on its standard error). On Windows a program that cannot be started
  // is an error of spawn itself.
  [[nodiscard]] static Result<ChildProcess> spawn(const std::vector<std::string>& argv,
                                                  const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group (SIGKILL) if the child still runs, and reaps it.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Kills the child and whatever it started at once (SIGKILL to its group; on Windows
  // its job is ended), without waiting: finish() or terminate() then collect it.
  void kill();

  // The next line of a piped standard output, without its line end. Errors: the
  // stream is not piped, it ended before a full line, or `timeout` passed.
  [[nodiscard]] Result<std::string> read_stdout_line(std::chrono::milliseconds timeout);

  // Reads both piped streams until the child has exited and the pipes are drained (a
  // grandchild that keeps a pipe open is waited for at most 2 s after the exit). When
  // `timeout` passes first the process group is killed; `timed_out` is then set.
  struct Finished {
    ExitStatus status;
    bool timed_out = false;
    std::string out;
    std::string err;
  };
  [[nodiscard]] Finished finish(std::chrono::milliseconds timeout);

  // Sends SIGTERM to the process group, waits up to `grace` for the exit, then sends
  // SIGKILL. Returns how the child ended. Windows has no polite stop for a program
  // without a window: the job is ended at once there.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));

  // Whether the child has exited (reaps it if so).
  [[nodiscard]] bool exited();

 private:
  ChildProcess() = default;
  void close_fds();
  bool poll_exit();
  void kill_all();

  pid_t pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLEs: the process, its job, the read ends of its pipes
  void* job_ = nullptr;
  void* out_pipe_ = nullptr;
  void* err_pipe_ = nullptr;
  bool killed_ = false;  // this handle ended the job
#else
  std::string tag_;  // ORV_TEST_CHILD_TAG of the child and whatever it starts; "" for none
  int out_fd_ = -1;
  int err_fd_ = -1;
#endif
  std::string out_buf_;  // bytes read by read_stdout_line beyond the returned line
  std::optional<ExitStatus> status_;
};

// The outcome of run_process.
struct ProcessResult {
  int exit_code = -1;  // -1 when a signal ended the process (or it timed out)
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv to completion, capturing standard output and error, with the given
// environment changes. After `timeout` the process group is killed and the result says
// timed_out. Errors: the process could not be started.
[[nodiscard]] Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                                const std::vector<EnvChange>& env = {},
                                                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                                const std::filesystem::path& cwd = {});

}  // namespace orv::test
