// The release path rule and the consistency check of a verified manifest.
//
// `sanitize_manifest_path` is the one rule that turns a path text from a manifest
// into a relative path that stays inside the install directory; everything that
// touches release files on disk goes through it. `validate_manifest` checks every
// path, digest and chunk layout of a manifest, in manifest order, and collects the
// table of unique chunks the release index is built from.
//
// Pure functions (no I/O); safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "manifest/records.h"
#include "manifest/release_index.h"

namespace orv {

// A relative path of one or more plain segments joined with the platform separator:
// surrounding Unicode white space is trimmed, '\' and '/' both separate, empty and
// "." segments are dropped (a leading "." is refused). Errors, where {} is `text`
// exactly as given:
//  "Empty or null-containing manifest file path";
//  "Absolute or drive-prefixed path rejected: {}" (a leading separator or any ':');
//  "Disallowed path traversal component in manifest: {}" (a ".." segment, or "." first).
[[nodiscard]] Result<std::filesystem::path> sanitize_manifest_path(std::string_view text);

// The path sanitize_manifest_path makes of `text`, as UTF-8 text with its segments
// joined by '/' (its generic form), made without building the path; the same errors.
[[nodiscard]] Result<std::string> manifest_path_key(std::string_view text);

// "Chunk size overflow in {path}".
[[nodiscard]] Error chunk_size_overflow_error(std::string_view path);

// The unique chunk table of `manifest` (digest -> raw size and the compressed size of
// the first reference), or the first failure in this order:
//  "Invalid exeRelPath in signed manifest" (cause: the path error);
//  per file in order: the path error itself; "Invalid file sha256 for {path}" (cause:
//  the digest error); per chunk in order: "Invalid chunk sha256 {hash} in {path}"
//  (cause: the digest error), "Non-contiguous chunk offset in {path}: expected {},
//  got {}", "Zero-sized chunk in non-empty file {path}", chunk_size_overflow_error,
//  "Conflicting raw size for chunk {hash}: {first} vs {this}"; then
//  "Chunk sizes sum to {} but file {path} declares size {}"; then, in the Windows build,
//  the first failure of check_windows_file_names.
[[nodiscard]] Result<UniqueChunkTable> validate_manifest(const Manifest& manifest);

// Whether Windows can hold every file of `manifest` as a file of its own: no name with a
// character Windows refuses, a trailing dot or space (dropped by Windows) or a device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension), and no two paths that
// differ only in case (compared as platform::fold_name_case folds them). Errors:
//  "Release path {path} has a character that Windows does not allow in a file name";
//  "Release path {path} has a name ending in a dot or a space, which Windows would drop: {name}";
//  "Release path {path} uses the reserved Windows device name {name}";
//  "Release paths {first} and {path} name the same file on Windows";
//  "Release paths with the folders {first} and {folder} name the same folder on Windows ({path})".
[[nodiscard]] Status check_windows_file_names(const Manifest& manifest);

}  // namespace orv
