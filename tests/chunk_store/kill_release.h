// The release of the assembly kill test, built alike by the test and its helper program.
#pragma once

#include "chunk_store/release_fixture.h"

namespace orv::test {

// One large file cut as a publisher cuts it, after a small file.
inline TestRelease kill_test_release() {
  return make_release({{"readme.txt", pseudo_random_bytes(40, 3000)},
                       {"big/game.pak", pseudo_random_bytes(41, 12 * 1024 * 1024 + 123)}});
}

}  // namespace orv::test
