// The layout check: each release path made safe and placed, clashes between entries
// refused before anything is written, and whether the files are independent enough to
// be built side by side.
#include "chunk_store/release_layout.h"

#include <algorithm>
#include <deque>
#include <optional>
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
  for (std::size_t choice = 1; taken.contains(path_key(staging)); ++choice) {
    staging = staging_choice(rel, choice, longest_name);
  }
  return staging;
}

namespace {

void fold_ascii(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
}

}  // namespace

std::string staging_key(const fs::path& staging_rel) {
  std::string text = path_key(staging_rel);
  fold_ascii(text);
  return text;
}

std::string path_key(const fs::path& rel) {
  const std::u8string text = rel.generic_u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_of_key(std::string_view key) {
  return platform::path_from_utf8(key).make_preferred();
}

SortedTexts::SortedTexts(std::vector<std::string_view> texts, std::shared_ptr<const void> owner)
    : texts_(std::move(texts)), owner_(std::move(owner)) {
  std::sort(texts_.begin(), texts_.end());
  texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
  texts_.shrink_to_fit();
}

bool SortedTexts::contains(std::string_view text) const {
  return std::binary_search(texts_.begin(), texts_.end(), text);
}

namespace {

// Storage for the texts a layout's sets view: the release (whose path texts are mostly
// their keys already), the keys that differ from their text, and texts made here.
struct LayoutTexts {
  ReleaseIndexPtr index;
  std::deque<std::string> keys;  // a deque: adding one moves none of the others
  std::string folded;            // one after another; views are taken once it is whole
};

// Whether two digest texts name the same digest (either case).
bool same_digest_text(const DigestText& a, const DigestText& b) {
  const auto da = a.digest();
  const auto db = b.digest();
  return da && db ? *da == *db : a == b;
}

// The folders above `key`, nearest first, up to the first that is also above `before`
// (met with it already), each handed to `folder`, which returns false to stop.
template <typename F>
void for_new_folders(std::string_view key, std::string_view before, F&& folder) {
  for (std::size_t slash = key.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = key.rfind('/', slash - 1)) {
    const std::string_view above = key.substr(0, slash);
    if (before.size() > slash && before[slash] == '/' && before.starts_with(above)) return;
    if (!folder(above)) return;
  }
}

// A key of the release and the first file (in manifest order) that lists it.
struct KeyedFile {
  std::string_view key;
  std::size_t file;
};

// Each file's key by manifest position, with the keys once each in `unique` (sorted),
// or the first error in manifest order: a path that breaks the path rule, or one listed
// again with different content than at its first listing.
Result<std::vector<std::string_view>> file_keys(const std::vector<ManifestFile>& files, LayoutTexts& texts,
                                                std::vector<KeyedFile>& unique) {
  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  std::optional<Error> path_error;
  for (const ManifestFile& file : files) {
    Result<std::string> key = manifest_path_key(file.path);
    if (!key) {
      path_error = std::move(key).error();
      break;
    }
    if (*key == file.path) {
      keys.emplace_back(file.path);
    } else {
      keys.emplace_back(texts.keys.emplace_back(std::move(*key)));
    }
  }
  std::vector<std::size_t> order(keys.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::optional<std::pair<std::size_t, std::size_t>> clash;  // (later listing, first listing)
  for (std::size_t i = 0; i < order.size();) {
    const std::size_t first = order[i];
    unique.push_back({keys[first], first});
    for (++i; i < order.size() && keys[order[i]] == keys[first]; ++i) {
      const ManifestFile& a = files[first];
      const ManifestFile& b = files[order[i]];
      const bool same = a.size == b.size && same_digest_text(a.sha256, b.sha256);
      if (!same && (!clash || order[i] < clash->first)) clash = std::pair<std::size_t, std::size_t>{order[i], first};
    }
  }
  if (clash) {
    return fail("Release lists " + files[clash->second].path + " and " + files[clash->first].path +
                " with different content at one path");
  }
  if (path_error) return fail(std::move(*path_error));
  return keys;
}

// Every path the release takes (its files and the folders above them), or an error
// naming a file where another entry needs a folder: for the first path in key order
// that has one, the nearest.
Result<std::vector<std::string_view>> taken_paths(const std::vector<ManifestFile>& files,
                                                  const std::vector<KeyedFile>& unique) {
  std::vector<std::string_view> taken;
  taken.reserve(unique.size());
  for (const KeyedFile& f : unique) taken.push_back(f.key);
  const auto file_at = [&unique](std::string_view key) -> const KeyedFile* {
    auto it = std::lower_bound(unique.begin(), unique.end(), key,
                               [](const KeyedFile& f, std::string_view k) { return f.key < k; });
    return it != unique.end() && it->key == key ? &*it : nullptr;
  };
  std::string_view before;
  for (const KeyedFile& f : unique) {
    const KeyedFile* clash = nullptr;
    for_new_folders(f.key, before, [&](std::string_view folder) {
      clash = file_at(folder);
      if (clash == nullptr) taken.push_back(folder);
      return clash == nullptr;
    });
    if (clash != nullptr) {
      return fail("Release lists the file " + files[clash->file].path + " where " + files[f.file].path +
                  " needs a folder");
    }
    before = f.key;
  }
  return taken;
}

// Each release name the install's file system cannot take, refused before anything is
// fetched rather than when the file is put in place.
Status names_fit(const std::vector<ManifestFile>& files, const ReleaseTargets& targets, std::size_t longest_name) {
  for (std::size_t f = 0; f < targets.size(); ++f) {
    // A native path has no more units than its UTF-8 text has bytes.
    if (targets.key(f).size() <= longest_name) continue;
    const fs::path target = targets[f];
    if (target.native().size() <= longest_name) continue;  // no part of it can be longer
    for (const fs::path& part : target) {
      if (const std::size_t length = part.native().size(); length > longest_name) {
        return fail("Release lists " + files[f].path + ", whose name " + path_text(part) +
                    " is longer than the install's file system takes (" + std::to_string(length) + " > " +
                    std::to_string(longest_name) + ")");
      }
    }
  }
  return {};
}

// File k's staging name, folded by staging_key, appended to `out`. Most are the key
// with ".part" added (the name fits and no path of the release takes that), worked out
// here without making the path.
void append_folded_staging(const ReleaseTargets& targets, std::size_t k, const TakenPaths& taken,
                           std::size_t longest_name, std::string& out) {
  const std::string_view key = targets.key(k);
  const std::size_t slash = key.rfind('/');
  const std::size_t name_bytes = key.size() - (slash == std::string_view::npos ? 0 : slash + 1);
  std::string first(key);
  first += ".part";
  if (name_bytes + 5 <= longest_name && !taken.contains(first)) {
    fold_ascii(first);
    out += first;
    return;
  }
  out += staging_key(staging_rel_for(targets[k], taken, longest_name));
}

// Views of the texts in `joined` that end at `ends`, one after another.
std::vector<std::string_view> split_at(const std::string& joined, const std::vector<std::size_t>& ends) {
  std::vector<std::string_view> views;
  views.reserve(ends.size());
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    views.emplace_back(joined.data() + begin, end - begin);
    begin = end;
  }
  return views;
}

// Each file's staging name, folded by staging_key.
SortedTexts folded_stagings(const ReleaseTargets& targets, const TakenPaths& taken, std::size_t longest_name,
                            const std::shared_ptr<LayoutTexts>& texts) {
  std::vector<std::size_t> ends;
  ends.reserve(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    append_folded_staging(targets, k, taken, longest_name, texts->folded);
    ends.push_back(texts->folded.size());
  }
  texts->folded.shrink_to_fit();
  return SortedTexts(split_at(texts->folded, ends), texts);
}

// Whether files may be built side by side: no two of them share a target or a staging
// name (`stagings` holds one per file, folded by staging_key, when none is shared), and
// no target lies inside another, even compared without case (as some file systems
// compare names). Otherwise (a release may list one path twice) the files are built
// one after another.
bool targets_independent(const ReleaseTargets& targets, const SortedTexts& stagings) {
  if (stagings.size() != targets.size()) return false;
  std::string folded;
  std::vector<std::size_t> ends;
  ends.reserve(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    folded += targets.key(k);
    ends.push_back(folded.size());
  }
  fold_ascii(folded);
  std::vector<std::string_view> keys = split_at(folded, ends);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
  for (const std::string_view key : keys) {
    if (stagings.contains(key)) return false;
  }
  // Keys that extend a key are contiguous after it in sorted order.
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    for (auto later = std::next(it); later != keys.end() && later->starts_with(*it); ++later) {
      if ((*later)[it->size()] == '/') return false;
    }
  }
  return true;
}

}  // namespace

Result<ReleaseLayoutPtr> check_release_layout(ReleaseIndexPtr index, std::size_t longest_name) {
  auto layout = std::make_shared<ReleaseLayout>();
  auto texts = std::make_shared<LayoutTexts>();
  texts->index = index;
  const std::vector<ManifestFile>& files = index->manifest.files;
  std::vector<KeyedFile> unique;
  std::vector<std::string_view> keys = ORV_TRY(file_keys(files, *texts, unique));
  std::vector<std::string_view> taken = ORV_TRY(taken_paths(files, unique));
  unique = {};
  layout->targets = ReleaseTargets(std::move(keys), texts);
  layout->taken = TakenPaths(std::move(taken), texts);
  if (Status fit = names_fit(files, layout->targets, longest_name); !fit) return fail(std::move(fit).error());
  layout->longest_name = longest_name;
  layout->stagings = folded_stagings(layout->targets, layout->taken, longest_name, texts);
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
