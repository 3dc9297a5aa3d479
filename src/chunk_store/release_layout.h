// The layout check of a release: where each file goes in the install directory, every
// path the release takes, the staging name of each file, and whether files may be built
// side by side. Worked out before anything is fetched and kept for the assembly.
#pragma once

#include <cstddef>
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
  TakenPaths stagings;  // each file's staging name, folded as in targets_independent
  std::size_t longest_name = 255;  // of the install's file system, in native path units
  bool independent = false;  // whether files may be built side by side
};

// The choice-th staging name of `rel` (0 first): "<name>.part", then "<name>.tmp.<k>.part"
// for k = choice - 1. A name the file system cannot take (longer than `longest_name`)
// is shortened to "<start of name>.<short hash of the whole>.part". Every form ends in
// ".part", which the reuse scan never reads as content.
[[nodiscard]] std::filesystem::path staging_choice(const std::filesystem::path& rel, std::size_t choice,
                                                   std::size_t longest_name);

// The staging name of `rel`: its first choice that no path of the release takes.
[[nodiscard]] std::filesystem::path staging_rel_for(const std::filesystem::path& rel, const TakenPaths& taken,
                                                    std::size_t longest_name);

// How staging names are compared with each other: without case, as some file systems
// compare names.
[[nodiscard]] std::string staging_key(const std::filesystem::path& staging_rel);

// The chunk cache's folder relative to the install directory of `store`.
[[nodiscard]] std::filesystem::path cache_rel_of(const ChunkStore& store);

}  // namespace orv
