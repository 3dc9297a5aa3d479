// The reuse scan's content search over long files in the page cache (4 files of 96 MiB):
// cut whole, one file after another on one thread (arg 0), or range by range on up to
// kMaxSearchThreads threads (arg 1). Cutting only: no chunk is wanted, so none is
// hashed. Both run in one process, so their ratio holds on a shared machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "chunk_store/content_search.h"
#include "chunk_store/file_io.h"
#include "chunk_store/release_fixture.h"
#include "chunk_store/worker_group.h"
#include "fastcdc/fastcdc.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 4;
constexpr std::size_t kFileBytes = 96 * 1024 * 1024;

struct Corpus {
  orv::test::TempDir dir{"orv-bench-"};
  std::vector<fs::path> paths;
};

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    for (std::size_t k = 0; k < kFiles; ++k) {
      c.paths.push_back(c.dir / ("pak" + std::to_string(k)));
      orv::test::write_bytes(c.paths.back(), orv::test::pseudo_random_bytes(40 + k, kFileBytes));
    }
    return c;
  }();
  return c;
}

orv::File open_or_abort(const fs::path& path) {
  auto file = orv::File::open_read(path);
  if (!file) std::abort();
  return std::move(*file);
}

void cut_whole_files(const Corpus& c) {
  orv::ChunkStream stream([](std::span<std::uint8_t>) -> orv::Result<std::size_t> { return 0; });
  for (const fs::path& path : c.paths) {
    orv::File file = open_or_abort(path);
    stream.restart([&file](std::span<std::uint8_t> buf) { return file.read_some(buf); });
    for (;;) {
      auto next = stream.next_chunk();
      if (!next || !*next) break;
      benchmark::DoNotOptimize((*next)->data());
    }
  }
}

void cut_in_ranges(const Corpus& c) {
  const std::size_t per_file = (kFileBytes + orv::kSearchRangeBytes - 1) / orv::kSearchRangeBytes;
  std::atomic<std::size_t> next{0};
  const auto cut_some = [&] {
    orv::CutWindow window;
    for (std::size_t n = next++; n < kFiles * per_file; n = next++) {
      orv::File file = open_or_abort(c.paths[n / per_file]);
      const orv::ReadAt read = [&file](std::uint64_t offset, std::span<std::uint8_t> buf) {
        return file.read_exact_at(offset, buf);
      };
      (void)orv::cut_source_range(
          read, kFileBytes, orv::kSearchRangeBytes, n % per_file, window, [](std::size_t) { return false; },
          [](std::uint64_t, std::span<const std::uint8_t> chunk) { benchmark::DoNotOptimize(chunk.data()); });
    }
  };
  const std::size_t threads = std::min(orv::store_threads_for(kFiles * per_file), orv::kMaxSearchThreads);
  orv::WorkerGroup helpers(threads - 1, cut_some);
  cut_some();
  helpers.join();
}

void BM_ContentSearch(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      cut_whole_files(c);
    } else {
      cut_in_ranges(c);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_ContentSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
