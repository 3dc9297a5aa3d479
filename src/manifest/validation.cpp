/*
 * Applies the release path rule and checks a manifest's files for chunk layouts that agree and, in
 * Windows builds, for names Windows can hold. walk_manifest_path is the one segment walk behind
 * sanitize_manifest_path, manifest_path_key and the verdict-only check_manifest_path, which differ
 * only in what they do with each kept segment. validate_manifest runs its checks in manifest order
 * and feeds every file's chunks into one UniqueChunkTable, so conflicts between files are found
 * too. The Windows name check runs only once every file has passed.
 */
#include "manifest/validation.h"

#include <array>
#include <limits>
#include <map>
#include <string>

#include "core/encoding.h"
#include "platform/platform.h"

namespace orv {

namespace {

// Built from a UTF-8 string so that the standard library reads the bytes as UTF-8 rather than in
// the platform's narrow encoding.
std::filesystem::path utf8_path(std::string_view segment) {
  return std::filesystem::path(std::u8string(segment.begin(), segment.end()));
}

}  // namespace

namespace {

// The path rule of sanitize_manifest_path: its errors, and each segment kept handed to
// `keep`. Both separators are taken as they stand, so the text is not copied.
template <typename Keep>
Status walk_manifest_path(std::string_view text, Keep&& keep) {
  const std::string_view p = trim_unicode(text);
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  // Checked on the trimmed text, so white space alone counts as empty; this also keeps p.front()
  // below valid.
  if (p.empty() || p.find('\0') != std::string_view::npos) return fail("Empty or null-containing manifest file path");
  if (is_separator(p.front()) || p.find(':') != std::string_view::npos)
    return fail("Absolute or drive-prefixed path rejected: " + std::string(text));

  bool first = true;
  // The bound is inclusive so that the segment after the last separator is visited, even an empty
  // one after a trailing separator; start becomes p.size() + 1 after it and ends the loop.
  // Example: "dir\\sub/./a.txt" keeps dir, sub and a.txt.
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = start;
    while (end < p.size() && !is_separator(p[end])) ++end;
    const std::string_view segment = p.substr(start, end - start);
    start = end + 1;
    // ".." is refused anywhere, "." only as the first segment. The first segment is never empty,
    // because a leading separator was refused, so at least one segment is always kept.
    if (segment == ".." || (first && segment == "."))
      return fail("Disallowed path traversal component in manifest: " + std::string(text));
    first = false;
    // Empty segments from doubled or trailing separators are dropped, and so are inner "."
    // segments: "a//./b/" keeps a and b.
    if (segment.empty() || segment == ".") continue;
    keep(segment);
  }
  return {};
}

// sanitize_manifest_path's verdict alone: validation checks every path of a release and
// needs none of them built.
Status check_manifest_path(std::string_view text) {
  return walk_manifest_path(text, [](std::string_view) {});
}

}  // namespace

Result<std::filesystem::path> sanitize_manifest_path(std::string_view text) {
  std::filesystem::path out;
  // The path grows only through `keep`. On failure the partly built path is dropped and the walk's
  // error is passed on unchanged.
  if (auto s = walk_manifest_path(text, [&out](std::string_view segment) { out /= utf8_path(segment); }); !s)
    return fail(s.error());
  return out;
}

Result<std::string> manifest_path_key(std::string_view text) {
  std::string key;
  const auto keep = [&key](std::string_view segment) {
    // A '/' goes before every segment but the first, so "a\\b" becomes "a/b", with no leading or
    // trailing separator.
    if (!key.empty()) key.push_back('/');
    key.append(segment);
  };
  if (auto s = walk_manifest_path(text, keep); !s) return fail(s.error());
  return key;
}

Error chunk_size_overflow_error(std::string_view path) {
  return Error("Chunk size overflow in " + std::string(path));
}

namespace {

// Checks one file's chunks, adding them to `table`.
Status validate_chunks(const ManifestFile& file, UniqueChunkTable& table) {
  // `sum` is both the running total and the offset at which the next chunk must start. Chunks must
  // therefore be listed in order from offset 0, with no gap or overlap: chunks at 0 (size 4) and 4
  // (size 6) give 10.
  std::uint64_t sum = 0;
  for (const ManifestChunk& chunk : file.chunks) {
    auto digest = chunk.hash.digest();
    if (!digest) return fail("Invalid chunk sha256 " + chunk.hash.text() + " in " + file.path, digest.error());
    if (chunk.offset != sum) {
      return fail("Non-contiguous chunk offset in " + file.path + ": expected " + std::to_string(sum) + ", got " +
                  std::to_string(chunk.offset));
    }
    // A file of size 0 may list zero-sized chunks, each at offset 0; in any other file every chunk
    // must add bytes.
    if (chunk.size == 0 && file.size != 0) return fail("Zero-sized chunk in non-empty file " + file.path);
    // Written as a subtraction so that the check itself cannot wrap; the add below runs only when
    // the result fits in 64 bits.
    if (chunk.size > std::numeric_limits<std::uint64_t>::max() - sum) return fail(chunk_size_overflow_error(file.path));
    sum += chunk.size;
    // The first reference's sizes are kept. A later reference must agree only on the raw size, so
    // a different compressed size passes.
    auto [it, inserted] = table.try_emplace(*digest, ChunkSizes{chunk.size, chunk.zstd_size});
    if (!inserted && it->second.raw_size != chunk.size) {
      return fail("Conflicting raw size for chunk " + chunk.hash.text() + ": " + std::to_string(it->second.raw_size) + " vs " +
                  std::to_string(chunk.size));
    }
  }
  // Also catches a file with no chunks but a nonzero size. An empty file with no chunks passes
  // with sum 0.
  if (sum != file.size) {
    return fail("Chunk sizes sum to " + std::to_string(sum) + " but file " + file.path + " declares size " +
                std::to_string(file.size));
  }
  return {};
}

}  // namespace

namespace {

std::string ascii_fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One name of a release path against the rules of Windows file names.
Status check_windows_name(const std::string& path, std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
      return fail("Release path " + path + " has a character that Windows does not allow in a file name");
    }
  }
  // `name` is never empty here, because the path walk drops empty segments.
  if (name.back() == '.' || name.back() == ' ') {
    return fail("Release path " + path + " has a name ending in a dot or a space, which Windows would drop: " +
                std::string(name));
  }
  // A device name, with any extension and trailing spaces, is the device, not a file.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Only the part before the first dot counts, without trailing spaces and folded to ASCII lower
  // case: "Nul.txt" and "con .log" are refused, "console" is not.
  const std::string folded = ascii_fold(base);
  static constexpr std::array<std::string_view, 4> kDevices{"con", "prn", "aux", "nul"};
  // Only a single digit from 1 to 9 makes a numbered device: "lpt1" is refused, "com0" and "com10"
  // are not.
  const bool numbered = folded.size() == 4 && (folded.starts_with("com") || folded.starts_with("lpt")) &&
                        folded[3] >= '1' && folded[3] <= '9';
  for (const auto device : kDevices) {
    if (folded == device) return fail("Release path " + path + " uses the reserved Windows device name " + std::string(name));
  }
  if (numbered) return fail("Release path " + path + " uses the reserved Windows device name " + std::string(name));
  return {};
}

}  // namespace

Status check_windows_file_names(const Manifest& manifest) {
  // Folded path (file or folder) -> the release path that first used it.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> folders;
  for (const ManifestFile& file : manifest.files) {
    auto sanitized = sanitize_manifest_path(file.path);
    if (!sanitized) return fail(sanitized.error());
    std::string prefix;
    std::string folded_prefix;
    const auto components = std::distance(sanitized->begin(), sanitized->end());
    std::ptrdiff_t index = 0;
    for (const auto& component : *sanitized) {
      const std::u8string u8 = component.u8string();
      const std::string name(u8.begin(), u8.end());
      if (auto ok = check_windows_name(file.path, name); !ok) return ok;
      // The prefix is the path so far in '/' form, rebuilt from the sanitized components, so it no
      // longer depends on which separators or surrounding white space the manifest text used.
      prefix += (prefix.empty() ? "" : "/") + name;
      folded_prefix = platform::fold_name_case(prefix);
      // Only the last component names the file; every earlier one is a folder and is kept in
      // `folders`.
      const bool last = ++index == components;
      auto& own = last ? files : folders;
      const auto& other = last ? folders : files;
      // A file and a folder, or two files, whose names differ only in case are one
      // entry on Windows: the release would write one over the other.
      if (auto it = other.find(folded_prefix); it != other.end()) {
        return fail("Release paths " + it->second + " and " + file.path + " name the same file on Windows");
      }
      // Files record their release path text and folders their prefix. Comparing that stored value
      // tells a case clash apart from the same entry met again.
      auto [it, inserted] = own.try_emplace(folded_prefix, last ? file.path : prefix);
      // Compares the raw release path text. The same file listed again with identical text passes,
      // but texts that differ only in separators or surrounding white space are reported as a
      // clash.
      if (!inserted && last && it->second != file.path) {
        return fail("Release paths " + it->second + " and " + file.path + " name the same file on Windows");
      }
      // A folder shared by many files is met again with the same prefix and passes. A prefix with
      // other text but the same folded form is a clash, e.g. "Data/a" then "data/b" when
      // fold_name_case folds both to one text.
      if (!inserted && !last && it->second != prefix) {
        return fail("Release paths with the folders " + it->second + " and " + prefix +
                    " name the same folder on Windows (" + file.path + ")");
      }
    }
  }
  return {};
}

Result<UniqueChunkTable> validate_manifest(const Manifest& manifest) {
  // Only the path rule is applied to exeRelPath here.
  if (auto exe = check_manifest_path(manifest.exe_rel_path); !exe)
    return fail("Invalid exeRelPath in signed manifest", exe.error());
  UniqueChunkTable table;
  for (const ManifestFile& file : manifest.files) {
    if (auto path = check_manifest_path(file.path); !path) return fail(path.error());
    if (auto digest = file.sha256.digest(); !digest)
      return fail("Invalid file sha256 for " + file.path, digest.error());
    if (auto s = validate_chunks(file, table); !s) return fail(s.error());
  }
  // A compile-time switch: other builds never run the Windows name rules. Windows builds run them
  // after every file's paths, digests and chunks have passed, so those errors are reported first.
  if constexpr (platform::kWindowsFileNames) {
    if (auto s = check_windows_file_names(manifest); !s) return fail(s.error());
  }
  return table;
}

}  // namespace orv
