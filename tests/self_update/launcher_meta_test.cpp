/*
 * Tests the launcher metadata record from JSON text to verified result. It covers parsing of the
 * record and of its envelope in object and array forms, the field checks with their exact error
 * texts, the comparison of an unsigned copy with the checked record, and signature verification.
 * Parse tests feed literal JSON and compare whole records or message prefixes. Check tests change
 * one field of a valid record per case. Verify tests build envelopes with a signing key generated
 * for each test, so any pinned key is derived from that key.
 */
#include "self_update/launcher_meta.h"

#include <array>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "support/signing.h"

namespace orv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sixty-four lowercase hex characters: the length and alphabet the payload check accepts for a
// digest, and also the form a digest takes after normalisation.
const std::string kDigest(64, 'a');

// Object keys may come in any order, unknown keys such as extra are ignored, and a padded version
// is kept as is at parse time. The array form is positional: with four elements the path takes the
// default shown, and a fifth element sets it.
TEST(LauncherMetaJsonTest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    LauncherMeta want;
  };
  const std::string d = kDigest;
  const std::array<Case, 4> cases{{
      {R"({"type":"launcher_meta","launcherVersion":"1.2.3","size":7,"sha256":"x","downloadPath":"/p"})",
       {"launcher_meta", "1.2.3", 7, "x", "/p"}},
      {R"( {"size":7,"sha256":"x","launcherVersion":" 1.2.3","type":"t","extra":[1,{}]} )",
       {"t", " 1.2.3", 7, "x", "/download/HalvornLauncher.exe"}},
      {R"(["launcher_meta","1.2.3",7,"x"])", {"launcher_meta", "1.2.3", 7, "x", "/download/HalvornLauncher.exe"}},
      {R"(["launcher_meta","1.2.3",7,"x","/q"])", {"launcher_meta", "1.2.3", 7, "x", "/q"}},
  }};
  // Each case must parse and equal its expected record field by field; on failure the whole error
  // chain is printed next to the input.
  for (const auto& c : cases) {
    auto meta = parse_launcher_meta_json(c.json);
    ASSERT_TRUE(meta) << c.json << ": " << meta.error().chain();
    EXPECT_EQ(*meta, c.want) << c.json;
  }
}

TEST(LauncherMetaJsonTest, RejectsMalformedRecords) {
  struct Case {
    const char* json;
    // An empty prefix matches every message, so such cases only require failure: the six-element
    // array and the text after the closing brace.
    const char* message_start;  // empty: any error
  };
  // The array form takes 4 or 5 elements, so three gives a length error naming 5 and six fails
  // too. A repeated key is an error, not last-one-wins.
  const std::array<Case, 7> cases{{
      {R"(["launcher_meta","1.2.3",7])", "invalid length 3, expected struct LauncherMeta with 5 elements"},
      {R"(["launcher_meta","1.2.3",7,"x","/q",1])", ""},
      {R"({"type":"a","type":"b","launcherVersion":"1.2.3","size":7,"sha256":"x"})", "duplicate field `type`"},
      {R"({"type":"launcher_meta","launcherVersion":"1.2.3","sha256":"x"})", "missing field `size`"},
      {R"({"sha256":"x"})", "missing field `type`"},
      {R"("launcher_meta")", "invalid type"},
      {R"({"type":"launcher_meta","launcherVersion":"1.2.3","size":7,"sha256":"x"} x)", ""},
  }};
  for (const auto& c : cases) {
    auto meta = parse_launcher_meta_json(c.json);
    ASSERT_FALSE(meta) << c.json;
    EXPECT_THAT(meta.error().message(), StartsWith(c.message_start)) << c.json;
  }
  // A bare number is neither form; the message names the expected struct somewhere rather than
  // starting with a fixed prefix.
  EXPECT_THAT(parse_launcher_meta_json("7").error().message(), HasSubstr("expected struct LauncherMeta"));
}

// In the envelope, launcherMeta may be null and is then left empty, while signedToken is required.
// An empty publicKeyHex still parses.
TEST(LauncherMetaEnvelopeJsonTest, ReadsAndRejects) {
  auto ok = parse_launcher_meta_envelope_json(R"([null,"tok","key"])");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_FALSE(ok->launcher_meta);
  EXPECT_EQ(ok->signed_token, "tok");
  EXPECT_EQ(ok->public_key_hex, "key");

  auto with_copy = parse_launcher_meta_envelope_json(
      R"({"publicKeyHex":"","signedToken":"t","launcherMeta":["launcher_meta","1.0.0",1,"x"]})");
  ASSERT_TRUE(with_copy) << with_copy.error().chain();
  ASSERT_TRUE(with_copy->launcher_meta);
  EXPECT_EQ(with_copy->launcher_meta->launcher_version, "1.0.0");

  struct Case {
    const char* json;
    const char* message_start;
  };
  // A nested launcherMeta is read with the same rules as a standalone record, so a missing size
  // inside it fails the whole envelope.
  const std::array<Case, 5> cases{{
      {"{}", "missing field `signedToken`"},
      {R"({"launcherMeta":null})", "missing field `signedToken`"},
      {"[]", "invalid length 1, expected struct LauncherMetaEnvelope with 3 elements"},
      {R"({"launcherMeta":{"type":"launcher_meta","launcherVersion":"1.0.0","sha256":"x"},
          "signedToken":"t","publicKeyHex":"k"})",
       "missing field `size`"},
      {R"({"signedToken":"t","signedToken":"t","publicKeyHex":"k"})", "duplicate field `signedToken`"},
  }};
  for (const auto& c : cases) {
    auto env = parse_launcher_meta_envelope_json(c.json);
    ASSERT_FALSE(env) << c.json;
    EXPECT_THAT(env.error().message(), StartsWith(c.message_start)) << c.json;
  }
  // As with the record parser, a JSON value of the wrong kind gives a message naming the expected
  // struct.
  EXPECT_THAT(parse_launcher_meta_envelope_json("true").error().message(),
              HasSubstr("expected struct LauncherMetaEnvelope"));
}

// A record that passes every check; each case below changes exactly one field of it, so the
// reported error belongs to that field.
LauncherMeta valid_meta() {
  return {"launcher_meta", "1.2.3", 100, kDigest, "/download/HalvornLauncher.exe"};
}

TEST(LauncherMetaPayloadTest, RejectsBadFieldsWithExactMessages) {
  struct Case {
    const char* name;
    void (*mutate)(LauncherMeta&);
    const char* message;
    // True for the checks that wrap a lower-level error (version and digest) instead of reporting
    // directly.
    bool has_cause;
  };
  // Type must match exactly, untrimmed. Size must lie in 1..=67108864 (64 MiB). The digest needs
  // 64 hex characters. The path must begin with exactly one slash and is rejected if it holds a
  // parent step, backslashes, a scheme separator or a line break. The messages quote the path as
  // received.
  const std::array<Case, 14> cases{{
      {"capital type", [](LauncherMeta& m) { m.type = "Launcher_meta"; },
       "Invalid signed metadata type 'Launcher_meta': expected 'launcher_meta'", false},
      {"spaced type", [](LauncherMeta& m) { m.type = " launcher_meta"; },
       "Invalid signed metadata type ' launcher_meta': expected 'launcher_meta'", false},
      {"version", [](LauncherMeta& m) { m.launcher_version = "1.2"; },
       "Invalid launcherVersion in signed launcher_meta payload", true},
      {"size 0", [](LauncherMeta& m) { m.size = 0; }, "Rejected launcher binary size 0 bytes (allowed 1..=67108864)",
       false},
      {"size over cap", [](LauncherMeta& m) { m.size = 67108865; },
       "Rejected launcher binary size 67108865 bytes (allowed 1..=67108864)", false},
      {"digest length", [](LauncherMeta& m) { m.sha256 = std::string(63, 'a'); },
       "Invalid sha256 digest in signed launcher_meta payload", true},
      {"digest chars", [](LauncherMeta& m) { m.sha256 = std::string(63, 'a') + "g"; },
       "Invalid sha256 digest in signed launcher_meta payload", true},
      {"relative path", [](LauncherMeta& m) { m.download_path = "download/x.exe"; },
       "Invalid launcher downloadPath 'download/x.exe': must start with single '/'", false},
      {"network path", [](LauncherMeta& m) { m.download_path = "//host/x.exe"; },
       "Invalid launcher downloadPath '//host/x.exe': must start with single '/'", false},
      {"empty path", [](LauncherMeta& m) { m.download_path = "  "; },
       "Invalid launcher downloadPath '  ': must start with single '/'", false},
      {"dot dot", [](LauncherMeta& m) { m.download_path = "/a/../b.exe"; },
       "Rejected unsafe launcher downloadPath '/a/../b.exe'", false},
      {"backslashes", [](LauncherMeta& m) { m.download_path = "/a\\..\\b.exe"; },
       "Rejected unsafe launcher downloadPath '/a\\..\\b.exe'", false},
      {"scheme", [](LauncherMeta& m) { m.download_path = "/x?u=a://b"; },
       "Rejected unsafe launcher downloadPath '/x?u=a://b'", false},
      {"line feed", [](LauncherMeta& m) { m.download_path = "/x\nHost: evil"; },
       "Rejected unsafe launcher downloadPath '/x\nHost: evil'", false},
  }};
  // Both the exact text and whether a cause is attached are compared, so rewording any check
  // breaks these cases.
  for (const auto& c : cases) {
    LauncherMeta m = valid_meta();
    c.mutate(m);
    auto r = check_launcher_meta_payload(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().cause() != nullptr, c.has_cause) << c.name;
  }
}

// The check returns a normalised copy: the digest trimmed and lowercased, the path trimmed, and
// the version left as received even with spaces and a leading v. The upper size bound itself
// passes.
TEST(LauncherMetaPayloadTest, NormalisesAcceptedFields) {
  LauncherMeta m = valid_meta();
  m.size = 67108864;
  m.sha256 = " " + std::string(64, 'A') + "\t";
  m.download_path = " /download/x.exe ";
  m.launcher_version = " v1.2.3 ";
  auto r = check_launcher_meta_payload(m);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->sha256, std::string(64, 'a'));
  EXPECT_EQ(r->download_path, "/download/x.exe");
  EXPECT_EQ(r->launcher_version, " v1.2.3 ");  // kept as received

  // A lone slash is the shortest path that passes.
  m.download_path = "/";
  EXPECT_TRUE(check_launcher_meta_payload(m));
}

// Copy and checked record are compared under looser rules for some fields. Digest case and padding
// and spaces around version and path are ignored. A v prefix, another size, an untrimmed type or
// another digest make them disagree.
TEST(LauncherMetaCopyTest, ComparesFieldByFieldRules) {
  const LauncherMeta checked = *check_launcher_meta_payload(valid_meta());
  struct Case {
    const char* name;
    void (*mutate)(LauncherMeta&);
    bool agrees;
  };
  const std::array<Case, 8> cases{{
      {"identical", [](LauncherMeta&) {}, true},
      {"digest upper case with spaces", [](LauncherMeta& m) { m.sha256 = " " + std::string(64, 'A') + " "; }, true},
      {"version with spaces", [](LauncherMeta& m) { m.launcher_version = " 1.2.3 "; }, true},
      {"path with spaces", [](LauncherMeta& m) { m.download_path = " /download/HalvornLauncher.exe "; }, true},
      {"v prefix", [](LauncherMeta& m) { m.launcher_version = "v1.2.3"; }, false},
      {"size", [](LauncherMeta& m) { m.size = 101; }, false},
      {"type untrimmed", [](LauncherMeta& m) { m.type = "launcher_meta "; }, false},
      {"other digest", [](LauncherMeta& m) { m.sha256 = std::string(64, 'b'); }, false},
  }};
  for (const auto& c : cases) {
    LauncherMeta copy = valid_meta();
    c.mutate(copy);
    EXPECT_EQ(unsigned_copy_agrees(copy, checked), c.agrees) << c.name;
  }
}

// Builds the text to be signed from a record with type launcher_meta, passing the other fields
// unchanged so tests can sign padded or invalid values.
std::string meta_payload(std::string version, std::uint64_t size, std::string sha256, std::string path) {
  return test::launcher_meta_payload({"launcher_meta", std::move(version), size, std::move(sha256), std::move(path)});
}

// payload_ holds an uppercase padded digest and a padded path, so verification must hand back the
// normalised forms.
class VerifyLauncherMetaTest : public ::testing::Test {
 protected:
  // The envelope carries a token signed over payload with key_ and that key's public hex. copy is
  // JSON text for the unsigned launcherMeta, so passing "null" gives a null copy. over chooses
  // what the signature covers.
  std::string envelope(std::string_view payload, std::optional<std::string> copy = std::nullopt,
                       test::SignOver over = test::SignOver::PayloadBytes) const {
    return test::envelope_json({"launcherMeta", std::move(copy), test::make_signed_token(payload, key_, over),
                                key_.public_key_hex(), std::nullopt});
  }

  test::SigningKey key_ = test::SigningKey::generate();
  std::string payload_ = meta_payload("1.2.3", 100, " " + std::string(64, 'A'), " /dl/x.exe");
};

TEST_F(VerifyLauncherMetaTest, ReturnsTheCheckedSignedPayload) {
  // Both signing modes must verify and give the same normalised record, with a matching unsigned
  // copy present.
  for (auto over : {test::SignOver::PayloadBytes, test::SignOver::SegmentText}) {
    auto env = parse_launcher_meta_envelope_json(envelope(payload_, payload_, over));
    ASSERT_TRUE(env) << env.error().chain();
    auto meta = verify_launcher_meta(*env, std::nullopt);
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_EQ(meta->launcher_version, "1.2.3");
    EXPECT_EQ(meta->sha256, std::string(64, 'a'));
    EXPECT_EQ(meta->download_path, "/dl/x.exe");
  }
  auto env = parse_launcher_meta_envelope_json(envelope(payload_, "null"));
  ASSERT_TRUE(env) << env.error().chain();
  // The pinned key is compared after trimming and without regard to case: the padded lowercase
  // form of the key's own hex passes.
  auto pinned = verify_launcher_meta(*env, " " + ascii_lower(key_.public_key_hex()) + " ");
  EXPECT_TRUE(pinned) << pinned.error().chain();
}

TEST_F(VerifyLauncherMetaTest, RejectsInOrder) {
  const std::string other = meta_payload("1.2.4", 100, std::string(64, 'a'), "/dl/x.exe");
  struct Case {
    const char* name;
    std::string envelope;
    std::optional<std::string> pinned;
    std::string message;
  };
  // Each case is validly signed and breaks one later step. A copy that differs is caught by
  // comparison. Text that is not JSON, or has trailing data, fails parsing. A zero size fails the
  // field check, and a different pinned key fails the key match.
  const std::array<Case, 5> cases{{
      {"diverging copy", envelope(payload_, other), std::nullopt,
       "Unsigned envelope launcherMeta diverges from Ed25519-signed payload"},
      {"payload not JSON", envelope("{not json"), std::nullopt, "Failed parsing Ed25519-signed UTF-8 JSON payload"},
      {"payload with trailing data", envelope(payload_ + " x"), std::nullopt,
       "Failed parsing Ed25519-signed UTF-8 JSON payload"},
      {"payload check", envelope(meta_payload("1.2.3", 0, std::string(64, 'a'), "/x")), std::nullopt,
       "Rejected launcher binary size 0 bytes (allowed 1..=67108864)"},
      {"pinned key mismatch", envelope(payload_), std::string(64, 'b'), "Envelope publicKeyHex ("},
  }};
  for (const auto& c : cases) {
    auto env = parse_launcher_meta_envelope_json(c.envelope);
    ASSERT_TRUE(env) << c.name << ": " << env.error().chain();
    auto meta = verify_launcher_meta(*env, c.pinned);
    ASSERT_FALSE(meta) << c.name;
    EXPECT_THAT(meta.error().message(), StartsWith(c.message)) << c.name;
  }

  // A signature that does not match fails before the payload is looked at.
  auto env = *parse_launcher_meta_envelope_json(envelope(payload_));
  // Only the signature bytes are corrupted and the payload stays valid, so the failure can only
  // come from the signature check.
  env.signed_token = test::corrupt_token_signature(env.signed_token);
  auto meta = verify_launcher_meta(env, std::nullopt);
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().message(), StartsWith("Ed25519 signature verification failed: "));
}

}  // namespace
}  // namespace orv
