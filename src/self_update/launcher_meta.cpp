/*
 * Turns the self-update server's JSON reply into a verified LauncherMeta. Field tables drive the
 * generic record reader to build the envelope and, inside it, the optional unsigned copy of the
 * metadata. verify_launcher_meta runs a fixed sequence: signature check, parse of the signed
 * payload text, the field checks of check_launcher_meta_payload, and comparison with the unsigned
 * copy. The field checks also normalise the digest and download path. Later steps, including
 * unsigned_copy_agrees, rely on that normalised form.
 */
#include "self_update/launcher_meta.h"

#include <array>

#include "core/encoding.h"
#include "core/json_reader.h"
#include "manifest/signed_envelope.h"
#include "self_update/version.h"

namespace orv {

namespace {

// Reads a value into `out` with a reader member returning Result<T>.
template <typename T, typename Read>
auto into(T& out, Read read) {
  // The lambda keeps a reference to `out`, so the field tables are used only while the record they
  // fill is still in scope. `read` is a pointer to a JsonReader member function and is called on
  // the reader passed in.
  return [&out, read](JsonReader& r) -> Status {
    auto v = (r.*read)();
    if (!v) return tl::unexpected(std::move(v).error());
    out = std::move(*v);
    return {};
  };
}

Result<LauncherMeta> read_launcher_meta(JsonReader& reader) {
  LauncherMeta meta;
  // The middle member of each entry is false only for downloadPath, which may be absent and then
  // keeps default_download_path().
  const std::array<JsonField, 5> fields{{
      {"type", true, into(meta.type, &JsonReader::read_string)},
      {"launcherVersion", true, into(meta.launcher_version, &JsonReader::read_string)},
      {"size", true, into(meta.size, &JsonReader::read_u64)},
      {"sha256", true, into(meta.sha256, &JsonReader::read_string)},
      {"downloadPath", false, into(meta.download_path, &JsonReader::read_string)},
  }};
  if (auto s = read_record(reader, "struct LauncherMeta", "struct LauncherMeta with 5 elements", fields); !s) {
    return tl::unexpected(std::move(s).error());
  }
  return meta;
}

Status read_optional_meta(JsonReader& reader, std::optional<LauncherMeta>& out) {
  // Peeking first lets an explicit null clear the copy and consume the null, rather than being
  // handed to the record reader.
  const JsonKind kind = ORV_TRY(reader.peek());
  if (kind == JsonKind::Null) {
    out.reset();
    return reader.read_null();
  }
  out = ORV_TRY(read_launcher_meta(reader));
  return {};
}

Result<LauncherMetaEnvelope> read_envelope(JsonReader& reader) {
  LauncherMetaEnvelope env;
  const std::array<JsonField, 3> fields{{
      {"launcherMeta", false, [&env](JsonReader& r) { return read_optional_meta(r, env.launcher_meta); }},
      {"signedToken", true, into(env.signed_token, &JsonReader::read_string)},
      {"publicKeyHex", true, into(env.public_key_hex, &JsonReader::read_string)},
  }};
  if (auto s =
          read_record(reader, "struct LauncherMetaEnvelope", "struct LauncherMetaEnvelope with 3 elements", fields);
      !s) {
    return tl::unexpected(std::move(s).error());
  }
  return env;
}

Status check_download_path(std::string_view received) {
  // The checks run on the trimmed text, but the error message quotes the value as received. For
  // example, " /a" passes, while "//host/x" fails the single-slash rule because the path is
  // appended straight to the server's base URL.
  const std::string_view t = trim_unicode(received);
  // Appended piece by piece: GCC 12 misreads "'" + std::string(...) as an overlapping
  // copy (-Wrestrict) when optimising.
  std::string quoted = "'";
  quoted.append(received).append("'");
  if (t.empty() || t[0] != '/' || (t.size() > 1 && t[1] == '/')) {
    return fail("Invalid launcher downloadPath " + quoted + ": must start with single '/'");
  }
  // The NUL entry is built with an explicit length of 1, because a plain "\0" literal would become
  // an empty view. An empty view would be found in every path.
  constexpr std::array<std::string_view, 6> kUnsafe{"..", "\\", std::string_view("\0", 1), "\r", "\n", "://"};
  for (std::string_view bad : kUnsafe) {
    if (t.find(bad) != std::string_view::npos) return fail("Rejected unsafe launcher downloadPath " + quoted);
  }
  return {};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

Result<LauncherMeta> parse_launcher_meta_json(std::string_view text) {
  return read_json_text<LauncherMeta>(text, read_launcher_meta);
}

Result<LauncherMetaEnvelope> parse_launcher_meta_envelope_json(std::string_view text) {
  return read_json_text<LauncherMetaEnvelope>(text, read_envelope);
}

Result<LauncherMeta> check_launcher_meta_payload(LauncherMeta meta) {
  if (meta.type != "launcher_meta") {
    return fail("Invalid signed metadata type '" + meta.type + "': expected 'launcher_meta'");
  }
  if (auto v = parse_strict_semver(meta.launcher_version); !v) {
    return fail("Invalid launcherVersion in signed launcher_meta payload", std::move(v).error());
  }
  // With the 64 MiB cap, 0 and 67108865 are rejected, while 1 and 67108864 pass.
  if (meta.size == 0 || meta.size > kMaxLauncherBinaryBytes) {
    return fail("Rejected launcher binary size " + std::to_string(meta.size) +
                " bytes (allowed 1..=" + std::to_string(kMaxLauncherBinaryBytes) + ")");
  }
  if (auto d = parse_hex_digest32(meta.sha256); !d) {
    return fail("Invalid sha256 digest in signed launcher_meta payload", std::move(d).error());
  }
  // The digest is normalised only after it has parsed. A mixed-case " ABcd…" becomes "abcd…",
  // which is the form unsigned_copy_agrees compares against.
  meta.sha256 = ascii_lower(trim_unicode(meta.sha256));
  if (auto s = check_download_path(meta.download_path); !s) return tl::unexpected(std::move(s).error());
  meta.download_path = std::string(trim_unicode(meta.download_path));
  return meta;
}

bool unsigned_copy_agrees(const LauncherMeta& copy, const LauncherMeta& checked) {
  // `checked` has already been through check_launcher_meta_payload, so only the copy's fields are
  // trimmed here. Its digest is also compared without regard to case. The type and size must match
  // exactly.
  return copy.type == checked.type && trim_unicode(copy.launcher_version) == trim_unicode(checked.launcher_version) &&
         copy.size == checked.size && equal_ignoring_ascii_case(trim_unicode(copy.sha256), checked.sha256) &&
         trim_unicode(copy.download_path) == checked.download_path;
}

Result<LauncherMeta> verify_launcher_meta(const LauncherMetaEnvelope& envelope,
                                          const std::optional<std::string>& pinned_key) {
  std::optional<std::string_view> pinned;
  // The view points into `pinned_key`, which outlives this call.
  if (pinned_key) pinned = *pinned_key;
  const VerifiedPayload verified =
      ORV_TRY(verify_signed_envelope(envelope.public_key_hex, envelope.signed_token, pinned));
  auto parsed = parse_launcher_meta_json(verified.text());
  if (!parsed) return fail(signed_payload_parse_error(std::move(parsed).error()));
  LauncherMeta meta = ORV_TRY(check_launcher_meta_payload(std::move(*parsed)));
  // An envelope without an unsigned copy skips this comparison; the signed payload alone decides.
  if (envelope.launcher_meta && !unsigned_copy_agrees(*envelope.launcher_meta, meta)) {
    return fail("Unsigned envelope launcherMeta diverges from Ed25519-signed payload");
  }
  return meta;
}

}  // namespace orv
