// The layout check of a release: where each file goes in the install directory, every
// path the release takes, the staging name of each file, and whether files may be built
// side by side. Worked out before anything is fetched and kept for the assembly.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_store/chunk_store.h"

namespace orv {

// A path's key: its UTF-8 text with its parts joined by '/' (the form
// manifest_path_key gives a release path), compared byte by byte.
[[nodiscard]] std::string path_key(const std::filesystem::path& rel);
// The relative path a key names, with the platform's separators.
[[nodiscard]] std::filesystem::path path_of_key(std::string_view key);

// A set of texts held compactly: sorted, each once, as views of storage the set shares
// with its copies (a release has hundreds of thousands of paths). Immutable once made;
// safe from any thread.
class SortedTexts {
 public:
  SortedTexts() = default;
  // The set of `texts`, views of storage that `owner` keeps alive.
  SortedTexts(std::vector<std::string_view> texts, std::shared_ptr<const void> owner);

  [[nodiscard]] bool contains(std::string_view text) const;
  [[nodiscard]] std::size_t size() const { return texts_.size(); }
  // In ascending order.
  [[nodiscard]] const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  std::vector<std::string_view> texts_;
  std::shared_ptr<const void> owner_;
};

// Every path the release takes: its files and each folder above them, by key.
using TakenPaths = SortedTexts;

// Each file's path in the install directory, by manifest position. Held as keys (views
// of the manifest's own path texts where they are the key already), each path made when
// asked for. Immutable once made; safe from any thread.
class ReleaseTargets {
 public:
  ReleaseTargets() = default;
  // `keys` by manifest position, views of storage that `owner` keeps alive.
  ReleaseTargets(std::vector<std::string_view> keys, std::shared_ptr<const void> owner)
      : keys_(std::move(keys)), owner_(std::move(owner)) {}

  [[nodiscard]] std::size_t size() const { return keys_.size(); }
  [[nodiscard]] bool empty() const { return keys_.empty(); }
  [[nodiscard]] std::string_view key(std::size_t k) const { return keys_[k]; }
  // File k's path, relative to the install directory.
  [[nodiscard]] std::filesystem::path operator[](std::size_t k) const { return path_of_key(keys_[k]); }

 private:
  std::vector<std::string_view> keys_;
  std::shared_ptr<const void> owner_;
};

// What the layout check works out, kept for the assembly of the same release.
struct ReleaseLayout {
  ReleaseIndexPtr index;  // the release it was worked out for
  ReleaseTargets targets;
  TakenPaths taken;
  SortedTexts stagings;  // each file's staging name, folded by staging_key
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

// How staging names are compared with each other: their keys without case (ASCII
// letters folded), as some file systems compare names.
[[nodiscard]] std::string staging_key(const std::filesystem::path& staging_rel);

// The chunk cache's folder relative to the install directory of `store`.
[[nodiscard]] std::filesystem::path cache_rel_of(const ChunkStore& store);

}  // namespace orv
