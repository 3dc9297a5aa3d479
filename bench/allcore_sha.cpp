// bench_allcore_sha <dir> [runs]: SHA-256 (OpenSSL EVP) of every regular file under
// <dir>, the ".hv_chunks" directory left out, on every core of the machine: one
// thread per core takes the next file and hashes it through 256 KiB reads. This is
// the machine's own speed for checking an install, the yardstick of the sync
// benchmark. Prints "files <n> bytes <b> threads <t> best_seconds <s>", the best of
// <runs> passes (default 3), so that a pass disturbed by other load counts least.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;

std::vector<fs::path> list_files(const fs::path& dir, std::uint64_t& bytes) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == ".hv_chunks") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !it->is_symlink()) {
      files.push_back(it->path());
      bytes += it->file_size();
    }
  }
  // Largest first, so that no thread starts a big file at the very end.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a) > fs::file_size(b);
  });
  return files;
}

bool hash_file(const fs::path& path, std::vector<unsigned char>& buffer, EVP_MD_CTX* ctx, const EVP_MD* md) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = ok && EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  ::close(fd);
  return ok;
}

double one_pass(const std::vector<fs::path>& files, unsigned threads, const EVP_MD* md) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<unsigned char> buffer(kReadPiece);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      for (std::size_t i = next++; i < files.size(); i = next++) {
        if (!hash_file(files[i], buffer, ctx, md)) failed = true;
      }
      EVP_MD_CTX_free(ctx);
    });
  }
  for (std::thread& t : pool) t.join();
  if (failed) {
    std::fputs("bench_allcore_sha: a file could not be read\n", stderr);
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: bench_allcore_sha <dir> [runs]\n", stderr);
    return 2;
  }
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 3;
  std::uint64_t bytes = 0;
  const std::vector<fs::path> files = list_files(argv[1], bytes);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) return 1;
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const double s = one_pass(files, threads, md);
    best = r == 0 ? s : std::min(best, s);
  }
  EVP_MD_free(md);
  std::printf("files %zu bytes %llu threads %u best_seconds %.3f\n", files.size(),
              static_cast<unsigned long long>(bytes), threads, best);
  return 0;
}
