#include "manifest/signed_envelope.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace orv {

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Step 1: the key text in use, trimmed and in lower case.
Result<std::string> select_key(std::string_view envelope_key, std::optional<std::string_view> pinned_key) {
  const std::string_view envelope = trim_unicode(envelope_key);
  const std::string_view pinned = pinned_key ? trim_unicode(*pinned_key) : std::string_view{};
  if (!pinned.empty()) {
    if (envelope.empty()) return ascii_lower(pinned);
    if (envelope.size() != pinned.size() || ascii_lower(envelope) != ascii_lower(pinned)) {
      return fail("Envelope publicKeyHex (" + std::string(envelope) + ") does not match pinned public key (" +
                  std::string(pinned) + ")");
    }
    return ascii_lower(pinned);
  }
  if (envelope.empty()) return fail("Signed envelope is missing publicKeyHex");
  return ascii_lower(envelope);
}

struct TokenSegments {
  std::string_view payload;
  std::string_view signature;
};

// Step 4.
Result<TokenSegments> split_token(std::string_view token) {
  const std::string_view t = trim_unicode(token);
  const std::size_t dot = t.find('.');
  const std::string_view payload = t.substr(0, dot);
  if (payload.empty()) return fail("Malformed signedToken: missing payload segment");
  if (dot == std::string_view::npos) return fail("Malformed signedToken: missing signature segment");
  const std::string_view rest = t.substr(dot + 1);
  const std::size_t second_dot = rest.find('.');
  const std::string_view signature = rest.substr(0, second_dot);
  if (signature.empty()) return fail("Malformed signedToken: missing signature segment");
  if (second_dot != std::string_view::npos)
    return fail("Malformed signedToken: expected exactly 2 dot-separated segments");
  return TokenSegments{payload, signature};
}

// Whether the little-endian scalar is below the group order
// L = 2^252 + 27742317777372353535851937790883648493.
bool scalar_is_canonical(const std::uint8_t* s) {
  static constexpr std::array<std::uint8_t, 32> kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

// Whether the little-endian field element (sign bit cleared) equals p - 19 + `low`;
// `low` runs up to 37, that is up to 2^255 - 1 (p = 2^255 - 19).
bool y_near_top(const std::uint8_t* y, std::uint8_t low) {
  if ((y[31] & 0x7f) != 0x7f || y[0] != 0xda + low) return false;
  for (std::size_t i = 1; i < 31; ++i) {
    if (y[i] != 0xff) return false;
  }
  return true;
}

// RFC 8032 point decoding (section 5.1.3) of a public key: y below p, a square root
// for x, and no sign bit on x = 0. Points of small order decode; the verification
// refuses them afterwards.
Status decode_public_key(const std::array<std::uint8_t, 32>& key) {
  const std::uint8_t* y = key.data();
  for (std::uint8_t low = 19; low <= 37; ++low) {
    if (y_near_top(y, low)) return fail("y coordinate is not below the field prime");
  }
  std::array<std::uint8_t, 32> sum{};
  if (crypto_core_ed25519_add(sum.data(), y, y) != 0) return fail("no curve point has this y coordinate");
  // x = 0 exactly when y = 1 or y = p - 1; its encoding must then carry a zero sign bit.
  bool y_is_one = y[0] == 0x01 && (y[31] & 0x7f) == 0;
  for (std::size_t i = 1; i < 31 && y_is_one; ++i) y_is_one = y[i] == 0;
  if ((y[31] & 0x80) != 0 && (y_is_one || y_near_top(y, 18))) return fail("x is zero but its sign bit is set");
  return {};
}

// Whether the encoded point decodes and [8]P is the identity.
bool is_small_order(const std::uint8_t* point) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  std::memcpy(a.data(), point, a.size());
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(b.data(), a.data(), a.data()) != 0) return false;
    a = b;
  }
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 0x01;
  return a == identity;
}

}  // namespace

Status ed25519_verify_strict(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, 64> signature,
                             std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return fail("the Ed25519 library could not be initialised");
  // libsodium's verifier is the strict one: canonical s, no small-order R or key.
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0) return {};
  if (!scalar_is_canonical(signature.data() + 32)) return fail("signature scalar s is not below the group order");
  if (is_small_order(key.data())) return fail("public key is a point of small order");
  if (is_small_order(signature.data())) return fail("signature point R is of small order");
  return fail("signature does not match the public key and message");
}

Error signature_length_error() {
  return Error("Ed25519 signature must be exactly 64 bytes");
}

Error public_key_point_error(std::string_view description) {
  return Error("Invalid RFC 8032 Ed25519 public key point: " + std::string(description));
}

Error signed_payload_parse_error(Error cause) {
  return Error("Failed parsing Ed25519-signed UTF-8 JSON payload", std::move(cause));
}

Result<VerifiedPayload> verify_signed_envelope(std::string_view envelope_key_hex, std::string_view signed_token,
                                               std::optional<std::string_view> pinned_key_hex) {
  auto key_hex = select_key(envelope_key_hex, pinned_key_hex);
  if (!key_hex) return fail(key_hex.error());
  auto key = parse_hex_digest32(*key_hex);
  if (!key) return fail("Invalid Ed25519 publicKeyHex in signed envelope", key.error());
  if (!sodium_ready()) return fail(public_key_point_error("the Ed25519 library could not be initialised"));
  // Decoding the key up front gives a precise error before any token work. A key of
  // small order (for which forgeries are trivial) decodes and is refused by the
  // strict verification below.
  if (auto decoded = decode_public_key(*key); !decoded) return fail(public_key_point_error(decoded.error().message()));
  auto segments = split_token(signed_token);
  if (!segments) return fail(segments.error());
  auto payload = decode_base64url_nopad(segments->payload);
  if (!payload) return fail("Failed decoding signedToken payload base64url", payload.error());
  auto signature = decode_base64url_nopad(segments->signature);
  if (!signature) return fail("Failed decoding signedToken signature base64url", signature.error());
  if (signature->size() != crypto_sign_BYTES) return fail(signature_length_error());

  const std::span<const std::uint8_t, 64> sig(signature->data(), 64);
  if (!ed25519_verify_strict(*key, sig, *payload)) {
    // Some publishers sign the payload segment's text rather than the bytes it encodes.
    const auto* text = reinterpret_cast<const std::uint8_t*>(segments->payload.data());
    if (auto second = ed25519_verify_strict(*key, sig, {text, segments->payload.size()}); !second)
      return fail("Ed25519 signature verification failed: " + second.error().message());
  }
  return VerifiedPayload{std::move(*payload), std::move(*key_hex)};
}

}  // namespace orv
