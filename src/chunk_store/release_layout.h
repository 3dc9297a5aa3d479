// The layout check of a release: where each file goes in the install directory, every
// path the release takes, the staging name of each file, and whether files may be built
// side by side. Worked out before anything is fetched and kept for the assembly.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "chunk_store/chunk_store.h"

namespace orv {

// Every path the release takes: its files and each folder above them, as generic text.
using TakenPaths = std::set<std::string>;

// What the layout check works out, kept for the assembly of the same release.
struct ReleaseLayout {
  ReleaseIndexPtr index;                     // the release it was worked out for
  std::vector<std::filesystem::path> targets;  // each file's path, by manifest position
  TakenPaths taken;
  bool independent = false;  // whether files may be built side by side
};

// The staging name of `rel`: "<name>.part" unless a path of the release takes it, then
// "<name>.tmp.<k>.part" for the first k that none does. Both forms are names the reuse
// scan never reads as content.
[[nodiscard]] std::filesystem::path staging_rel_for(const std::filesystem::path& rel, const TakenPaths& taken);

}  // namespace orv
