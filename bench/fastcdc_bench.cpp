// The FastCDC cut loop. Two inputs: random data (what release files look like; most of
// each chunk lies before FASTCDC_MIN_SIZE and is never hashed) and a run of a byte that
// never matches (every chunk is FASTCDC_MAX_SIZE, 7/8 of it hashed: the loop's own
// rate). "hashed" counts the bytes that went through the rolling hash.
#include <benchmark/benchmark.h>

#include "fastcdc/fastcdc.h"
#include "fastcdc/test_data.h"

namespace {

constexpr std::size_t kBytes = 256 * 1024 * 1024;

void cut_everything(benchmark::State& state, const std::vector<std::uint8_t>& data) {
  std::uint64_t hashed = 0;
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(data);
    while (!rest.empty()) {
      const std::size_t len = orv::fastcdc_cut(rest);
      if (len > orv::FASTCDC_MIN_SIZE) hashed += len - orv::FASTCDC_MIN_SIZE;
      rest = rest.subspan(len);
    }
    benchmark::DoNotOptimize(rest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["hashed"] = benchmark::Counter(static_cast<double>(hashed), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1024);
}

void BM_FastcdcCutRandom(benchmark::State& state) {
  static const std::vector<std::uint8_t> data = orv::test::pseudo_random_bytes(1, kBytes);
  cut_everything(state, data);
}
BENCHMARK(BM_FastcdcCutRandom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FastcdcCutNoMatch(benchmark::State& state) {
  static const std::vector<std::uint8_t> data(kBytes, 0x00);  // 0x00 never matches either mask
  cut_everything(state, data);
}
BENCHMARK(BM_FastcdcCutNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
