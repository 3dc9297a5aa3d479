// The layout check: each release path made safe and placed, clashes between entries
// refused before anything is written, and whether the files are independent enough to
// be built side by side.
#include "chunk_store/release_layout.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "chunk_store/file_io.h"
#include "chunk_store/obstacles.h"
#include "core/sha256.h"
#include "manifest/validation.h"
#include "platform/platform.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Hex digits of the hash that keeps a shortened staging name apart from others.
constexpr std::size_t kShortHashDigits = 16;

// Whether `name` (UTF-8) fits the file system as one component.
bool name_fits(const std::string& name, std::size_t longest_name) {
  // A native name has no more units than its UTF-8 text has bytes.
  return name.size() <= longest_name || platform::path_from_utf8(name).native().size() <= longest_name;
}

// `name` cut to its longest start, on a character boundary, that fits with `tail`.
std::string shortened(const std::string& name, const std::string& tail, std::size_t longest_name) {
  std::size_t keep = name.size();
  while (keep > 0 && !name_fits(name.substr(0, keep) + tail, longest_name)) {
    --keep;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // inside a character
  }
  return name.substr(0, keep) + tail;
}

}  // namespace

fs::path staging_choice(const fs::path& rel, std::size_t choice, std::size_t longest_name) {
  const std::string name = rel.has_filename() ? path_text(rel.filename()) : std::string("target");
  std::string staging = choice == 0 ? name + ".part" : name + ".tmp." + std::to_string(choice - 1) + ".part";
  if (!name_fits(staging, longest_name)) {
    const std::string hash = to_hex(sha256(std::span(reinterpret_cast<const std::uint8_t*>(staging.data()),
                                                     staging.size())))
                                 .substr(0, kShortHashDigits);
    staging = shortened(name, "." + hash + ".part", longest_name);
  }
  return rel.parent_path() / platform::path_from_utf8(staging);
}

fs::path staging_rel_for(const fs::path& rel, const TakenPaths& taken, std::size_t longest_name) {
  fs::path staging = staging_choice(rel, 0, longest_name);
  for (std::size_t choice = 1; taken.contains(staging.generic_string()); ++choice) {
    staging = staging_choice(rel, choice, longest_name);
  }
  return staging;
}

std::string staging_key(const fs::path& staging_rel) {
  std::string text = staging_rel.generic_string();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

namespace {

// Whether two digest texts name the same digest (either case).
bool same_digest_text(const std::string& a, const std::string& b) {
  const auto da = parse_hex_digest32(a);
  const auto db = parse_hex_digest32(b);
  return da && db ? *da == *db : a == b;
}

// Each file's path in the install directory (by manifest position) and every path the
// release takes, or an error naming two entries that cannot both be in place: one path
// listed twice with different content, or a file where another entry needs a folder.
// Checked before anything is written.
Status release_paths(const std::vector<ManifestFile>& files, std::vector<fs::path>& targets, TakenPaths& taken) {
  std::map<std::string, const ManifestFile*> by_path;
  targets.reserve(files.size());
  for (const ManifestFile& file : files) {
    fs::path rel = ORV_TRY(sanitize_manifest_path(file.path));
    auto [it, fresh] = by_path.emplace(rel.generic_string(), &file);
    if (!fresh && (it->second->size != file.size || !same_digest_text(it->second->sha256, file.sha256))) {
      return fail("Release lists " + it->second->path + " and " + file.path + " with different content at one path");
    }
    targets.push_back(std::move(rel));
  }
  for (const auto& [path, file] : by_path) taken.insert(taken.end(), path);
  for (const auto& [path, file] : by_path) {
    // The folders above a path, nearest first (its generic text has one '/' between
    // components and none at either end). A folder taken already was reached from an
    // earlier path, and every folder above it with it: the walk ends there.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
      std::string folder = path.substr(0, slash);
      if (auto clash = by_path.find(folder); clash != by_path.end()) {
        return fail("Release lists the file " + clash->second->path + " where " + file->path + " needs a folder");
      }
      if (!taken.insert(std::move(folder)).second || slash == 0) break;
    }
  }
  return {};
}

// Each release name the install's file system cannot take, refused before anything is
// fetched rather than when the file is put in place.
Status names_fit(const std::vector<ManifestFile>& files, const std::vector<fs::path>& targets,
                 std::size_t longest_name) {
  for (std::size_t f = 0; f < targets.size(); ++f) {
    if (targets[f].native().size() <= longest_name) continue;  // no part of it can be longer
    for (const fs::path& part : targets[f]) {
      if (const std::size_t length = part.native().size(); length > longest_name) {
        return fail("Release lists " + files[f].path + ", whose name " + path_text(part) +
                    " is longer than the install's file system takes (" + std::to_string(length) + " > " +
                    std::to_string(longest_name) + ")");
      }
    }
  }
  return {};
}

// Whether files may be built side by side: no two of them share a target or a staging
// name (`stagings` holds one per file, folded by staging_key, when none is shared), and
// no target lies inside another, even compared without case (as some file systems
// compare names). Otherwise (a release may list one path twice) the files are built
// one after another.
bool targets_independent(const std::vector<fs::path>& rels, const TakenPaths& stagings) {
  if (stagings.size() != rels.size()) return false;
  std::set<std::string> targets;
  for (const fs::path& rel : rels) {
    if (!targets.insert(staging_key(rel)).second) return false;
  }
  for (const std::string& staging : stagings) {
    if (targets.contains(staging)) return false;
  }
  // Keys that extend a key are contiguous after it in sorted order.
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    for (auto later = std::next(it); later != targets.end() && later->starts_with(*it); ++later) {
      if ((*later)[it->size()] == '/') return false;
    }
  }
  return true;
}

}  // namespace

Result<ReleaseLayoutPtr> check_release_layout(ReleaseIndexPtr index, std::size_t longest_name) {
  auto layout = std::make_shared<ReleaseLayout>();
  const std::vector<ManifestFile>& files = index->manifest.files;
  if (Status placed = release_paths(files, layout->targets, layout->taken); !placed) {
    return fail(std::move(placed).error());
  }
  if (Status fit = names_fit(files, layout->targets, longest_name); !fit) return fail(std::move(fit).error());
  layout->longest_name = longest_name;
  for (const fs::path& rel : layout->targets) {
    layout->stagings.insert(staging_key(staging_rel_for(rel, layout->taken, longest_name)));
  }
  layout->independent = targets_independent(layout->targets, layout->stagings);
  layout->index = std::move(index);
  return ReleaseLayoutPtr(std::move(layout));
}

Result<ReleaseLayoutPtr> ChunkStore::release_layout() const {
  if (layout_ && layout_->index == index_) return layout_;
  return check_release_layout(index_, platform::longest_name_in(install_dir_));
}

fs::path cache_rel_of(const ChunkStore& store) {
  return store.root().lexically_normal().lexically_relative(store.install_dir().lexically_normal());
}

Status check_obstacles(const ChunkStore& store) {
  const ReleaseLayoutPtr layout = ORV_TRY(store.release_layout());
  const platform::InstallRoot root = ORV_TRY(store.open_install_root());
  auto found = find_obstacles(root, layout->targets, cache_rel_of(store));
  if (!found) return fail(std::move(found).error());
  return {};
}

}  // namespace orv
