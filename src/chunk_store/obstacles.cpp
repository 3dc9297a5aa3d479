#include "chunk_store/obstacles.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "chunk_store/file_io.h"
#include "chunk_store/release_layout.h"
#include "platform/platform.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// An obstacle folder is emptied depth first; deeper than this, or holding more entries
// than this, it is left alone and the sync refused. The bound on entries admits the
// folder of a large release (hundreds of thousands of files) and keeps a planted tree
// without end from holding the sync up.
constexpr std::size_t kMaxEntries = std::size_t{1} << 20;

// Whether `rel` is `base` or lies beneath it, compared component by component.
bool within(const fs::path& rel, const fs::path& base) {
  if (base.empty()) return true;
  auto r = rel.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (r == rel.end() || *r != *b) return false;
  }
  return true;
}

// What the release needs in its folders: each entry by its key, whether a folder, in
// the order of the folder it lies in (by key) and then its own key.
struct Needs {
  struct Entry {
    std::string_view key;
    bool folder = false;
  };
  std::vector<Entry> entries;

  static std::string_view parent_of(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
  }
  static std::string_view name_of(std::string_view key) { return key.substr(key.rfind('/') + 1); }

  // The entries in the folder `folder` (the empty key: the install directory).
  [[nodiscard]] std::pair<const Entry*, const Entry*> in(std::string_view folder) const {
    const auto before = [](const Entry& e, std::string_view f) { return parent_of(e.key) < f; };
    const auto after = [](std::string_view f, const Entry& e) { return f < parent_of(e.key); };
    auto from = std::lower_bound(entries.begin(), entries.end(), folder, before);
    auto to = std::upper_bound(from, entries.end(), folder, after);
    return {entries.data() + (from - entries.begin()), entries.data() + (to - entries.begin())};
  }
};

Needs needs_of(const ReleaseTargets& targets) {
  std::vector<std::string_view> keys;
  keys.reserve(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) keys.push_back(targets.key(k));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Needs needs;
  std::string_view before;
  for (const std::string_view key : keys) {
    needs.entries.push_back({key, false});
    // A folder above the key before this one (in key order) was met with it, and every
    // folder above that one.
    for (std::size_t slash = key.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = key.rfind('/', slash - 1)) {
      if (before.size() > slash && before[slash] == '/' && before.starts_with(key.substr(0, slash))) break;
      needs.entries.push_back({key.substr(0, slash), true});
    }
    before = key;
  }
  std::sort(needs.entries.begin(), needs.entries.end(), [](const Needs::Entry& a, const Needs::Entry& b) {
    const std::string_view pa = Needs::parent_of(a.key);
    const std::string_view pb = Needs::parent_of(b.key);
    return pa != pb ? pa < pb : a.key < b.key;
  });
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

Result<std::vector<Obstacle>> find_obstacles(const platform::InstallRoot& root, const ReleaseTargets& targets,
                                             const fs::path& cache_rel) {
  const Needs needs = needs_of(targets);
  std::vector<Obstacle> found;
  std::deque<std::string_view> folders{std::string_view()};
  std::vector<fs::path> names;
  while (!folders.empty()) {
    const std::string_view folder_key = folders.front();
    folders.pop_front();
    const auto [first, last] = needs.in(folder_key);
    if (first == last) continue;
    const fs::path folder = path_of_key(folder_key);
    names.clear();
    for (const Needs::Entry* e = first; e != last; ++e) names.push_back(platform::path_from_utf8(Needs::name_of(e->key)));
    // A folder that is missing, a link (replaced when it is made), on another device or
    // unreadable holds nothing to move here.
    const auto kinds = root.kinds_in(folder, names);
    if (!kinds) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::optional<platform::EntryKind> kind = (*kinds)[i];
      if (!kind) continue;
      const bool need_folder = first[i].folder;
      const fs::path rel = folder / names[i];
      if (need_folder && *kind == platform::EntryKind::Directory) {
        folders.push_back(first[i].key);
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

Status clear_obstacles(const platform::InstallRoot& root, const ReleaseTargets& targets,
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
