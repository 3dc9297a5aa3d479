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
//  "Chunk sizes sum to {} but file {path} declares size {}".
[[nodiscard]] Result<UniqueChunkTable> validate_manifest(const Manifest& manifest);

}  // namespace orv
