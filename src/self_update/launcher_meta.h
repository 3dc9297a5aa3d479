// Launcher metadata: the distribution server's signed announcement of the newest
// launcher executable, and the checks that turn a received envelope into a verified
// `LauncherMeta`.
//
// Records are plain values. Readers and checks are pure functions (the signature
// check included: no I/O), safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orv {

// Largest launcher executable the self-update accepts (64 MiB), applied to the
// announced size, to a declared Content-Length and to the running download count.
inline constexpr std::uint64_t kMaxLauncherBinaryBytes = 67108864;

[[nodiscard]] inline std::string default_download_path() {
  return "/download/HalvornLauncher.exe";
}

// The signed payload. After `verify_launcher_meta`, `sha256` is trimmed lower-case hex
// and `download_path` is trimmed and safe to append to the server's base URL.
struct LauncherMeta {
  std::string type;              // must be "launcher_meta"
  std::string launcher_version;  // "launcherVersion", kept as received
  std::uint64_t size = 0;        // bytes of the executable
  std::string sha256;
  std::string download_path = default_download_path();  // "downloadPath"
  bool operator==(const LauncherMeta&) const = default;
};

// The reply of GET {base}/api/v1/dist/launcher-meta.json.
struct LauncherMetaEnvelope {
  std::optional<LauncherMeta> launcher_meta;  // unsigned copy; absent or null means none
  std::string signed_token;                   // "signedToken"
  std::string public_key_hex;                 // "publicKeyHex"
};

// Reads exactly one JSON value (white space around it allowed) as a record, in object
// or array form. Errors are the JSON reader's ("missing field `size`",
// "invalid length 3, expected struct LauncherMeta with 5 elements", ...).
[[nodiscard]] Result<LauncherMeta> parse_launcher_meta_json(std::string_view text);
[[nodiscard]] Result<LauncherMetaEnvelope> parse_launcher_meta_envelope_json(std::string_view text);

// The payload checks on a parsed payload, first failure wins; returns the payload with
// `sha256` and `download_path` normalised. Errors:
// "Invalid signed metadata type '{}': expected 'launcher_meta'";
// "Invalid launcherVersion in signed launcher_meta payload" (cause: the version error);
// "Rejected launcher binary size {} bytes (allowed 1..=67108864)";
// "Invalid sha256 digest in signed launcher_meta payload" (cause: the digest parser's error);
// "Invalid launcher downloadPath '{}': must start with single '/'";
// "Rejected unsafe launcher downloadPath '{}'".
[[nodiscard]] Result<LauncherMeta> check_launcher_meta_payload(LauncherMeta meta);

// Whether the unsigned copy agrees with the checked payload (trimming and case rules of
// each field as the server may present them).
[[nodiscard]] bool unsigned_copy_agrees(const LauncherMeta& copy, const LauncherMeta& checked);

// Signature check of the envelope (with the pinned key, if any), payload parse, payload
// checks and the unsigned-copy comparison, in that order. Errors: the signed-envelope
// check's; "Failed parsing Ed25519-signed UTF-8 JSON payload" (cause: the JSON error);
// the payload checks'; "Unsigned envelope launcherMeta diverges from Ed25519-signed payload".
[[nodiscard]] Result<LauncherMeta> verify_launcher_meta(const LauncherMetaEnvelope& envelope,
                                                        const std::optional<std::string>& pinned_key);

}  // namespace orv
