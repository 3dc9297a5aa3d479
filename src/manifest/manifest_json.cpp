#include "manifest/manifest_json.h"

#include <array>

namespace orv {

namespace {

Result<ManifestChunk> read_manifest_chunk(JsonReader& reader) {
  ManifestChunk chunk;
  const std::array fields{
      json_field("hash", true, chunk.hash),
      json_field("offset", true, chunk.offset),
      json_field("size", true, chunk.size),
      json_field("zstdSize", false, chunk.zstd_size),
  };
  if (auto s = read_record(reader, "struct ManifestChunk", "struct ManifestChunk with 4 elements", fields); !s)
    return fail(s.error());
  return chunk;
}

Result<ManifestFile> read_manifest_file(JsonReader& reader) {
  ManifestFile file;
  const std::array fields{
      json_field("path", true, file.path),
      json_field("size", true, file.size),
      json_field("sha256", true, file.sha256),
      JsonField{"chunks", true,
                [&file](JsonReader& r) { return read_json_into(r, file.chunks, parse_manifest_chunks); }},
  };
  if (auto s = read_record(reader, "struct ManifestFile", "struct ManifestFile with 4 elements", fields); !s)
    return fail(s.error());
  return file;
}

// The envelope's `manifest`: the literal null means no copy.
Status read_optional_manifest(JsonReader& reader, std::optional<Manifest>& out) {
  auto kind = reader.peek();
  if (!kind) return fail(kind.error());
  if (*kind == JsonKind::Null) {
    out.reset();
    return reader.read_null();
  }
  return read_json_into(reader, out, read_manifest);
}

Result<ManifestEnvelope> read_manifest_envelope(JsonReader& reader) {
  ManifestEnvelope envelope;
  const std::array fields{
      JsonField{"manifest", false, [&envelope](JsonReader& r) { return read_optional_manifest(r, envelope.manifest); }},
      json_field("signedToken", true, envelope.signed_token),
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
  if (auto s = read_record(reader, "struct Manifest", "struct Manifest with 8 elements", fields); !s)
    return fail(s.error());
  return manifest;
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
  return read_json_text<ManifestEnvelope>(body, read_manifest_envelope);
}

}  // namespace orv
