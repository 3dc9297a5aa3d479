// Readers that turn the JSON form of the release records into `Manifest`,
// `ManifestFile`, `ManifestChunk` and `ManifestEnvelope` (records.h).
//
// Every record is accepted as an object (keys matched exactly, unknown keys skipped,
// defaults for absent optional keys) or as an array of its values in declaration
// order; the record-level errors are the JSON reader's ("duplicate field `version`",
// "missing field `files`", "invalid length 7, expected struct Manifest with 8
// elements", "invalid type: ..., expected struct Manifest"), and syntax or type
// errors name their position. A failed read returns no partial record.
//
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"
#include "manifest/records.h"

namespace orv {

// The whole `text` as one `Manifest`; only white space may follow the value.
[[nodiscard]] Result<Manifest> parse_manifest_json(std::string_view text);

// One `Manifest` value at the reader's position (used for nested copies).
[[nodiscard]] Result<Manifest> read_manifest(JsonReader& reader);

// What the envelope's unsigned copy is compared by: its version and number of files.
struct ManifestCopySummary {
  std::string version;
  std::size_t file_count = 0;
};

// One `Manifest` value at the reader's position, read exactly as read_manifest reads it
// (the same values accepted, the same first error), keeping only its summary: each file
// is dropped once read, so the copy costs no second manifest in memory.
[[nodiscard]] Result<ManifestCopySummary> read_manifest_summary(JsonReader& reader);

// The JSON array at the reader's position (the value of `files`), each element a
// `ManifestFile` in object or array form.
[[nodiscard]] Result<std::vector<ManifestFile>> parse_manifest_files(JsonReader& reader);

// The JSON array at the reader's position (the value of `chunks`), each element a
// `ManifestChunk` in object or array form.
[[nodiscard]] Result<std::vector<ManifestChunk>> parse_manifest_chunks(JsonReader& reader);

// The whole body of the manifest endpoint as one `ManifestEnvelope`; only white space
// may follow the value. `manifest` null or absent gives no unsigned copy; anything
// else there must read as a `Manifest`.
[[nodiscard]] Result<ManifestEnvelope> parse_manifest_envelope(std::string_view body);

// The envelope's fields other than the unsigned copy, as scan_manifest_envelope reads them.
struct ManifestEnvelopeFields {
  std::string_view signed_token;  // in the body, or in the caller's token storage
  std::string public_key_hex;
  double webseed_max_mbps = 50.0;
};

// Reads `body` exactly as parse_manifest_envelope does (the same values accepted, the
// same first error) without copying what it need not: the token stays in `body` unless
// it holds escapes (then its value goes to `token_storage`), and a `manifest` value
// other than null is handed, at its start, to `read_copy`, which must consume it (read
// it, or skip it while a copy of the reader reads it elsewhere). The token is hundreds
// of kilobytes and the copy as large as the signed manifest.
[[nodiscard]] Result<ManifestEnvelopeFields> scan_manifest_envelope(
    std::string_view body, std::string& token_storage, const std::function<Status(JsonReader&)>& read_copy);

// The same for the envelope at `reader`'s position, which must be its whole text (only
// white space may follow): used with a reader that reads the body as it arrives.
[[nodiscard]] Result<ManifestEnvelopeFields> scan_manifest_envelope(
    JsonReader& reader, std::string& token_storage, const std::function<Status(JsonReader&)>& read_copy);

}  // namespace orv
