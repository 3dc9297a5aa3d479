// One long release file (112 MiB, cut as a publisher cuts it): the check of its staging
// file just before the rename when the stamp proves nothing, read back whole on one
// thread (arg 0) or each chunk against its own digest in ranges on several (arg 1),
// over page-cached data. Both run in one process, so their ratio holds on a shared
// machine.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_build.h"
#include "chunk_store/release_fixture.h"
#include "platform/install_root.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 112 * 1024 * 1024;

struct Corpus {
  orv::test::TempDir dir{"orv-bench-"};
  orv::test::TestRelease rel = orv::test::make_release({{"Paks/pak.pak", orv::test::pseudo_random_bytes(7, kFileBytes)}});
};

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    orv::test::write_bytes(c.dir / "Paks/pak.pak.part", c.rel.files[0].content);
    return c;
  }();
  return c;
}

// Arg 1: the chunk check's sizes as shipped; arg 0: none of it (read back whole).
void use_ranges(bool on) { orv::set_chunk_check_sizes(on ? 0 : UINT64_MAX, 0); }

void BM_LongFileRecheck(benchmark::State& state) {
  Corpus& c = corpus();
  use_ranges(state.range(0) != 0);
  auto root = orv::platform::InstallRoot::open(c.dir.path());
  if (!root) std::abort();
  orv::Staged staged{"Paks/pak.pak.part", "Paks/pak.pak", {}, true};
  orv::platform::NativeFile native = orv::platform::kNoFile;
  if (orv::platform::open_file_read(c.dir / "Paks/pak.pak.part", native)) std::abort();
  if (orv::platform::file_stamp(native, staged.stamp)) std::abort();
  (void)orv::platform::file_close(native);
  const orv::ManifestFile& file = c.rel.index->manifest.files[0];
  const orv::Digest32 expected = orv::sha256(c.rel.files[0].content);
  for (auto _ : state) {
    if (!orv::still_as_checked(*root, staged, file, expected)) state.SkipWithError("staging file not as checked");
  }
  use_ranges(true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_LongFileRecheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
