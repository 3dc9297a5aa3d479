// The signed-envelope check shared by the release manifest and the launcher-update
// metadata.
//
// The server publishes a record as a token "<payload>.<signature>": the base64url text
// (no '=' fill) of the exact payload bytes, a dot, and the base64url text of the
// 64-byte Ed25519 signature, beside its public key as 64 hex digits. The check picks
// the key (a pinned key, when given, is the only key accepted), decodes the token and
// verifies the signature strictly (RFC 8032: canonical s, no small-order R or key),
// then hands back the payload bytes for the caller's own record reader.
//
// Pure functions (no I/O); safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"

namespace orv {

// What a successful check yields.
struct VerifiedPayload {
  Bytes payload;        // the decoded payload bytes, exactly as signed
  std::string key_hex;  // the key text in use: trimmed, ASCII letters in lower case

  // The payload as text, for the JSON reader (valid while this object lives).
  [[nodiscard]] std::string_view text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

// Checks `signed_token` against `envelope_key_hex` or, when `pinned_key_hex` holds
// non-blank text, against the pinned key. Steps and errors, first failure wins:
//  1. key selection: "Envelope publicKeyHex ({}) does not match pinned public key ({})"
//     (both trimmed, as given; an empty envelope key takes the pinned key); without a
//     pinned key "Signed envelope is missing publicKeyHex";
//  2. "Invalid Ed25519 publicKeyHex in signed envelope" (cause: parse_hex_digest32's error);
//  3. public_key_point_error when the key does not decode as a curve point (RFC 8032:
//     y below p, x exists, no sign bit on x = 0); a small-order key decodes and fails
//     step 8;
//  4. "Malformed signedToken: missing payload segment", "Malformed signedToken:
//     missing signature segment", "Malformed signedToken: expected exactly 2
//     dot-separated segments";
//  5. "Failed decoding signedToken payload base64url" (cause: the decoder's error);
//  6. "Failed decoding signedToken signature base64url" (cause: the decoder's error);
//  7. signature_length_error;
//  8. "Ed25519 signature verification failed: {}" when the signature verifies neither
//     over the decoded payload bytes nor over the payload segment's text.
// Surrounding Unicode white space of the key, pinned key and token is ignored.
[[nodiscard]] Result<VerifiedPayload> verify_signed_envelope(std::string_view envelope_key_hex,
                                                             std::string_view signed_token,
                                                             std::optional<std::string_view> pinned_key_hex);

// Strict RFC 8032 Ed25519 verification of `signature` (64 bytes: R then s) by `key`
// over `message`: s must be below the group order, neither R nor the key may be of
// small order, and R must equal [s]B - [k]A as encoded. The error's message describes
// the failure (it becomes the "{}" of "Ed25519 signature verification failed: {}").
[[nodiscard]] Status ed25519_verify_strict(const std::array<std::uint8_t, 32>& key,
                                           std::span<const std::uint8_t, 64> signature,
                                           std::span<const std::uint8_t> message);

// "Ed25519 signature must be exactly 64 bytes".
[[nodiscard]] Error signature_length_error();
// "Invalid RFC 8032 Ed25519 public key point: {description}".
[[nodiscard]] Error public_key_point_error(std::string_view description);
// "Failed parsing Ed25519-signed UTF-8 JSON payload" with the reader's error as cause;
// callers wrap any failure to read the verified payload with it.
[[nodiscard]] Error signed_payload_parse_error(Error cause);

}  // namespace orv
