// The layout check: each release path made safe and placed, clashes between entries
// refused before anything is written, and whether the files are independent enough to
// be built side by side.
#include "chunk_store/release_layout.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "chunk_store/file_io.h"
#include "manifest/validation.h"

namespace orv {

namespace fs = std::filesystem;

fs::path staging_rel_for(const fs::path& rel, const TakenPaths& taken) {
  const std::string name = rel.has_filename() ? path_text(rel.filename()) : std::string("target");
  fs::path staging = rel.parent_path() / (name + ".part");
  for (std::uint64_t k = 0; taken.contains(staging.generic_string()); ++k) {
    staging = rel.parent_path() / (name + ".tmp." + std::to_string(k) + ".part");
  }
  return staging;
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

std::string fold_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether files may be built side by side: no two of them share a target or a staging
// name, and no target lies inside another, even compared without case (as some file
// systems compare names). Otherwise (a release may list one path twice) the files are
// built one after another.
bool targets_independent(const std::vector<fs::path>& rels, const TakenPaths& taken) {
  std::set<std::string> targets;
  std::set<std::string> stagings;
  for (const fs::path& rel : rels) {
    if (!targets.insert(fold_case(rel.generic_string())).second) return false;
    if (!stagings.insert(fold_case(staging_rel_for(rel, taken).generic_string())).second) return false;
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

Result<ReleaseLayoutPtr> check_release_layout(ReleaseIndexPtr index) {
  auto layout = std::make_shared<ReleaseLayout>();
  const std::vector<ManifestFile>& files = index->manifest.files;
  if (Status placed = release_paths(files, layout->targets, layout->taken); !placed) {
    return fail(std::move(placed).error());
  }
  layout->independent = targets_independent(layout->targets, layout->taken);
  layout->index = std::move(index);
  return ReleaseLayoutPtr(std::move(layout));
}

Result<ReleaseLayoutPtr> ChunkStore::release_layout() const {
  if (layout_ && layout_->index == index_) return layout_;
  return check_release_layout(index_);
}

}  // namespace orv
