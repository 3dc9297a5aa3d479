// chunk_store_assemble_helper <install dir> [parallel]: assembles the kill test's release
// (with "parallel": the release of many small files) into the directory from its chunk
// cache (every chunk taken as present, as after a download).
// Prints "assembled <n>" and exits 0, or prints the error and exits 1.
#include <cstdio>
#include <string_view>

#include "chunk_store/chunk_store.h"
#include "chunk_store/kill_release.h"

int main(int argc, char** argv) {
  const bool parallel = argc == 3 && std::string_view(argv[2]) == "parallel";
  if (argc != 2 && !parallel) {
    std::fputs("usage: chunk_store_assemble_helper <install dir> [parallel]\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const orv::test::TestRelease rel =
      parallel ? orv::test::parallel_kill_test_release() : orv::test::kill_test_release();
  auto store = orv::ChunkStore::create(dir, dir / ".hv_chunks", rel.index);
  for (std::uint64_t k = 0; k < store->chunk_count(); ++k) store->mark_present(k, false);
  auto done = store->assemble_files({});
  if (!done) {
    std::fprintf(stderr, "%s", done.error().process_report().c_str());
    return 1;
  }
  std::printf("assembled %llu\n", static_cast<unsigned long long>(*done));
  return 0;
}
