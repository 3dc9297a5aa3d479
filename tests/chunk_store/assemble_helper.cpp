// chunk_store_assemble_helper <install dir> [pause-after N | hold-after N | hold-open TEXT]:
// assembles the kill test's release into the directory from its chunk cache (every chunk
// taken as present, as after a download). With "pause-after N" it assembles the release
// of many small files instead and, once N files are in place, pauses (at most two
// minutes) before renaming the next, while the other files go on being built: the moment
// a kill must survive. "hold-after N" pauses alike over the kill test's own release (a
// large file after a small one). "hold-open TEXT" (Linux only) holds the first thread
// that opens a path containing TEXT inside that open, for at most two minutes, and
// prints "held" once it is held, while every other thread goes on. Prints
// "assembled <n>" and exits 0, or prints the error and exits 1.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "chunk_store/chunk_store.h"
#include "chunk_store/kill_release.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <future>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "hold-open: unknown architecture"
#endif

constexpr auto kLongestHold = std::chrono::minutes(2);

// Hands every openat and openat2 of the calling thread, and of the threads it starts
// from now on, to a listener. The listener's descriptor, or -1.
int listen_to_opens() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// The listener's thread: lets every open go on except the first whose path contains
// `text`, which it answers only after kLongestHold (with EIO), or never when the process
// is killed first. It was started before the filter, so its own opens are not held.
void answer_opens(int listener, std::string text) {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) std::abort();
  std::vector<std::byte> request_space(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<std::byte> response_space(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());
  auto* response = reinterpret_cast<seccomp_notif_resp*>(response_space.data());
  bool held = false;
  std::uint64_t held_id = 0;
  std::chrono::steady_clock::time_point release_at{};
  for (;;) {
    int wait_ms = -1;
    if (held) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(release_at - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd ready{listener, POLLIN, 0};
    const int polled = ::poll(&ready, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && held) {
      std::memset(response_space.data(), 0, response_space.size());
      response->id = held_id;
      response->error = -EIO;
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
      held_id = 0;
      release_at = std::chrono::steady_clock::time_point::max();
      continue;
    }
    std::memset(request_space.data(), 0, request_space.size());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    // The path lies in this process, in the memory of a thread stopped in the call.
    const char* path = reinterpret_cast<const char*>(request->data.args[1]);
    if (!held && path != nullptr && std::strstr(path, text.c_str()) != nullptr) {
      held = true;
      held_id = request->id;
      release_at = std::chrono::steady_clock::now() + kLongestHold;
      std::fputs("held\n", stdout);
      std::fflush(stdout);
      continue;
    }
    std::memset(response_space.data(), 0, response_space.size());
    response->id = request->id;
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

// Holds the first open of a path containing `text` (see answer_opens). Whether the
// hold is in place.
bool hold_open_of(std::string text) {
  std::promise<int> listener;
  std::future<int> handed = listener.get_future();
  std::thread([text = std::move(text), fd = std::move(handed)]() mutable { answer_opens(fd.get(), std::move(text)); })
      .detach();
  const int fd = listen_to_opens();
  listener.set_value(fd);
  return fd >= 0;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is, as on every other system
#endif
  const bool parallel = argc == 4 && std::string_view(argv[2]) == "pause-after";
  const bool hold = argc == 4 && std::string_view(argv[2]) == "hold-after";
  const bool hold_open = argc == 4 && std::string_view(argv[2]) == "hold-open";
  if (argc != 2 && !parallel && !hold && !hold_open) {
    std::fputs("usage: chunk_store_assemble_helper <install dir> [pause-after N | hold-after N | hold-open TEXT]\n",
               stderr);
    return 2;
  }
  const std::uint64_t pause_after = parallel || hold ? std::strtoull(argv[3], nullptr, 10) : 0;
  const std::filesystem::path dir = argv[1];
  const orv::test::TestRelease rel =
      parallel ? orv::test::parallel_kill_test_release() : orv::test::kill_test_release();
  auto store = orv::ChunkStore::create(dir, dir / ".hv_chunks", rel.index);
  for (std::uint64_t k = 0; k < store->chunk_count(); ++k) store->mark_present(k, false);
  orv::ChunkStore::AssembleProgress progress;
  if (parallel || hold) {
    progress = [pause_after](std::uint64_t done, std::uint64_t, const std::string&) {
      if (done == pause_after) std::this_thread::sleep_for(std::chrono::minutes(2));
    };
  }
  if (hold_open) {
#ifdef __linux__
    if (!hold_open_of(argv[3])) {
      std::perror("hold-open: cannot listen to opens");
      return 2;
    }
#else
    std::fputs("hold-open: Linux only\n", stderr);
    return 2;
#endif
  }
  auto done = store->assemble_files(progress);
  if (!done) {
    std::fprintf(stderr, "%s", done.error().process_report().c_str());
    return 1;
  }
  std::printf("assembled %llu\n", static_cast<unsigned long long>(*done));
  return 0;
}
