/*
 * Reads the release records from JSON by giving the shared record reader a fixed array of field
 * handlers for each record; each handler writes into a local record, which is returned only when
 * read_record succeeds. Records nest: a manifest's `files` handler reads an array of files, and
 * each file's `chunks` handler reads an array of chunks. The envelope is scanned once. Its token
 * is kept as a view, and any unsigned manifest is handed to a caller callback, which either reads
 * it whole or only counts its files through read_manifest_summary.
 */
#include "manifest/manifest_json.h"

#include <array>

namespace orv {

namespace {

// A digest field: its text, read without a copy where possible.
JsonField digest_field(std::string_view key, DigestText& out) {
  // The second argument marks the field as required. The view may point into `storage`, so it is
  // converted into `out` before `storage` is destroyed at the end of the handler.
  return JsonField{key, true, [&out](JsonReader& r) -> Status {
                     std::string storage;
                     auto text = r.read_string_view(storage);
                     if (!text) return fail(text.error());
                     out = DigestText(*text);
                     return {};
                   }};
}

Result<ManifestChunk> read_manifest_chunk(JsonReader& reader) {
  ManifestChunk chunk;
  const std::array fields{
      digest_field("hash", chunk.hash),
      json_field("offset", true, chunk.offset),
      json_field("size", true, chunk.size),
      json_field("zstdSize", false, chunk.zstd_size),
  };
  // The two texts are the expected-type names that appear in the reader's errors: one for a value
  // that is not a record, one for an array of the wrong length. The 4 matches the four fields.
  if (auto s = read_record(reader, "struct ManifestChunk", "struct ManifestChunk with 4 elements", fields); !s)
    return fail(s.error());
  return chunk;
}

Result<ManifestFile> read_manifest_file(JsonReader& reader) {
  ManifestFile file;
  const std::array fields{
      json_field("path", true, file.path),
      json_field("size", true, file.size),
      digest_field("sha256", file.sha256),
      JsonField{"chunks", true,
                [&file](JsonReader& r) { return read_json_into(r, file.chunks, parse_manifest_chunks); }},
  };
  // On failure nothing read so far is returned; the local `file` and its chunks are discarded.
  if (auto s = read_record(reader, "struct ManifestFile", "struct ManifestFile with 4 elements", fields); !s)
    return fail(s.error());
  return file;
}

// The envelope's `manifest`: the literal null means no copy.
Status read_optional_manifest(JsonReader& reader, const std::function<Status(JsonReader&)>& read_copy) {
  // Peeking first lets a literal null count as no copy without calling read_copy, which must
  // consume any other value it is given.
  auto kind = reader.peek();
  if (!kind) return fail(kind.error());
  if (*kind == JsonKind::Null) return reader.read_null();
  return read_copy(reader);
}

Result<ManifestEnvelopeFields> read_manifest_envelope(JsonReader& reader, std::string& token_storage,
                                                      const std::function<Status(JsonReader&)>& read_copy) {
  ManifestEnvelopeFields envelope;
  // The view may land in token_storage, which the caller owns, so it stays valid after this
  // function returns.
  auto read_token = [&](JsonReader& r) -> Status {
    auto token = r.read_string_view(token_storage);
    if (!token) return fail(token.error());
    envelope.signed_token = *token;
    return {};
  };
  // `manifest` is optional. When the key is absent, read_copy is never called and the caller's
  // copy stays none.
  const std::array fields{
      JsonField{"manifest", false, [&read_copy](JsonReader& r) { return read_optional_manifest(r, read_copy); }},
      JsonField{"signedToken", true, read_token},
      json_field("publicKeyHex", true, envelope.public_key_hex),
      json_field("webseedMaxMbps", false, envelope.webseed_max_mbps),
  };
  if (auto s = read_record(reader, "struct ManifestEnvelope", "struct ManifestEnvelope with 4 elements", fields); !s)
    return fail(s.error());
  return envelope;
}

}  // namespace

Result<Manifest> read_manifest(JsonReader& reader) {
  Manifest manifest;
  const std::array fields{
      json_field("version", true, manifest.version),
      json_field("channel", false, manifest.channel),
      json_field("exeRelPath", false, manifest.exe_rel_path),
      json_field("publishedAt", false, manifest.published_at),
      json_field("totalBytes", false, manifest.total_bytes),
      json_field("totalZstdBytes", false, manifest.total_zstd_bytes),
      json_field("patchNotes", false, manifest.patch_notes),
      JsonField{"files", true,
                [&manifest](JsonReader& r) { return read_json_into(r, manifest.files, parse_manifest_files); }},
  };
  // The manifest is declared with 8 elements, so an array form of any other length fails with the
  // length error.
  if (auto s = read_record(reader, "struct Manifest", "struct Manifest with 8 elements", fields); !s)
    return fail(s.error());
  return manifest;
}

Result<ManifestCopySummary> read_manifest_summary(JsonReader& reader) {
  ManifestCopySummary summary;
  // `rest` gives the skipped fields the same types as read_manifest uses, so they are checked the
  // same way even though their values are dropped.
  Manifest rest;  // the fields read and dropped; `files` stays empty
  // Each file is read in full and then dropped. For example, a `files` array of 3 entries gives
  // file_count 3 and keeps no file.
  const auto count_files = [&summary](JsonReader& r) -> Status {
    if (auto s = r.begin_array(); !s) return s;
    for (;;) {
      auto more = r.has_next();
      if (!more) return fail(more.error());
      if (!*more) return {};
      // A file that fails to read stops the count, and its error is returned at once.
      if (auto file = read_manifest_file(r); !file) return fail(file.error());
      ++summary.file_count;
    }
  };
  const std::array fields{
      json_field("version", true, summary.version),
      json_field("channel", false, rest.channel),
      json_field("exeRelPath", false, rest.exe_rel_path),
      json_field("publishedAt", false, rest.published_at),
      json_field("totalBytes", false, rest.total_bytes),
      json_field("totalZstdBytes", false, rest.total_zstd_bytes),
      json_field("patchNotes", false, rest.patch_notes),
      JsonField{"files", true, count_files},
  };
  if (auto s = read_record(reader, "struct Manifest", "struct Manifest with 8 elements", fields); !s)
    return fail(s.error());
  return summary;
}

Result<Manifest> parse_manifest_json(std::string_view text) {
  return read_json_text<Manifest>(text, read_manifest);
}

Result<std::vector<ManifestFile>> parse_manifest_files(JsonReader& reader) {
  return read_json_array<ManifestFile>(reader, read_manifest_file);
}

Result<std::vector<ManifestChunk>> parse_manifest_chunks(JsonReader& reader) {
  return read_json_array<ManifestChunk>(reader, read_manifest_chunk);
}

Result<ManifestEnvelope> parse_manifest_envelope(std::string_view body) {
  ManifestEnvelope envelope;
  std::string token_storage;
  // Here the callback reads the whole unsigned copy into envelope.manifest. A null or absent
  // `manifest` leaves it empty.
  auto fields = scan_manifest_envelope(body, token_storage, [&envelope](JsonReader& r) {
    return read_json_into(r, envelope.manifest, read_manifest);
  });
  if (!fields) return fail(fields.error());
  // The view refers either to `body` or to token_storage, and token_storage dies with this call,
  // so the token must be copied.
  envelope.signed_token = std::string(fields->signed_token);
  envelope.public_key_hex = std::move(fields->public_key_hex);
  envelope.webseed_max_mbps = fields->webseed_max_mbps;
  return envelope;
}

Result<ManifestEnvelopeFields> scan_manifest_envelope(std::string_view body, std::string& token_storage,
                                                      const std::function<Status(JsonReader&)>& read_copy) {
  return read_json_text<ManifestEnvelopeFields>(
      body, [&](JsonReader& reader) { return read_manifest_envelope(reader, token_storage, read_copy); });
}

Result<ManifestEnvelopeFields> scan_manifest_envelope(JsonReader& reader, std::string& token_storage,
                                                      const std::function<Status(JsonReader&)>& read_copy) {
  // The envelope is read first, and then finish() requires that nothing but white space follows
  // it. The fields are returned only after both steps succeed, so trailing data fails the whole
  // read.
  Result<ManifestEnvelopeFields> fields = read_manifest_envelope(reader, token_storage, read_copy);
  if (!fields) return fields;
  if (auto s = reader.finish(); !s) return fail(s.error());
  return fields;
}

}  // namespace orv
