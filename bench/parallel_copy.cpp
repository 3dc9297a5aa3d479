// bench_parallel_copy <src-dir> <dst-dir> <list>: copies the files named in <list> (one
// path relative to <src-dir> per line) to the same paths under <dst-dir> on every
// processor and forces each to disk: the plain program a file update is measured
// against. Each file is cut into 8 MiB pieces; one thread per processor takes pieces in
// turn, reads each with pread and writes it with pwrite at its offset, and the thread
// that writes a file's last piece forces it to disk with fsync. Prints
// "<files> files <bytes> bytes <threads> threads <seconds>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPieceBytes = 8u << 20;

struct Target {
  int in = -1;
  int out = -1;
  std::uint64_t size = 0;
  std::atomic<std::uint64_t> pieces_left{0};
};

struct Piece {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_parallel_copy: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void copy_piece(Target& t, const Piece& p, std::vector<char>& buffer) {
  std::uint64_t done = 0;
  while (done < p.length) {
    const ssize_t n = ::pread(t.in, buffer.data(), std::min<std::uint64_t>(buffer.size(), p.length - done),
                              static_cast<off_t>(p.offset + done));
    if (n <= 0) die("read");
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::pwrite(t.out, buffer.data() + put, static_cast<std::size_t>(n - put),
                                 static_cast<off_t>(p.offset + done + static_cast<std::uint64_t>(put)));
      if (w <= 0) die("write");
      put += w;
    }
    done += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_parallel_copy <src-dir> <dst-dir> <list>\n", stderr);
    return 2;
  }
  const fs::path src = argv[1];
  const fs::path dst = argv[2];
  std::ifstream list(argv[3]);
  std::vector<std::string> names;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) names.push_back(line);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Target>> targets;
  std::vector<Piece> pieces;
  std::uint64_t bytes = 0;
  for (const std::string& name : names) {
    auto t = std::make_unique<Target>();
    t->in = ::open((src / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (t->in < 0) die("open " + name);
    struct stat st {};
    if (::fstat(t->in, &st) != 0) die("stat " + name);
    t->size = static_cast<std::uint64_t>(st.st_size);
    fs::create_directories((dst / name).parent_path());
    t->out = ::open((dst / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t->out < 0) die("create " + name);
    const std::uint64_t count = std::max<std::uint64_t>(1, (t->size + kPieceBytes - 1) / kPieceBytes);
    t->pieces_left = count;
    for (std::uint64_t k = 0; k < count; ++k) {
      pieces.push_back({targets.size(), k * kPieceBytes, std::min(kPieceBytes, t->size - std::min(t->size, k * kPieceBytes))});
    }
    bytes += t->size;
    targets.push_back(std::move(t));
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < threads; ++k) {
    workers.emplace_back([&] {
      std::vector<char> buffer(1u << 20);
      for (std::size_t n = next++; n < pieces.size(); n = next++) {
        Target& t = *targets[pieces[n].file];
        copy_piece(t, pieces[n], buffer);
        if (--t.pieces_left == 0) {
          if (::fsync(t.out) != 0) die("fsync");
          ::close(t.out);
          ::close(t.in);
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files %llu bytes %u threads %.3f\n", targets.size(), static_cast<unsigned long long>(bytes), threads,
              seconds);
  return 0;
}
