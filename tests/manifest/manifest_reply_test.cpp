// The checks of a manifest reply's body: what is accepted, and which error wins when
// several things are wrong at once (the unsigned copy and the signature are checked
// beside the rest, which must not change the order).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/manifest_fetch.h"
#include "manifest/manifest_json.h"
#include "support/signing.h"

namespace orv {
namespace {

using ::testing::StartsWith;

// The URL appears only inside error messages: EnvelopeErrorsComeFirst builds its expected "Invalid
// JSON from" text from it.
const std::string kUrl = "http://dist.test/api/v1/dist/manifest.json";
// Each digest is 64 hex digits. kHashA serves as every file hash and kHashB as the only chunk
// hash, so a one-file manifest has exactly one chunk.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A small manifest; `exe` and `version` vary it, `two_files` adds a second file.
std::string manifest(const std::string& version, bool two_files = false, const std::string& exe = "Game.exe") {
  // The first file has size 5 and holds one chunk of 5 raw bytes at offset 0, with zstdSize 9. The
  // optional second file is empty and has no chunks, so two_files changes the file count but never
  // the chunk count.
  std::string files = R"({"path":"data/a.pak","size":5,"sha256":")" + kHashA + R"(","chunks":[{"hash":")" + kHashB +
                      R"(","offset":0,"size":5,"zstdSize":9}]})";
  if (two_files) files += R"(,{"path":"b.bin","size":0,"sha256":")" + kHashA + R"(","chunks":[]})";
  // version and exe are pasted in without JSON escaping, so callers pass plain text such as
  // "1.4.0" or "../evil.exe".
  return R"({"version":")" + version + R"(","exeRelPath":")" + exe + R"(","files":[)" + files + "]}";
}

// Each test generates its own key_, so tokens built by token() and envelopes built by envelope()
// sign with and advertise the same public key unless a case overrides one.
class ManifestReplyTest : public ::testing::Test {
 protected:
  // copy is the unsigned manifest text placed beside the token, and the case names read nullopt as
  // no copy. The key and a webseed limit of 40.0 are fixed; the accepted replies read that limit
  // back as webseed_max_mbps.
  std::string envelope(const std::optional<std::string>& copy, const std::string& token) const {
    return test::envelope_json({"manifest", copy, token, key_.public_key_hex(), 40.0});
  }
  std::string token(const std::string& payload) const { return test::make_signed_token(payload, key_); }
  // The token keeps its shape, so decoding passes and only the signature check fails, as the
  // "Ed25519 signature verification failed" case in LaterErrorsKeepTheirOrder expects.
  std::string bad_token(const std::string& payload) const { return test::corrupt_token_signature(token(payload)); }

  // The reply checked whole, and as it would arrive in pieces of a few sizes: however it
  // arrives, the outcome is the same.
  static Result<ReleaseIndexPtr> verify(const std::string& body,
                                        std::optional<std::string_view> pinned = std::nullopt) {
    Result<ReleaseIndexPtr> whole = verify_manifest_reply(body, kUrl, pinned);
    // The fourth argument sets the piece size. Size 1 feeds the body byte by byte, and 13 splits
    // tokens and keys partway through.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{4096}}) {
      Result<ReleaseIndexPtr> cut = verify_manifest_reply(body, kUrl, pinned, piece);
      // Only the outcome is compared: the version on success, and the full error chain on failure.
      // A split that changes which error wins fails here, even if the reply is still refused.
      EXPECT_EQ(cut.has_value(), whole.has_value()) << "pieces of " << piece;
      if (cut && whole) {
        EXPECT_EQ((*cut)->manifest.version, (*whole)->manifest.version) << "pieces of " << piece;
      } else if (!cut && !whole) {
        EXPECT_EQ(cut.error().chain(), whole.error().chain()) << "pieces of " << piece;
      }
    }
    // The uncut result is what each test goes on to inspect.
    return whole;
  }

  test::SigningKey key_ = test::SigningKey::generate();
};

TEST_F(ManifestReplyTest, AcceptedRepliesGiveTheSignedRelease) {
  const std::string payload = manifest("1.4.0");
  const std::string signed_token = token(payload);
  // The envelope keeps the same signed token, with one character rewritten.
  std::string escaped = envelope(payload, signed_token);  // the same token, written with an escape
  escaped.replace(escaped.find(signed_token) + signed_token.find('.'), 1, "\\u002e");
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"faithful copy", envelope(payload, signed_token)},
      {"no copy", envelope(std::nullopt, token(payload))},
      {"null copy", envelope("null", token(payload))},
      {"copy differing in other fields", envelope(manifest("1.4.0", false, "Other.exe"), token(payload))},
      {"token with an escape", escaped},
      {"signature over the segment text", envelope(payload, test::make_signed_token(payload, key_,
                                                                                    test::SignOver::SegmentText))},
  };
  for (const auto& [name, body] : bodies) {
    Result<ReleaseIndexPtr> r = verify(body);
    ASSERT_TRUE(r) << name << ": " << r.error().chain();
    EXPECT_EQ((*r)->manifest.version, "1.4.0") << name;
    // The "copy differing in other fields" body names Other.exe, yet Game.exe is expected. The
    // result comes from the signed payload, and a copy differing only in exeRelPath is not treated
    // as diverging.
    EXPECT_EQ((*r)->manifest.exe_rel_path, "Game.exe") << name;
    // One chunk: the single kHashB chunk that manifest() always writes.
    EXPECT_EQ((*r)->chunk_count(), 1u) << name;
    EXPECT_EQ((*r)->key_hex, key_.public_key_hex()) << name;
    EXPECT_EQ((*r)->webseed_max_mbps, 40.0) << name;
  }
}

// A failure of the envelope's JSON, the unsigned copy's included, comes first, with the
// envelope reader's own error as cause, whatever else is wrong.
TEST_F(ManifestReplyTest, EnvelopeErrorsComeFirst) {
  const std::string good = manifest("1.0");
  // version is a number here, the wrong type for a manifest copy.
  const std::string bad_copy = R"({"version":1,"files":[]})";
  std::string too_deep = R"({"version":"1.0","x":)";
  // This adds 127 opening and 127 closing brackets under key x, then closes the object with an
  // empty files list.
  too_deep.append(127, '[').append(127, ']').append(R"(,"files":[]})");
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"copy of the wrong type, bad signature", envelope(bad_copy, bad_token(good))},
      {"copy cut short, bad signature", envelope(R"({"version":"1.0","files":[})", bad_token(good))},
      // The copy sits one level down: it reaches the nesting limit one level early.
      {"copy nested too deep", envelope(too_deep, token(good))},
      {"copy of the wrong type, bad key", test::envelope_json({"manifest", bad_copy, token(good), "abc", 40.0})},
      {"copy of the wrong type, unreadable payload", envelope(bad_copy, token("{"))},
      {"copy of the wrong type, then no token", R"({"manifest":)" + bad_copy + R"(,"publicKeyHex":"ab"})"},
      {"copy given twice, the first broken",
       R"({"manifest":)" + bad_copy + R"(,"manifest":)" + good + R"(,"signedToken":"x","publicKeyHex":"ab"})"},
      {"copy given twice", R"({"manifest":)" + good + R"(,"manifest":)" + good + R"(,"signedToken":"x"})"},
      {"bad key type before a broken copy", R"({"publicKeyHex":5,"manifest":)" + bad_copy + "}"},
      {"copy of the wrong type in array form", "[" + bad_copy + R"(,")" + token(good) + R"(","ab"])"},
      {"trailing text after a good copy", envelope(good, bad_token(good)) + " x"},
  };
  for (const auto& [name, body] : bodies) {
    // The expected error is whatever parse_manifest_envelope yields for this body, not a fixed
    // string, so the test tracks the reader's wording.
    Result<ManifestEnvelope> alone = parse_manifest_envelope(body);
    ASSERT_FALSE(alone) << name;
    Result<ReleaseIndexPtr> r = verify(body);
    ASSERT_FALSE(r) << name;
    // The reply must wrap exactly that error under "Invalid JSON from <kUrl>".
    EXPECT_EQ(r.error().chain(), Error("Invalid JSON from " + kUrl, alone.error()).chain()) << name;
  }
}

// Past the envelope: the signature's decoding and check, the payload's JSON, the
// copy's agreement, then the validation.
TEST_F(ManifestReplyTest, LaterErrorsKeepTheirOrder) {
  const std::string good = manifest("1.0");
  // The trailing " {}" leaves bytes that still sign fine but do not parse as a single JSON value.
  const std::string unreadable = good + " {}";
  // An exeRelPath that climbs out with "..". It is well formed JSON, so only the final validation
  // catches it.
  const std::string bad_path = manifest("1.0", false, "../evil.exe");
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Each case pairs its expected fault with faults that belong to later stages, so the expected
  // message names the earliest stage that fails.
  const std::vector<Case> cases = {
      {"bad key, bad signature, diverging copy",
       test::envelope_json({"manifest", manifest("2.0"), bad_token(good), "xyz", std::nullopt}),
       "Invalid Ed25519 publicKeyHex in signed envelope"},
      {"token without signature, diverging copy", envelope(manifest("2.0"), "abc"),
       "Malformed signedToken: missing signature segment"},
      {"bad signature, unreadable payload, diverging copy", envelope(manifest("2.0"), bad_token(unreadable)),
       "Ed25519 signature verification failed: "},
      {"unreadable payload, diverging copy", envelope(manifest("2.0"), token(unreadable)),
       "Failed parsing Ed25519-signed UTF-8 JSON payload"},
      {"diverging version, bad path", envelope(manifest("2.0"), token(bad_path)),
       "Unsigned envelope manifest diverges from Ed25519-signed manifest payload"},
      {"diverging file count, bad path", envelope(manifest("1.0", true), token(bad_path)),
       "Unsigned envelope manifest diverges from Ed25519-signed manifest payload"},
      {"bad path", envelope(good, token(bad_path)), "Invalid exeRelPath in signed manifest"},
  };
  for (const auto& c : cases) {
    Result<ReleaseIndexPtr> r = verify(c.body);
    ASSERT_FALSE(r) << c.name;
    // StartsWith is used because several messages carry detail after their fixed prefix.
    EXPECT_THAT(r.error().message(), StartsWith(c.message)) << c.name << ": " << r.error().chain();
  }
}

TEST_F(ManifestReplyTest, PinnedKeyIsTheOnlyOneAccepted) {
  const std::string body = envelope(manifest("1.0"), token(manifest("1.0")));
  const test::SigningKey other = test::SigningKey::generate();
  // Pinning the envelope's own key passes. Pinning another generated key fails even though the
  // signature is valid under the envelope key.
  EXPECT_TRUE(verify(body, key_.public_key_hex()));
  Result<ReleaseIndexPtr> r = verify(body, other.public_key_hex());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Envelope publicKeyHex ("));
}

}  // namespace
}  // namespace orv
