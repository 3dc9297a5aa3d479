// Text encodings used across the launcher: hex digests, strict base64url without
// fill characters, Unicode white-space trimming and lossy UTF-8 conversion.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hex of `data`.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> data);

// Removes Unicode white space (as Unicode's White_Space property) at both ends.
// Invalid UTF-8 at an end is not white space and stops the trim.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// ASCII lower-casing (other bytes unchanged).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// 64 hex digits (either case, surrounding white space ignored) to 32 bytes.
// Errors: "Expected 64-char hex digest, got length {}";
// "Invalid hex characters in 32-byte digest" caused by the offending character and position.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> parse_hex_digest32(std::string_view text);

// The error constructors of the two decoders above and below: the fixed message with
// the decoder's detail (offending character and position) as its cause.
[[nodiscard]] Error hex_digest_chars_error(Error cause);   // "Invalid hex characters in 32-byte digest"
[[nodiscard]] Error base64url_decode_error(Error cause);   // "Base64url decode failed"

// Strict RFC 4648 section 5 decoding without '=' fill (surrounding white space ignored).
// Errors: "Empty base64url segment"; "Invalid characters in base64url_nopad segment";
// "Invalid base64url_nopad length {}"; "Base64url decode failed" caused by the symbol and offset.
[[nodiscard]] Result<Bytes> decode_base64url_nopad(std::string_view text);

// Base64url without fill characters (used by publishers and tests).
[[nodiscard]] std::string encode_base64url_nopad(std::span<const std::uint8_t> data);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// Whether `bytes` is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace orv
