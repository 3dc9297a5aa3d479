// bench_durable_write [--sync-folders] <from> <to>: copies every regular file under
// <from> to the same path under <to> (which must not exist yet), each file forced to
// disk, on one thread per processor: the machine's own speed at landing many files
// durably, the yardstick of the many-small-files benchmark. The folders are made first,
// on one thread; then each thread takes an equal share of the files in path order (so
// a folder's files mostly stay on one thread) and, per file, opens it fresh, writes it
// whole, forces it to disk and closes it, as the launcher lands a file. With
// --sync-folders each folder is forced to disk too, once, after its last file. Prints
// "files <n> bytes <n> threads <n> seconds <s>".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_failed{false};

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_durable_write: %s: %s\n", what.c_str(), std::strerror(errno));
  g_failed = true;
}

bool copy_durably(const fs::path& from, const fs::path& to, std::vector<char>& buffer, std::uint64_t& written) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(from.string()), false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return ::close(in), fail(to.string()), false;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      ok = w > 0;
      done += w;
      if (ok) written += static_cast<std::uint64_t>(w);
    }
    if (!ok) break;
  }
  ok = ok && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) fail(to.string());
  return ok;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail(folder.string());
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const bool sync_folders = argc == 4 && std::strcmp(argv[1], "--sync-folders") == 0;
  if (argc != 3 && !sync_folders) {
    std::fputs("usage: bench_durable_write [--sync-folders] <from> <to>\n", stderr);
    return 2;
  }
  const fs::path from = argv[argc - 2];
  const fs::path to = argv[argc - 1];
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(from);
    if (it->is_directory()) folders.push_back(rel);
    if (it->is_regular_file()) files.push_back(rel);
  }
  if (ec) {
    std::fprintf(stderr, "bench_durable_write: cannot list %s: %s\n", from.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());

  const auto start = std::chrono::steady_clock::now();
  if (!fs::create_directory(to, ec)) return std::fprintf(stderr, "bench_durable_write: %s exists\n", to.c_str()), 1;
  for (const fs::path& folder : folders) {
    if (!fs::create_directory(to / folder, ec) && ec) return fail((to / folder).string()), 1;
  }
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t share = (files.size() + threads - 1) / threads;
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<char> buffer(256 * 1024);
      const std::size_t first = std::min(files.size(), t * share);
      const std::size_t last = std::min(files.size(), first + share);
      for (std::size_t i = first; i < last && !g_failed; ++i) {
        std::uint64_t written = 0;
        if (!copy_durably(from / files[i], to / files[i], buffer, written)) return;
        bytes += written;
        const bool folder_done = i + 1 == last || files[i + 1].parent_path() != files[i].parent_path();
        if (sync_folders && folder_done) sync_folder(to / files[i].parent_path());
      }
    });
  }
  for (std::thread& t : pool) t.join();
  if (sync_folders) sync_folder(to);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (g_failed) return 1;
  std::printf("files %zu bytes %llu threads %u seconds %.3f\n", files.size(),
              static_cast<unsigned long long>(bytes.load()), threads, seconds);
  return 0;
}
