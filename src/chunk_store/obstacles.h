// Entries of the install directory that stand where a release needs a folder or a file,
// as after an update that turns a file into a folder or a folder into a file: a file (or
// anything else that is neither a folder nor a link) where the release needs a folder,
// or a folder where it needs a file. The release cannot list such an entry itself (it
// never names a file and a folder at one path), so it is moved out of the way: removed,
// a folder with everything in it. A link where a folder is needed is no obstacle:
// making the folder replaces the link.
//
// Nothing here follows a link or reaches into another mount, and the chunk cache is
// never removed, nor anything that holds it or lies in it. Synchronous file work: run
// it on the blocking pool. Safe from several threads (it only reads its arguments).
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.h"
#include "platform/install_root.h"

namespace orv {

class ReleaseTargets;

struct Obstacle {
  std::filesystem::path rel;  // relative to the install directory
  bool folder = false;        // a folder where a file is needed (else the reverse)
};

// The obstacles, in path order, of a release whose files go to `targets` (the folders
// above them are needed as folders), each checked to be removable now, folders with everything in them. `cache_rel` is the
// chunk cache's folder relative to the install directory. A folder that cannot be
// looked at is passed over (the assembly reports what fails there). Errors: "{path}
// stands where the release needs a folder|file and cannot be moved out of the way",
// caused by what stops it (the system's error, "it holds the chunk cache", "it lies in
// the chunk cache", "it is nested too deep", "it holds too many entries").
[[nodiscard]] Result<std::vector<Obstacle>> find_obstacles(const platform::InstallRoot& root,
                                                           const ReleaseTargets& targets,
                                                           const std::filesystem::path& cache_rel);

// Finds the obstacles as find_obstacles does and removes them, a folder depth first
// with everything in it. Errors: those of find_obstacles, or "Failed removing {path},
// which stands where the release needs a folder|file" with the system's error.
[[nodiscard]] Status clear_obstacles(const platform::InstallRoot& root,
                                     const ReleaseTargets& targets,
                                     const std::filesystem::path& cache_rel);

// Whether the release file at `target` lies at or beneath one of `obstacles`.
[[nodiscard]] bool blocked_by(const std::filesystem::path& target, const std::vector<Obstacle>& obstacles);

}  // namespace orv
