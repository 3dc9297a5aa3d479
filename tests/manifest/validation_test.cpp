/*
 * Checks that manifest paths are cleaned or refused with exact messages, that validate_manifest
 * reports the first fault it meets and otherwise returns a table of the distinct chunks, and that
 * the Windows file-name check refuses names Windows would merge, drop or reserve. Each path case
 * runs three ways: through sanitize_manifest_path, as a file path and as exeRelPath. The last two
 * must give the same message, and only exeRelPath gains a prefix. The chunk table is keyed by the
 * parsed digest, so references that differ only in case or surrounding white space count as one
 * chunk.
 */
#include "manifest/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "core/encoding.h"
#include "platform/platform.h"

namespace orv {
namespace {

using ::testing::StartsWith;

// One path case: the input text, the segments expected on success, or the exact message expected
// on refusal. An empty error means the path must be accepted.
struct PathCase {
  std::string text;
  std::string result;  // segments joined with '/'; empty when an error is expected
  std::string error;
};

// Walks the path element by element and joins with '/', so expected results read the same whatever
// the native separator is; a path built from "a" and "b" gives "a/b".
std::string joined(const std::filesystem::path& p) {
  std::string out;
  for (const auto& segment : p) {
    if (!out.empty()) out += '/';
    out += segment.string();
  }
  return out;
}

TEST(SanitizeManifestPathTest, Paths) {
  const std::string traversal = "Disallowed path traversal component in manifest: ";
  const std::string absolute = "Absolute or drive-prefixed path rejected: ";
  const std::string empty = "Empty or null-containing manifest file path";
  // Backslashes count as separators, surrounding white space is trimmed, and doubled separators,
  // inner "." segments and a trailing separator are dropped. A leading "." segment, any ".."
  // segment or a lone "." is refused. Names that merely contain dots, such as "..a", stay. Any
  // colon is refused as drive-prefixed, even inside a later segment, as in "a/b:stream".
  const std::array cases{
      PathCase{"data\\maps\\a.pak", "data/maps/a.pak", ""},
      PathCase{" data\\maps\\a.pak ", "data/maps/a.pak", ""},
      PathCase{"\xE3\x80\x80game.exe\n", "game.exe", ""},
      PathCase{"a//b", "a/b", ""},
      PathCase{"a/./b", "a/b", ""},
      PathCase{"a/b/", "a/b", ""},
      PathCase{"a\\\\b\\.\\", "a/b", ""},
      PathCase{"..a/b..", "..a/b..", ""},
      PathCase{"\xC3\xA9t\xC3\xA9/f", "\xC3\xA9t\xC3\xA9/f", ""},
      PathCase{"./a", "", traversal + "./a"},
      PathCase{".\\a", "", traversal + ".\\a"},
      PathCase{"a/../b", "", traversal + "a/../b"},
      PathCase{"a\\..", "", traversal + "a\\.."},
      PathCase{".", "", traversal + "."},
      PathCase{" ..", "", traversal + " .."},
      PathCase{"/etc/x", "", absolute + "/etc/x"},
      PathCase{"C:/x", "", absolute + "C:/x"},
      PathCase{"a:b", "", absolute + "a:b"},
      PathCase{"\\\\server\\share\\x", "", absolute + "\\\\server\\share\\x"},
      PathCase{"\\x", "", absolute + "\\x"},
      PathCase{"a/b:stream", "", absolute + "a/b:stream"},
      PathCase{"", "", empty},
      PathCase{"   ", "", empty},
      PathCase{std::string("a\0b", 3), "", empty},
  };
  for (const auto& c : cases) {
    auto p = sanitize_manifest_path(c.text);
    // Validation applies the same rule to every file path and to exeRelPath.
    Manifest as_file;
    // The sha256 is 64 'f' characters and the file has no chunks, so only the path can make this
    // manifest fail.
    as_file.files.push_back(ManifestFile{c.text, 0, std::string(64, 'f'), {}});
    Manifest as_exe;
    as_exe.exe_rel_path = c.text;
    auto file_checked = validate_manifest(as_file);
    auto exe_checked = validate_manifest(as_exe);
    if (c.error.empty()) {
      // On acceptance the sanitized path must be relative and match the expected segments.
      ASSERT_TRUE(p) << c.text << ": " << p.error().message();
      EXPECT_FALSE(p->is_absolute());
      EXPECT_EQ(joined(*p), c.result);
      // (The Windows build also refuses some of these names, e.g. a trailing dot.)
      if constexpr (!platform::kWindowsFileNames) {
        EXPECT_TRUE(file_checked) << c.text;
      }
      EXPECT_TRUE(exe_checked) << c.text;
    } else {
      // On refusal the sanitizer's error has no cause. The file-path error reaches the caller
      // unwrapped, so its chain equals the bare message, while exeRelPath errors are wrapped once
      // with their own prefix.
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().message(), c.error);
      EXPECT_EQ(p.error().cause(), nullptr);
      ASSERT_FALSE(file_checked) << c.text;
      EXPECT_EQ(file_checked.error().chain(), c.error);
      ASSERT_FALSE(exe_checked) << c.text;
      EXPECT_EQ(exe_checked.error().chain(), "Invalid exeRelPath in signed manifest: " + c.error);
    }
  }
}

// Builds a 64-character hex string of one repeated character, the length the digest parser demands
// ("Expected 64-char hex digest").
std::string hex_of(char c) {
  return std::string(64, c);
}

ManifestFile file(std::string path, std::uint64_t size, std::vector<ManifestChunk> chunks) {
  return ManifestFile{std::move(path), size, hex_of('f'), std::move(chunks)};
}

// Every manifest built here has version "1.0", so only its files decide the outcome.
Manifest manifest_of(std::vector<ManifestFile> files) {
  Manifest m;
  m.version = "1.0";
  m.files = std::move(files);
  return m;
}

TEST(ValidateManifestTest, AcceptsAndCollectsUniqueChunks) {
  const std::string h1 = hex_of('1');
  const std::string h2 = hex_of('2');
  // A chunk reads {digest, offset, raw size, compressed size}. A zero-size chunk is accepted in
  // the zero-size file "zero". A path listed twice is not refused. The padded digest in the second
  // "a" parses to the same key as h2, so the table holds three digests: h1, h2 and the '3' one.
  const Manifest m = manifest_of({
      file("empty", 0, {}), file("zero", 0, {{h1, 0, 0, 9}}),
      file("a", 10, {{h2, 0, 4, 3}, {h2, 4, 4, 7}, {hex_of('3'), 8, 2, 2}}),
      file("a", 4, {{"  " + h2 + " ", 0, 4, 1}}),  // same path again, digest with spaces
  });
  auto table = validate_manifest(m);
  ASSERT_TRUE(table) << table.error().chain();
  ASSERT_EQ(table->size(), 3u);
  const auto& first = table->begin()->second;  // digest 11..11, raw size 0
  EXPECT_EQ(first.raw_size, 0u);
  EXPECT_EQ(first.zstd_size, 9u);
  // The table is indexed by the parsed 32-byte digest, not by its hex text.
  auto d2 = *parse_hex_digest32(h2);
  EXPECT_EQ(table->at(d2).raw_size, 4u);
  EXPECT_EQ(table->at(d2).zstd_size, 3u);  // the first reference's compressed size stays
  // A manifest with no files gives an empty table, not an error.
  EXPECT_TRUE(validate_manifest(manifest_of({}))->empty());
}

TEST(ValidateManifestTest, FirstFailureInOrder) {
  const std::string h = hex_of('a');
  const std::string hu = hex_of('A');
  std::string hm = " " + h + "\t";
  // Index 5 of the padded string is digest character 4, since index 0 holds the space. This makes
  // one letter upper case while the digest still parses to the same value as h.
  hm[5] = 'A';
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Manifest manifest;
    std::string chain;
  };
  // Both the file path and exeRelPath are bad here. The expected message names exeRelPath, so it
  // is checked before any file.
  Manifest bad_exe = manifest_of({file("/abs", 0, {})});
  bad_exe.exe_rel_path = "../x.exe";
  Manifest bad_sha = manifest_of({file("f", 0, {})});
  bad_sha.files[0].sha256 = "zz";
  // Each case breaks exactly one rule. Contiguity needs each offset to equal the previous offset
  // plus size: 0+4 expects 4, so offset 5 fails. In "overflow", 0+max matches offset max, and then
  // max+1 wraps. In "conflict", h and hu are one digest with raw sizes 100 and 200, and the
  // message quotes the later reference as written.
  const std::array cases{
      Case{"exe_first", bad_exe,
           "Invalid exeRelPath in signed manifest: Disallowed path traversal component in manifest: ../x.exe"},
      Case{"file_path_unwrapped", manifest_of({file("ok", 0, {}), file("C:\\x", 0, {})}),
           "Absolute or drive-prefixed path rejected: C:\\x"},
      Case{"file_sha", bad_sha, "Invalid file sha256 for f: Expected 64-char hex digest, got length 2"},
      Case{"chunk_hash", manifest_of({file("f", 1, {{"q" + h.substr(1), 0, 1, 0}})}),
           "Invalid chunk sha256 q" + h.substr(1) +
               " in f: Invalid hex characters in 32-byte digest: "
               "Invalid character 'q' at position 0"},
      Case{"gap", manifest_of({file("f", 10, {{h, 0, 4, 0}, {hex_of('b'), 5, 6, 0}})}),
           "Non-contiguous chunk offset in f: expected 4, got 5"},
      Case{"zero_chunk_in_nonempty", manifest_of({file("f", 10, {{h, 0, 0, 0}, {hex_of('b'), 0, 10, 0}})}),
           "Zero-sized chunk in non-empty file f"},
      Case{"overflow", manifest_of({file("big", 0, {{h, 0, max, 0}, {hex_of('b'), max, 1, 0}})}),
           "Chunk size overflow in big"},
      Case{"conflict", manifest_of({file("f", 100, {{h, 0, 100, 0}}), file("g", 200, {{hu, 0, 200, 0}})}),
           "Conflicting raw size for chunk " + hu + ": 100 vs 200"},
      // A digest is named as it was written: mixed case and white space kept.
      Case{"conflict_as_written", manifest_of({file("f", 100, {{h, 0, 100, 0}}), file("g", 200, {{hm, 0, 200, 0}})}),
           "Conflicting raw size for chunk " + hm + ": 100 vs 200"},
      Case{"sum_short", manifest_of({file("f", 11, {{h, 0, 10, 0}})}),
           "Chunk sizes sum to 10 but file f declares size 11"},
      Case{"no_chunks_nonempty", manifest_of({file("f", 1, {})}), "Chunk sizes sum to 0 but file f declares size 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = validate_manifest(c.manifest);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain(), c.chain);
  }
  // The overflow message is also built on its own, and its text matches the one validate_manifest
  // reports.
  EXPECT_EQ(chunk_size_overflow_error("p").message(), "Chunk size overflow in p");
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Release paths that Windows would map onto another file, or not hold at all. The
// check is pure, so it runs on every platform; the Windows build applies it in
// validate_manifest, before anything is written.
TEST(WindowsFileNamesTest, RefusesNamesWindowsWouldMapOntoAnotherFile) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;  // empty: accepted
  };
  // The first case shows that only an exact reserved name counts, with or without extensions:
  // CONSOLE, com10, nul_x and auxiliary pass, but nul.txt, Com1.tar.gz, aux.d and "lpt9 .log"
  // fail. Names equal except for case collide, and for a folder the message quotes only the prefix
  // of the later path. The dot or space message ends with the offending segment.
  const std::vector<Case> cases{
      {{"Game/Content/a.pak", "Game/Content/b.pak", "game.exe", "CONSOLE.txt", "com10", "nul_x", "a/auxiliary/ok"}, ""},
      {{"same/a.pak", "same/a.pak"}, ""},  // the same path twice is one file anywhere
      {{"Data/Readme.txt", "Data/README.TXT"}, "Release paths Data/Readme.txt and Data/README.TXT name the same file on Windows"},
      {{"Game/Movies", "Game/movies/intro.bk2"}, "Release paths Game/Movies and Game/movies/intro.bk2 name the same file on Windows"},
      {{"Game/movies/intro.bk2", "Game/Movies"}, "Release paths Game/movies and Game/Movies name the same file on Windows"},
      {{"Game/a", "GAME/b"}, "Release paths with the folders Game and GAME name the same folder on Windows (GAME/b)"},
      {{"notes."}, "Release path notes. has a name ending in a dot or a space, which Windows would drop: notes."},
      {{"dir /x"}, "Release path dir /x has a name ending in a dot or a space, which Windows would drop: dir "},
      {{"logs/CON"}, "Release path logs/CON uses the reserved Windows device name CON"},
      {{"nul.txt"}, "Release path nul.txt uses the reserved Windows device name nul.txt"},
      {{"Com1.tar.gz"}, "Release path Com1.tar.gz uses the reserved Windows device name Com1.tar.gz"},
      {{"a/aux.d/ok"}, "Release path a/aux.d/ok uses the reserved Windows device name aux.d"},  // a folder too
      {{"lpt9 .log"}, "Release path lpt9 .log uses the reserved Windows device name lpt9 .log"},
      {{"a/b?.txt"}, "Release path a/b?.txt has a character that Windows does not allow in a file name"},
      {{"a/b\x01"}, "Release path a/b\x01 has a character that Windows does not allow in a file name"},
  };
  for (const auto& c : cases) {
    std::vector<ManifestFile> files;
    // Each path becomes a zero-size file without chunks, so only the names can fail.
    for (const auto& p : c.paths) files.push_back(file(p, 0, {}));
    const Status s = check_windows_file_names(manifest_of(files));
    // An accepted manifest compares as an empty message, matching cases whose error is empty.
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.paths.front();
  }
}

}  // namespace
}  // namespace orv
