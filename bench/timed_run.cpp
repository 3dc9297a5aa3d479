// bench_timed_run <out> <program> [args...]: runs the program with this process's
// standard streams and writes "<wall seconds> <peak RSS KiB>" to <out>, the seconds to
// the millisecond. The sync benchmark times its launcher runs with it: a re-sync takes
// about 0.15 s against a yardstick of about 0.1 s, and a timer that rounds to hundredths
// moves their ratio by up to 0.05 either way. Exits with the program's status.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_timed_run <out> <program> [args...]\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ); err != 0) {
    std::fprintf(stderr, "bench_timed_run: cannot run %s: %s\n", argv[2], std::strerror(err));
    return 127;
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("bench_timed_run: wait4");
      return 127;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("bench_timed_run: output");
    return 127;
  }
  std::fprintf(out, "%.3f %ld\n", seconds, usage.ru_maxrss);
  std::fclose(out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
