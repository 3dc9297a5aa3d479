// Ed25519 signing for the test distribution server and for tests that build their own
// (possibly hostile) signed envelopes.
//
// A SigningKey is an Ed25519 key pair made from a 32-byte seed (libsodium). It is an
// immutable value: copyable and safe to use from several threads at once. The helpers
// below are pure functions that build the texts the server publishes, so a test can
// produce exactly what the server would and then change one thing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orv::test {

class SigningKey {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  [[nodiscard]] static SigningKey from_seed(const Seed& seed);
  // A new random key.
  [[nodiscard]] static SigningKey generate();
  // The key whose seed is stored in `file` as 64 hex digits (white space around them
  // allowed). When the file does not exist, a random seed is written there (mode
  // 0600) first. Errors: unreadable or malformed file, write failures.
  [[nodiscard]] static Result<SigningKey> load_or_create(const std::filesystem::path& file);

  [[nodiscard]] const Seed& seed() const { return seed_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // The public key as 64 lowercase hex digits (the envelopes' publicKeyHex).
  [[nodiscard]] std::string public_key_hex() const;
  // The detached 64-byte signature (R then s) of `message`.
  [[nodiscard]] std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  [[nodiscard]] std::array<std::uint8_t, 64> sign(std::string_view message) const;

 private:
  SigningKey() = default;
  Seed seed_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// What the signature of a token covers.
enum class SignOver {
  PayloadBytes,  // the payload itself (what the server normally signs)
  SegmentText,   // the base64url text of the payload segment (also accepted by launchers)
};

// base64url(payload) + "." + base64url(signature), both without '=' fill.
[[nodiscard]] std::string make_signed_token(std::string_view payload, const SigningKey& key,
                                            SignOver over = SignOver::PayloadBytes);

// The same token with one bit of its signature flipped (still 64 bytes, well formed).
// A token without '.' is returned unchanged.
[[nodiscard]] std::string corrupt_token_signature(std::string_view token);

// The parts of a signed envelope. Texts are written as JSON strings; `copy_json` is
// spliced in verbatim, so it may be any JSON text (or deliberately broken text).
struct EnvelopeParts {
  std::string copy_key;                  // "manifest" or "launcherMeta"
  std::optional<std::string> copy_json;  // none: the key is left out; "null" for a JSON null
  std::string signed_token;
  std::string public_key_hex;
  std::optional<double> webseed_max_mbps;  // written last when present
};

// The envelope as compact JSON: copy, "signedToken", "publicKeyHex", then
// "webseedMaxMbps" when given.
[[nodiscard]] std::string envelope_json(const EnvelopeParts& parts);

// The fields of a launcher metadata payload.
struct LauncherMetaFields {
  std::string type = "launcher_meta";
  std::string launcher_version;
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits
  std::string download_path = "/download/HalvornLauncher.exe";
};

// The payload as compact JSON with keys type, launcherVersion, size, sha256, downloadPath.
[[nodiscard]] std::string launcher_meta_payload(const LauncherMetaFields& fields);

}  // namespace orv::test
