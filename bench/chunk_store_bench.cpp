// The two whole-file passes of the chunk store over page-cached data, each beside
// SHA-256 alone over the same bytes in memory, measured alternately in the same run
// ("vs_sha256" = the pass's best throughput divided by SHA-256's best):
//  - the reuse scan's content search (phase C: FastCDC cut + SHA-256 of every chunk),
//    with a release whose chunks have the same lengths but other digests, so every chunk
//    is hashed and nothing is found;
//  - the assembly's intact test over an installed release (read + SHA-256 per file).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "chunk_store/chunk_store.h"
#include "chunk_store/delta_scan.h"
#include "chunk_store/release_fixture.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orv::Bytes;

constexpr std::size_t kFiles = 8;
constexpr std::size_t kFileBytes = 32 * 1024 * 1024;

struct Corpus {
  orv::test::TempDir dir{"orv-bench-"};
  std::vector<Bytes> contents;
  std::uint64_t total = 0;
  fs::path install() const { return dir / "install"; }
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    for (std::size_t i = 0; i < kFiles; ++i) {
      c.contents.push_back(orv::test::pseudo_random_bytes(100 + i, kFileBytes));
      if (!orv::test::write_file(c.install() / ("pak" + std::to_string(i) + ".bin"), c.contents.back())) std::abort();
      c.total += kFileBytes;
    }
    return c;
  }();
  return c;
}

double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sha256_corpus() {
  for (const Bytes& b : corpus().contents) benchmark::DoNotOptimize(orv::sha256(b));
}

// Runs `pass` once per iteration, each followed by SHA-256 alone over the same bytes in
// memory, and reports the ratio of the best times (the least disturbed run of each), so
// that load from elsewhere on the machine does not decide the ratio.
void run_against_sha256(benchmark::State& state, const std::function<void()>& pass) {
  pass();  // warm: the files are in the page cache from here on
  double best_pass = 1e300;
  double best_sha = 1e300;
  for (auto _ : state) {
    best_pass = std::min(best_pass, seconds_of(pass));
    state.PauseTiming();
    best_sha = std::min(best_sha, seconds_of(sha256_corpus));
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(corpus().total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().total));
  state.counters["best_GBps"] = bytes / best_pass / 1e9;
  state.counters["sha256_best_GBps"] = bytes / best_sha / 1e9;
  state.counters["vs_sha256"] = best_sha / best_pass;
}

void BM_Sha256Alone(benchmark::State& state) {
  corpus();
  for (auto _ : state) sha256_corpus();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().total));
}
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Chunks of the corpus's own lengths under digests that no chunk has.
orv::ReleaseIndexPtr decoy_index() {
  auto index = std::make_shared<orv::ReleaseIndex>();
  std::vector<std::pair<orv::Digest32, std::uint64_t>> chunks;
  for (const Bytes& b : corpus().contents) {
    std::size_t pos = 0;
    for (std::size_t len : orv::test::cut_sizes(b)) {
      orv::Digest32 d = orv::sha256(std::span<const std::uint8_t>(b.data() + pos, len));
      d[0] ^= 0x80;
      chunks.emplace_back(d, len);
      pos += len;
    }
  }
  std::sort(chunks.begin(), chunks.end());
  for (const auto& [d, len] : chunks) {
    const std::uint64_t k = index->unique_chunks.size();
    index->unique_chunks.push_back({k, d, len, len});
  }
  return index;
}

void BM_ReuseScanContentSearch(benchmark::State& state) {
  const auto index = decoy_index();
  const fs::path root = corpus().install() / ".hv_chunks";
  run_against_sha256(state, [&] {
    const std::uint64_t reused = orv::delta_scan(orv::ChunkStore::create(corpus().install(), root, index));
    if (reused != 0) state.SkipWithError("the decoy release matched local data");
  });
}
BENCHMARK(BM_ReuseScanContentSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The corpus as an installed release: every file intact, every chunk present.
orv::ReleaseIndexPtr installed_index() {
  auto index = std::make_shared<orv::ReleaseIndex>();
  for (std::size_t i = 0; i < kFiles; ++i) {
    orv::ManifestFile f;
    f.path = "pak" + std::to_string(i) + ".bin";
    f.size = kFileBytes;
    f.sha256 = orv::to_hex(orv::sha256(corpus().contents[i]));
    index->manifest.files.push_back(f);
  }
  return index;
}

void BM_AssemblyIntactTest(benchmark::State& state) {
  const auto store = orv::ChunkStore::create(corpus().install(), corpus().install() / ".hv_chunks", installed_index());
  run_against_sha256(state, [&] {
    auto done = store->assemble_files({});
    if (!done || *done != kFiles) state.SkipWithError("the installed release was not intact");
  });
}
BENCHMARK(BM_AssemblyIntactTest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The layout check of a release shaped like a game's: 40 folders of 24 files each, five
// folders deep. Worked out once per sync before the download.
void BM_ReleaseLayout(benchmark::State& state) {
  auto index = std::make_shared<orv::ReleaseIndex>();
  for (int set = 0; set < 40; ++set) {
    for (int k = 0; k < 24; ++k) {
      orv::ManifestFile f;
      f.path = "Game/Content/Assets/Set" + std::to_string(set) + "/asset_" + std::to_string(k) + ".pak";
      f.sha256 = std::string(64, '0');
      index->manifest.files.push_back(f);
    }
  }
  for (auto _ : state) {
    auto layout = orv::check_release_layout(index, 255);
    if (!layout) state.SkipWithError("the release's layout was refused");
    benchmark::DoNotOptimize(layout);
  }
}
BENCHMARK(BM_ReleaseLayout)->Unit(benchmark::kMicrosecond);

}  // namespace
