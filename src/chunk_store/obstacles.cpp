#include "chunk_store/obstacles.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chunk_store/file_io.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using Key = fs::path::string_type;

// An obstacle folder is emptied depth first; deeper than this, or holding more entries
// than this, it is left alone and the sync refused. The bound on entries admits the
// folder of a large release (hundreds of thousands of files) and keeps a planted tree
// without end from holding the sync up.
constexpr std::size_t kMaxEntries = std::size_t{1} << 20;

Key key_of(const fs::path& rel) { return fs::path(rel).make_preferred().native(); }

// Whether `rel` is `base` or lies beneath it, compared component by component.
bool within(const fs::path& rel, const fs::path& base) {
  if (base.empty()) return true;
  auto r = rel.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (r == rel.end() || *r != *b) return false;
  }
  return true;
}

// What the release needs in each of its folders: each name, and whether a folder.
struct Needs {
  struct Entry {
    fs::path name;
    bool folder = false;
  };
  std::unordered_map<Key, std::vector<Entry>> by_folder;
};

Needs needs_of(const std::vector<fs::path>& targets) {
  Needs needs;
  std::unordered_set<Key> seen;
  for (const fs::path& target : targets) {
    if (!seen.insert(key_of(target)).second) continue;
    needs.by_folder[key_of(target.parent_path())].push_back({target.filename(), false});
    // A folder seen already was reached from an earlier target, and every one above it.
    for (fs::path folder = target.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      if (!seen.insert(key_of(folder)).second) break;
      needs.by_folder[key_of(folder.parent_path())].push_back({folder.filename(), true});
    }
  }
  return needs;
}

std::string what_is_needed(const Obstacle& o) { return o.folder ? "a file" : "a folder"; }

Error refusal(const platform::InstallRoot& root, const Obstacle& o, Error cause) {
  return Error(path_text(root.path() / o.rel) + " stands where the release needs " + what_is_needed(o) +
                   " and cannot be moved out of the way",
               std::move(cause));
}

// Checks that everything in the folder `rel` can be removed, counting its entries
// against `entries`.
Status check_folder_removable(const platform::InstallRoot& root, const fs::path& rel, int depth,
                              std::size_t& entries) {
  if (depth > kMaxRemoveDepth) return fail("it is nested too deep");
  auto listed = root.list_dir(rel);
  if (!listed) return fail(Error(path_text(root.path() / rel) + ": " + listed.error().message()));
  for (const platform::DirEntry& entry : *listed) {
    if (++entries > kMaxEntries) return fail("it holds too many entries");
    const fs::path child = rel / platform::path_from_utf8(entry.name);
    if (const std::error_code ec = root.check_removable(child)) {
      return fail(Error(path_text(root.path() / child) + ": " + ec.message()));
    }
    if (entry.kind != platform::EntryKind::Directory) continue;
    if (Status inside = check_folder_removable(root, child, depth + 1, entries); !inside) return inside;
  }
  return {};
}

Status check_removable(const platform::InstallRoot& root, const Obstacle& o, const fs::path& cache_rel) {
  if (within(cache_rel, o.rel)) return fail(refusal(root, o, Error("it holds the chunk cache")));
  if (within(o.rel, cache_rel)) return fail(refusal(root, o, Error("it lies in the chunk cache")));
  if (const std::error_code ec = root.check_removable(o.rel)) return fail(refusal(root, o, Error(ec.message())));
  if (!o.folder) return {};
  std::size_t entries = 0;
  if (Status inside = check_folder_removable(root, o.rel, 0, entries); !inside) {
    return fail(refusal(root, o, std::move(inside).error()));
  }
  return {};
}

}  // namespace

Result<std::vector<Obstacle>> find_obstacles(const platform::InstallRoot& root, const std::vector<fs::path>& targets,
                                             const fs::path& cache_rel) {
  const Needs needs = needs_of(targets);
  std::vector<Obstacle> found;
  std::deque<fs::path> folders{fs::path()};
  std::vector<fs::path> names;
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.front());
    folders.pop_front();
    const auto wanted = needs.by_folder.find(key_of(folder));
    if (wanted == needs.by_folder.end()) continue;
    names.clear();
    for (const Needs::Entry& e : wanted->second) names.push_back(e.name);
    // A folder that is missing, a link (replaced when it is made), on another device or
    // unreadable holds nothing to move here.
    const auto kinds = root.kinds_in(folder, names);
    if (!kinds) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::optional<platform::EntryKind> kind = (*kinds)[i];
      if (!kind) continue;
      const bool need_folder = wanted->second[i].folder;
      const fs::path rel = folder / names[i];
      if (need_folder && *kind == platform::EntryKind::Directory) {
        folders.push_back(rel);
      } else if (need_folder && *kind != platform::EntryKind::Link) {
        found.push_back({rel, false});
      } else if (!need_folder && *kind == platform::EntryKind::Directory) {
        found.push_back({rel, true});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const Obstacle& a, const Obstacle& b) { return a.rel < b.rel; });
  for (const Obstacle& o : found) {
    if (Status removable = check_removable(root, o, cache_rel); !removable) return fail(std::move(removable).error());
  }
  return found;
}

Status clear_obstacles(const platform::InstallRoot& root, const std::vector<fs::path>& targets,
                       const fs::path& cache_rel) {
  const std::vector<Obstacle> obstacles = ORV_TRY(find_obstacles(root, targets, cache_rel));
  for (const Obstacle& o : obstacles) {
    // Links inside a folder are removed themselves, never followed.
    if (Status removed = remove_tree_in(root, o.rel); !removed) {
      return fail("Failed removing " + path_text(root.path() / o.rel) + ", which stands where the release needs " +
                      what_is_needed(o),
                  std::move(removed).error());
    }
  }
  return {};
}

bool blocked_by(const fs::path& target, const std::vector<Obstacle>& obstacles) {
  return std::any_of(obstacles.begin(), obstacles.end(), [&](const Obstacle& o) { return within(target, o.rel); });
}

}  // namespace orv
