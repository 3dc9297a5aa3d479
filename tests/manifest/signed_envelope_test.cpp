/*
 * Tests for verify_signed_envelope and ed25519_verify_strict, where a token is a base64url
 * payload, a dot, then a base64url Ed25519 signature, checked against a hex public key taken from
 * the envelope or pinned. SetUp calls sodium_init, then derives a fixed key pair from a seed,
 * which sign() uses with crypto_sign_detached. The tests cover key selection, key text and point
 * checks, token shape and encoding, then signature validity, using an empty token to show that key
 * checks run before token checks. RFC 8032 vectors and the error helper messages close the file.
 */
#include "manifest/signed_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>

namespace orv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads two hex digits per byte and ignores a final unpaired digit. It is used only on the fixed
// hex constants in this file.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes as_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Unpadded base64url, the encoding both token segments use.
std::string b64(const Bytes& data) {
  return encode_base64url_nopad(data);
}

// A fixed test key pair and tokens signed with it.
class SignedEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium returns a negative value on failure and 0 or 1 otherwise, so both of those pass.
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the same key pair on every run.
    seed.fill(0x42);
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
    // Lower-case hex: verified results are compared against this text even when the key was given
    // in upper case.
    key_hex_ = to_hex(pk_);
  }

  Bytes sign(const Bytes& message) const {
    Bytes sig(64);
    // A 64-byte detached signature over the raw bytes. The null pointer skips the length output.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
    return sig;
  }
  std::string token(const Bytes& payload) const { return b64(payload) + "." + b64(sign(payload)); }

  Result<VerifiedPayload> verify(std::string_view token, std::optional<std::string_view> pinned = std::nullopt) const {
    return verify_signed_envelope(key_hex_, token, pinned);
  }

  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
  std::string key_hex_;
  const Bytes payload_ = as_bytes(R"({"version":"1.0.0","files":[]})");
};

// Only a-f change, so the hex digits 0-9 and any blanks stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST_F(SignedEnvelopeTest, VerifiesAndReturnsPayloadAndKey) {
  auto v = verify(token(payload_));
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(v->payload, payload_);
  EXPECT_EQ(v->text(), R"({"version":"1.0.0","files":[]})");
  EXPECT_EQ(v->key_hex, key_hex_);
}

TEST_F(SignedEnvelopeTest, KeySelection) {
  const std::string t = token(payload_);
  const std::string other = std::string(63, '1') + "2";
  struct Case {
    const char* name;
    std::string envelope_key;
    std::optional<std::string> pinned;
    std::string error;  // empty: verifies with key_hex_
  };
  // An empty or blank envelope key falls back to the pinned key, and a blank pinned key counts as
  // none. Keys are compared ignoring case and surrounding blanks. The mismatch message shows both
  // keys trimmed but with their case kept.
  const std::array cases{
      Case{"pinned_upper_envelope_lower", key_hex_, upper(key_hex_), ""},
      Case{"envelope_upper", upper(key_hex_), std::nullopt, ""},
      Case{"pinned_and_empty_envelope", "", key_hex_, ""},
      Case{"pinned_and_blank_envelope", " \t\xE3\x80\x80", upper(key_hex_), ""},
      Case{"blank_pinned_is_none", key_hex_, "   ", ""},
      Case{"surrounding_space", "\n " + key_hex_ + " ", "\xC2\xA0" + key_hex_ + "\t", ""},
      Case{"no_key_at_all", "  ", std::nullopt, "Signed envelope is missing publicKeyHex"},
      Case{"blank_pinned_blank_envelope", "", " ", "Signed envelope is missing publicKeyHex"},
      Case{"pinned_differs", " " + other + " ", " " + upper(key_hex_),
           "Envelope publicKeyHex (" + other + ") does not match pinned public key (" + upper(key_hex_) + ")"},
      Case{"pinned_longer", key_hex_, key_hex_ + "0",
           "Envelope publicKeyHex (" + key_hex_ + ") does not match pinned public key (" + key_hex_ + "0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> pinned;
    if (c.pinned) pinned = *c.pinned;
    // Called directly so that each case can supply its own envelope key.
    auto v = verify_signed_envelope(c.envelope_key, t, pinned);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().chain();
      EXPECT_EQ(v->key_hex, key_hex_);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
      // Key selection errors are plain messages with no cause.
      EXPECT_EQ(v.error().cause(), nullptr);
    }
  }
}

TEST_F(SignedEnvelopeTest, KeyTextAndPointErrors) {
  const std::string t = token(payload_);
  struct Case {
    std::string key;
    std::string chain;
  };
  const std::string not_on_curve = "02" + std::string(62, '0');
  const std::string non_canonical = "ed" + std::string(60, 'f') + "7f";       // y = p
  const std::string non_canonical_one = "ee" + std::string(60, 'f') + "7f";   // y = p + 1
  const std::string negative_zero_x = "01" + std::string(60, '0') + "80";     // y = 1, sign bit set
  // Length and hex faults wrap the hex parser's error under the publicKeyHex message. Point faults
  // use a separate message, and StartsWith ignores what follows its colon.
  const std::array cases{
      Case{key_hex_.substr(1),
           "Invalid Ed25519 publicKeyHex in signed envelope: Expected 64-char hex digest, got length 63"},
      Case{"g" + key_hex_.substr(1),
           "Invalid Ed25519 publicKeyHex in signed envelope: Invalid hex characters in 32-byte digest: "
           "Invalid character 'g' at position 0"},
      Case{not_on_curve, "Invalid RFC 8032 Ed25519 public key point: "},
      Case{non_canonical, "Invalid RFC 8032 Ed25519 public key point: "},
      Case{non_canonical_one, "Invalid RFC 8032 Ed25519 public key point: "},
      Case{negative_zero_x, "Invalid RFC 8032 Ed25519 public key point: "},
  };
  for (const auto& c : cases) {
    // An empty token shows the key checks come first.
    auto v = verify_signed_envelope(c.key, "", std::nullopt);
    ASSERT_FALSE(v) << c.key;
    EXPECT_THAT(v.error().chain(), StartsWith(c.chain)) << c.key;
    // A real token does not rescue any of these keys.
    EXPECT_FALSE(verify_signed_envelope(c.key, t, std::nullopt)) << c.key;
  }
}

TEST_F(SignedEnvelopeTest, TokenShapeAndEncodingErrors) {
  const std::string p = b64(payload_);
  const std::string s = b64(sign(payload_));
  struct Case {
    std::string token;
    std::string chain;
  };
  // Shape is checked before decoding. A blank token or empty first segment gives a missing
  // payload, a missing or empty second segment gives a missing signature, and any third segment,
  // even empty, gives the 2-segment error. Decoding follows: payload, then signature, then
  // signature length, then the signature itself.
  const std::array cases{
      Case{"", "Malformed signedToken: missing payload segment"},
      Case{"   ", "Malformed signedToken: missing payload segment"},
      Case{"." + s, "Malformed signedToken: missing payload segment"},
      Case{p, "Malformed signedToken: missing signature segment"},
      Case{p + ".", "Malformed signedToken: missing signature segment"},
      Case{p + ".." + s, "Malformed signedToken: missing signature segment"},
      Case{p + "." + s + ".x", "Malformed signedToken: expected exactly 2 dot-separated segments"},
      Case{p + "." + s + ".", "Malformed signedToken: expected exactly 2 dot-separated segments"},
      Case{"YQ==." + s, "Failed decoding signedToken payload base64url: Invalid characters in base64url_nopad segment"},
      Case{"a+bc." + s, "Failed decoding signedToken payload base64url: Invalid characters in base64url_nopad segment"},
      Case{"a/bc." + s, "Failed decoding signedToken payload base64url: Invalid characters in base64url_nopad segment"},
      Case{"abcde." + s, "Failed decoding signedToken payload base64url: Invalid base64url_nopad length 5"},
      Case{"ab." + s, "Failed decoding signedToken payload base64url: Base64url decode failed: "},
      Case{"a*cd." + s, "Failed decoding signedToken payload base64url: Base64url decode failed: "},
      Case{p + "." + s.substr(0, s.size() - 1) + "=",
           "Failed decoding signedToken signature base64url: Invalid characters in base64url_nopad segment"},
      Case{p + "." + b64(Bytes(63, 1)), "Ed25519 signature must be exactly 64 bytes"},
      Case{p + "." + b64(Bytes(65, 1)), "Ed25519 signature must be exactly 64 bytes"},
      Case{b64(as_bytes("{}")) + "." + s, "Ed25519 signature verification failed: "},
  };
  for (const auto& c : cases) {
    auto v = verify(c.token);
    ASSERT_FALSE(v) << c.token;
    EXPECT_THAT(v.error().chain(), StartsWith(c.chain)) << c.token;
  }
}

TEST_F(SignedEnvelopeTest, SurroundingWhiteSpaceOfTokenIsIgnored) {
  // Leading CR, LF and space are trimmed, as are a trailing multi-byte blank and a tab.
  auto v = verify("\r\n " + token(payload_) + "\xE2\x80\x83\t");
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(v->payload, payload_);
}

TEST_F(SignedEnvelopeTest, SignatureOverPayloadTextVerifiesAndReturnsDecodedBytes) {
  const std::string segment = b64(payload_);
  // The signature covers the base64url segment text rather than the decoded bytes. It is still
  // accepted, and the decoded bytes are returned.
  const std::string t = segment + "." + b64(sign(as_bytes(segment)));
  auto v = verify(t);
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(v->payload, payload_);
}

TEST_F(SignedEnvelopeTest, TamperedSignatureOrPayloadFails) {
  const Bytes sig = sign(payload_);
  // Bytes 0 and 31 lie in R, while bytes 32 and 63 lie in s.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    Bytes bad = sig;
    bad[i] ^= 0x01;
    auto v = verify(b64(payload_) + "." + b64(bad));
    ASSERT_FALSE(v) << i;
    EXPECT_THAT(v.error().message(), StartsWith("Ed25519 signature verification failed: ")) << i;
  }
  Bytes other = payload_;
  // Changing the last byte leaves the old signature over different bytes.
  other.back() = ' ';
  EXPECT_FALSE(verify(b64(other) + "." + b64(sig)));
}

// s + L verifies under the group law but is not canonical: strict verifiers refuse it.
TEST_F(SignedEnvelopeTest, NonCanonicalScalarIsRejected) {
  static constexpr std::array<std::uint8_t, 32> kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  Bytes sig = sign(payload_);
  // Adds the table into the s half (bytes 32 to 63) byte by byte in little-endian order, carrying
  // into the next byte.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // s < L < 2^253, so s + L still fits
  auto v = verify(b64(payload_) + "." + b64(sig));
  ASSERT_FALSE(v);
  // The exact text shows the scalar range check fired, not a generic mismatch.
  EXPECT_EQ(v.error().message(),
            "Ed25519 signature verification failed: signature scalar s is not below the group order");
}

// A point of exact order 8 (its double doubled is the point of order 2, y = p - 1): a
// check that only multiplies by 4 takes it for a point of large order.
constexpr const char* kOrderEightHex = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";

// Small-order keys decode as curve points, so the token is examined first; the strict
// verification then refuses them. The identity key with R = identity and s = 0
// satisfies the equation for every message.
TEST_F(SignedEnvelopeTest, SmallOrderKeyDecodesAndFailsVerification) {
  const std::string identity_hex = "01" + std::string(62, '0');
  const std::string order_two_hex = "ec" + std::string(60, 'f') + "7f";  // y = p - 1
  const std::string order_four_hex = std::string(64, '0');                // y = 0
  const std::string order_eight_hex = kOrderEightHex;
  // R is the identity encoding (first byte 1, rest 0) and s is 0, which is the forgery the comment
  // above describes.
  Bytes forged(64, 0);
  forged[0] = 0x01;
  for (const std::string& key : {identity_hex, order_two_hex, order_four_hex, order_eight_hex}) {
    // An empty token fails on shape for each key, so each key got past the key and point checks.
    auto shape = verify_signed_envelope(key, "", std::nullopt);
    ASSERT_FALSE(shape) << key;
    EXPECT_EQ(shape.error().message(), "Malformed signedToken: missing payload segment") << key;
    // A genuine signature by sk_ and the forgery both fail with the small-order-key message, so
    // the key's order is refused before the equation is tried.
    for (const std::string& t : {token(payload_), b64(payload_) + "." + b64(forged)}) {
      auto v = verify_signed_envelope(key, t, std::nullopt);
      ASSERT_FALSE(v) << key;
      EXPECT_EQ(v.error().message(), "Ed25519 signature verification failed: public key is a point of small order")
          << key;
    }
  }

  std::array<std::uint8_t, 32> identity{};
  identity[0] = 0x01;
  std::array<std::uint8_t, 64> sig{};
  sig[0] = 0x01;
  EXPECT_FALSE(ed25519_verify_strict(identity, sig, payload_));
  // A genuine key with a small-order R (the identity, or a point of order 8) and s = 0
  // fails as well.
  std::array<std::uint8_t, 64> order_eight_r{};
  const Bytes order_eight = from_hex(kOrderEightHex);
  std::copy(order_eight.begin(), order_eight.end(), order_eight_r.begin());
  // The first R is the identity with s = 0, the second is the order-eight point with s = 0. Both
  // are refused by the R check even under the genuine key pk_.
  for (const auto& r : {sig, order_eight_r}) {
    auto small_r = ed25519_verify_strict(pk_, r, payload_);
    ASSERT_FALSE(small_r) << to_hex(std::span<const std::uint8_t>(r.data(), 32));
    EXPECT_EQ(small_r.error().message(), "signature point R is of small order")
        << to_hex(std::span<const std::uint8_t>(r.data(), 32));
  }
}

// RFC 8032 section 7.1, tests 1, 2, 3 and SHA(abc).
TEST(Ed25519VectorsTest, Rfc8032VectorsVerify) {
  struct Vector {
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const std::array vectors{
      Vector{"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
             "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f05"
             "95bbe24655141438e7a100b"},
      Vector{"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
             "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb"
             "4302aeeb00d291612bb0c00"},
      Vector{"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
             "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e97"
             "16ed28dc027beceea1ec40a"},
      Vector{"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
             "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44236"
             "43ce80e2a9ac94fa54ca49f",
             "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c1"
             "38ac17ad9bef1177331a704"},
  };
  for (const auto& vec : vectors) {
    auto key = parse_hex_digest32(vec.public_key);
    ASSERT_TRUE(key);
    const Bytes message = from_hex(vec.message);
    const Bytes sig = from_hex(vec.signature);
    const std::span<const std::uint8_t, 64> sig_span(sig.data(), 64);
    EXPECT_TRUE(ed25519_verify_strict(*key, sig_span, message)) << vec.public_key;
    // The empty-message vector is skipped because an empty payload segment is reported as missing.
    if (!message.empty()) {
      // The same vector through the envelope check, key given in upper case.
      auto v = verify_signed_envelope(upper(vec.public_key), b64(message) + "." + b64(sig), std::nullopt);
      ASSERT_TRUE(v) << v.error().chain();
      EXPECT_EQ(v->payload, message);
      // key_hex comes back in lower case, as the vector gives it.
      EXPECT_EQ(v->key_hex, vec.public_key);
    }
    Bytes altered = message;
    // Appending a zero byte must break every vector.
    altered.push_back(0);
    EXPECT_FALSE(ed25519_verify_strict(*key, sig_span, altered)) << vec.public_key;
  }
}

TEST(SignedPayloadParseErrorTest, WrapsTheReaderError) {
  // The helpers that build these errors are checked for their exact wording, and the parse wrapper
  // keeps the reader's error as cause.
  const Error e = signed_payload_parse_error(Error("trailing characters at line 1 column 3"));
  EXPECT_EQ(e.chain(), "Failed parsing Ed25519-signed UTF-8 JSON payload: trailing characters at line 1 column 3");
  EXPECT_EQ(signature_length_error().message(), "Ed25519 signature must be exactly 64 bytes");
  EXPECT_THAT(public_key_point_error("x").message(), HasSubstr("Invalid RFC 8032 Ed25519 public key point: x"));
}

}  // namespace
}  // namespace orv
