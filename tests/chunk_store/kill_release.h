// The release of the assembly kill test, built alike by the test and its helper program.
#pragma once

#include "chunk_store/release_fixture.h"

namespace orv::test {

// One large file cut as a publisher cuts it, after a small file.
inline TestRelease kill_test_release() {
  return make_release({{"readme.txt", pseudo_random_bytes(40, 3000)},
                       {"big/game.pak", pseudo_random_bytes(41, 12 * 1024 * 1024 + 123)}});
}

// Eight small files of two chunks each, for the kill during parallel assembly: enough
// files that several are built while an earlier one waits.
inline constexpr std::size_t kParallelKillFiles = 8;
inline TestRelease parallel_kill_test_release() {
  std::vector<FileSpec> files;
  for (std::size_t f = 0; f < kParallelKillFiles; ++f) {
    files.push_back({"data/file" + std::to_string(f) + ".bin", pseudo_random_bytes(60 + f, 64 * 1024),
                     {40 * 1024, 24 * 1024}});
  }
  return make_release(std::move(files));
}

}  // namespace orv::test
