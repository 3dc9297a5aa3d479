// chunk_store_assemble_helper <install dir> [pause-after N | hold-after N]: assembles the
// kill test's release into the directory from its chunk cache (every chunk taken as
// present, as after a download). With "pause-after N" it assembles the release of many
// small files instead and, once N files are in place, pauses (at most two minutes) before
// renaming the next, while the other files go on being built: the moment a kill must
// survive. "hold-after N" pauses alike over the kill test's own release (a large file
// after a small one). Prints "assembled <n>" and exits 0, or prints the error and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string_view>

#include "chunk_store/chunk_store.h"
#include "chunk_store/kill_release.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is, as on every other system
#endif
  const bool parallel = argc == 4 && std::string_view(argv[2]) == "pause-after";
  const bool hold = argc == 4 && std::string_view(argv[2]) == "hold-after";
  if (argc != 2 && !parallel && !hold) {
    std::fputs("usage: chunk_store_assemble_helper <install dir> [pause-after N | hold-after N]\n", stderr);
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
  auto done = store->assemble_files(progress);
  if (!done) {
    std::fprintf(stderr, "%s", done.error().process_report().c_str());
    return 1;
  }
  std::printf("assembled %llu\n", static_cast<unsigned long long>(*done));
  return 0;
}
