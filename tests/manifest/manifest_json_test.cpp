/*
 * Tests manifest parsing. A Manifest is read either as an object with named fields and defaults,
 * or as an array of eight positional values. Files and chunks may each use either form
 * independently. Full parses and the summary reader must refuse bad input with identical messages.
 * The manifest envelope is tested the same way, including its defaults and errors. Error texts are
 * compared exactly when they carry no position, and otherwise by prefix plus a " at line " suffix.
 */
#include "manifest/manifest_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "core/encoding.h"

namespace orv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// 64 hex characters, the length of a hex-encoded 32-byte digest.
const std::string kHash(64, 'a');

// Only version and files are required; every other field falls back to its default.
TEST(ManifestJsonTest, MinimalObjectTakesDefaults) {
  auto m = parse_manifest_json(R"({"version":"1.2.3","files":[]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->channel, "stable");
  EXPECT_EQ(m->exe_rel_path, "UEHalvorn.exe");
  EXPECT_EQ(m->published_at, 0u);
  EXPECT_EQ(m->total_bytes, 0u);
  EXPECT_EQ(m->total_zstd_bytes, 0u);
  EXPECT_TRUE(m->patch_notes.empty());
  EXPECT_TRUE(m->files.empty());
}

// Both documents must parse to equal Manifests. The object form also mixes object and array
// records for files and chunks, and carries an unknown key with nested content that is skipped. A
// three-value chunk array omits zstdSize, which becomes 0.
TEST(ManifestJsonTest, FullRecordInBothFormsAndMixedNesting) {
  const std::string object = R"({
    "version": "2.0", "channel": "beta", "exeRelPath": "bin\\game.exe", "publishedAt": 1700000000,
    "totalBytes": 10, "totalZstdBytes": 7, "patchNotes": ["one", "two"], "unknown": {"deep": [1, null]},
    "files": [
      {"path": "a.pak", "size": 10, "sha256": ")" +
                             kHash + R"(",
       "chunks": [{"hash": ")" +
                             kHash + R"(", "offset": 0, "size": 4, "zstdSize": 3},
                  [")" + kHash +
                             R"(", 4, 6]]},
      [")" + "b.pak" + R"(", 0, ")" +
                             kHash + R"(", []]
    ]})";
  const std::string array = R"(["2.0", "beta", "bin\\game.exe", 1700000000, 10, 7, ["one", "two"], [
      {"path": "a.pak", "size": 10, "sha256": ")" +
                            kHash + R"(",
       "chunks": [{"hash": ")" +
                            kHash + R"(", "offset": 0, "size": 4, "zstdSize": 3},
                  {"hash": ")" +
                            kHash + R"(", "offset": 4, "size": 6}]},
      {"path": "b.pak", "size": 0, "sha256": ")" +
                            kHash + R"(", "chunks": []}]])";
  auto a = parse_manifest_json(object);
  auto b = parse_manifest_json(array);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->exe_rel_path, "bin\\game.exe");
  EXPECT_EQ(a->patch_notes, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(a->files.size(), 2u);
  ASSERT_EQ(a->files[0].chunks.size(), 2u);
  EXPECT_EQ(a->files[0].chunks[0].zstd_size, 3u);
  EXPECT_EQ(a->files[0].chunks[1].zstd_size, 0u);  // absent -> 0
  EXPECT_EQ(a->files[1].path, "b.pak");
}

// Covers wrong lengths, duplicate and missing fields, wrong JSON types, null values and text after
// the value. Each case runs through the full parser and is also compared between the full and
// summary readers.
TEST(ManifestJsonTest, RecordErrors) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // exact, or a prefix when it ends with a position
    bool exact;
  };
  // Chunk object lacking the required size, used to show that nested records keep their own
  // required fields.
  const std::string chunk_without_size = R"({"hash":")" + kHash + R"(","offset":0})";
  const std::array cases{
      Case{"two_values", R"(["1.0", "stable"])", "invalid length 7, expected struct Manifest with 8 elements", true},
      Case{"empty_array", "[]", "invalid length 0, expected struct Manifest with 8 elements", true},
      Case{"nine_values", R"(["1", "s", "e", 0, 0, 0, [], [], 1])",
           "trailing values in array, expected struct Manifest with 8 elements", false},
      Case{"duplicate_version", R"({"version":"1","version":"2","files":[]})", "duplicate field `version`", true},
      Case{"missing_version", R"({"files":[]})", "missing field `version`", true},
      Case{"empty_object", "{}", "missing field `version`", true},
      Case{"missing_files", R"({"version":"1"})", "missing field `files`", true},
      Case{"chunk_missing_size",
           R"({"version":"1","files":[{"path":"a","size":1,"sha256":"x","chunks":[)" + chunk_without_size + "]}]}",
           "missing field `size`", true},
      Case{"file_array_too_short", R"({"version":"1","files":[["a", 1]]})",
           "invalid length 2, expected struct ManifestFile with 4 elements", true},
      Case{"chunk_array_too_short", R"({"version":"1","files":[["a", 1, "x", [["h"]]]]})",
           "invalid length 1, expected struct ManifestChunk with 4 elements", true},
      Case{"not_a_record", R"("1.0")", "invalid type: string \"1.0\", expected struct Manifest", false},
      Case{"file_not_a_record", R"({"version":"1","files":[7]})",
           "invalid type: integer `7`, expected struct ManifestFile", false},
      Case{"chunk_not_a_record", R"({"version":"1","files":[["a",0,"x",[true]]]})",
           "invalid type: boolean `true`, expected struct ManifestChunk", false},
      Case{"negative_offset", R"({"version":"1","files":[["a",1,"x",[["h",-1,1]]]]})",
           "invalid value: integer `-1`, expected u64", false},
      Case{"fractional_size", R"({"version":"1","files":[["a",1.5,"x",[]]]})",
           "invalid type: floating point `1.5`, expected u64", false},
      Case{"null_version", R"({"version":null,"files":[]})", "invalid type: null, expected a string", false},
      Case{"null_files", R"({"version":"1","files":null})", "invalid type: null, expected a sequence", false},
      Case{"null_patch_notes", R"({"version":"1","patchNotes":null,"files":[]})",
           "invalid type: null, expected a sequence", false},
      Case{"trailing_value", R"({"version":"1","files":[]} {})", "trailing characters", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_manifest_json(c.json);
    ASSERT_FALSE(m);
    if (c.exact) {
      EXPECT_EQ(m.error().message(), c.message);
    } else {
      EXPECT_THAT(m.error().message(), StartsWith(c.message));
      EXPECT_THAT(m.error().message(), HasSubstr(" at line "));
    }
    // The unsigned copy's reader, which keeps only a summary, refuses with the same error.
    JsonReader full_reader(c.json);
    JsonReader summary_reader(c.json);
    auto full = read_manifest(full_reader);
    auto summary = read_manifest_summary(summary_reader);
    // Both readers must agree on success, and on failure their messages must match word for word.
    ASSERT_EQ(full.has_value(), summary.has_value());
    if (!full) {
      EXPECT_EQ(summary.error().message(), full.error().message());
    }
  }
}

// The summary counts only the top-level files array. A "files" key nested inside another object is
// ignored. Files may appear before version, and the array form is handled too.
TEST(ManifestJsonTest, SummaryKeepsVersionAndFileCount) {
  const std::string file = R"({"path":"a","size":4,"sha256":")" + kHash + R"(","chunks":[[")" + kHash + R"(",0,4]]})";
  const std::array<std::pair<std::string, std::size_t>, 4> cases{{
      {R"({"version":"2.1","files":[]})", 0},
      {R"({"files":[)" + file + "," + file + R"(],"version":"2.1","extra":{"files":[1]}})", 2},
      {R"(["2.1","beta","x.exe",1,2,3,["n"],[)" + file + "]]", 1},
      {R"({"version":"2.1","files":[["b",0,"x",[]],["c",0,"y",[]],["d",0,"z",[]]]})", 3},
  }};
  for (const auto& [json, count] : cases) {
    JsonReader reader(json);
    auto summary = read_manifest_summary(reader);
    ASSERT_TRUE(summary) << json << ": " << summary.error().chain();
    EXPECT_EQ(summary->version, "2.1") << json;
    EXPECT_EQ(summary->file_count, count) << json;
    // finish must succeed afterward, so the summary read consumes the whole value even though it
    // keeps only two facts.
    EXPECT_TRUE(reader.finish()) << json;
  }
}

// Positional order: version, channel, exe path, publishedAt, totalBytes, totalZstdBytes,
// patchNotes, files.
TEST(ManifestJsonTest, EightValuesInDeclarationOrder) {
  auto m = parse_manifest_json(R"(["9", "dev", "x.exe", 1, 2, 3, ["n"], []])");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "9");
  EXPECT_EQ(m->channel, "dev");
  EXPECT_EQ(m->exe_rel_path, "x.exe");
  EXPECT_EQ(m->published_at, 1u);
  EXPECT_EQ(m->total_bytes, 2u);
  EXPECT_EQ(m->total_zstd_bytes, 3u);
  EXPECT_EQ(m->patch_notes, std::vector<std::string>{"n"});
}

// These readers parse a single array value from an existing reader and leave nothing behind.
TEST(ManifestJsonTest, FilesAndChunksReadersWorkOnTheirValue) {
  JsonReader r(R"([{"path":"p","size":0,"sha256":"s","chunks":[]}])");
  auto files = parse_manifest_files(r);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE(r.finish());

  // Array chunks are ordered hash, offset, size, zstdSize. Object keys may come in any order, and
  // a missing zstdSize gives 0.
  JsonReader c(R"([["h", 0, 5, 2], {"size": 1, "offset": 5, "hash": "g"}])");
  auto chunks = parse_manifest_chunks(c);
  ASSERT_TRUE(chunks) << chunks.error().message();
  EXPECT_EQ(*chunks, (std::vector<ManifestChunk>{{"h", 0, 5, 2}, {"g", 5, 1, 0}}));
}

// Digests are read as their text stands (escapes decoded), whatever its case or form.
TEST(ManifestJsonTest, DigestTextsReadAsWritten) {
  const std::string upper(64, 'C');
  const std::string lower(64, 'a');
  const std::string text = R"([[")" + upper + R"(", 0, 1], ["\u0061)" + lower.substr(1) + R"(", 1, 1], [" a\tB", 2, 1]])";
  JsonReader c(text);
  auto chunks = parse_manifest_chunks(c);
  ASSERT_TRUE(chunks) << chunks.error().message();
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].hash.text(), upper);
  EXPECT_EQ((*chunks)[1].hash.text(), lower);
  EXPECT_EQ((*chunks)[2].hash.text(), " a\tB");
  // The uppercase text still yields the same digest as parse_hex_digest32, so case matters only to
  // text().
  EXPECT_EQ(*(*chunks)[0].hash.digest(), *parse_hex_digest32(upper));
}

// The copy may be null or absent, and webseedMaxMbps defaults to 50.0 while accepting integers and
// exponent form. In the array form the positions are copy, token, key, then rate, and the rate may
// be omitted.
TEST(ManifestEnvelopeJsonTest, UnsignedCopyAndDefaults) {
  struct Case {
    const char* name;
    std::string json;
    bool has_copy;
    double mbps;
  };
  const std::array cases{
      Case{"null_copy", R"({"manifest":null,"signedToken":"t","publicKeyHex":"k"})", false, 50.0},
      Case{"no_copy_key", R"({"signedToken":"t","publicKeyHex":"k","webseedMaxMbps":12.5})", false, 12.5},
      Case{"integer_rate", R"({"signedToken":"t","publicKeyHex":"k","webseedMaxMbps":80})", false, 80.0},
      Case{"copy", R"({"manifest":{"version":"1","files":[]},"signedToken":"t","publicKeyHex":"k"})", true, 50.0},
      Case{"array_null_two_texts", R"([ null , "t", "k"])", false, 50.0},
      Case{"array_full", R"([["1", "s", "e", 0, 0, 0, [], []], "t", "k", 1e2])", true, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parse_manifest_envelope(c.json);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->manifest.has_value(), c.has_copy);
    EXPECT_EQ(e->signed_token, "t");
    EXPECT_EQ(e->public_key_hex, "k");
    EXPECT_DOUBLE_EQ(e->webseed_max_mbps, c.mbps);
  }
}

// An empty copy object fails with the manifest's own missing-version message. A body that is empty
// or not JSON fails with the parser's position-bearing messages.
TEST(ManifestEnvelopeJsonTest, Errors) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;
    bool exact;
  };
  const std::array cases{
      Case{"empty_copy", R"({"manifest":{},"signedToken":"t","publicKeyHex":"k"})", "missing field `version`", true},
      Case{"null_and_one_text", R"([null, "t"])", "invalid length 2, expected struct ManifestEnvelope with 4 elements",
           true},
      Case{"empty_array", "[]", "invalid length 1, expected struct ManifestEnvelope with 4 elements", true},
      Case{"missing_both", R"({"manifest":null})", "missing field `signedToken`", true},
      Case{"missing_key", R"({"signedToken":"t"})", "missing field `publicKeyHex`", true},
      Case{"duplicate_manifest", R"({"manifest":null,"manifest":null,"signedToken":"t","publicKeyHex":"k"})",
           "duplicate field `manifest`", true},
      Case{"null_token", R"({"signedToken":null,"publicKeyHex":"k"})", "invalid type: null, expected a string", false},
      Case{"null_rate", R"({"signedToken":"t","publicKeyHex":"k","webseedMaxMbps":null})",
           "invalid type: null, expected f64", false},
      Case{"empty_body", "", "EOF while parsing a value", false},
      Case{"html", "<html></html>", "expected value", false},
      Case{"trailing", R"({"signedToken":"t","publicKeyHex":"k"}x)", "trailing characters", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parse_manifest_envelope(c.json);
    ASSERT_FALSE(e);
    if (c.exact)
      EXPECT_EQ(e.error().message(), c.message);
    else
      EXPECT_THAT(e.error().message(), StartsWith(c.message));
  }
}

}  // namespace
}  // namespace orv
