/*
 * Checks the JSON report of a self-update run and the helpers that feed it.
 * self_update_report_json fixes the key order and the number format, and report_elapsed_ms and
 * report_exe_path_text shape two of its fields. emit_self_update_report writes the JSON line to a
 * file and to stdout, and sha256_file_hex hashes a file for the digest field.
 */
#include "self_update/report.h"

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

TEST(SelfUpdateReportTest, SerialisesKeysInOrderAndElapsedNumbers) {
  // Fields in aggregate order: status, action, both versions, digest, path, error, relaunched,
  // elapsed milliseconds. A nullopt error leaves the "error" key out, and quotes in the path come
  // out escaped.
  SelfUpdateReport r{"PASS", "UP_TO_DATE", "2.2.12", "2.2.12", "ab", "/x/Halvorn \"L\"", std::nullopt, false, 15.0};
  EXPECT_EQ(self_update_report_json(r),
            R"({"status":"PASS","action":"UP_TO_DATE","fromVersion":"2.2.12","toVersion":"2.2.12","sha256":"ab",)"
            R"("exePath":"/x/Halvorn \"L\"","relaunched":false,"elapsedMs":15.0})");

  struct Case {
    double elapsed;
    const char* tail;
  };
  // Elapsed time always keeps a fractional digit (15.0, 1234.5). NaN and infinity are written as
  // null because JSON has no literal for them.
  const std::array<Case, 3> cases{{
      {1234.5, R"("elapsedMs":1234.5})"},
      {std::numeric_limits<double>::quiet_NaN(), R"("elapsedMs":null})"},
      {std::numeric_limits<double>::infinity(), R"("elapsedMs":null})"},
  }};
  for (const auto& c : cases) {
    r.elapsed_ms = c.elapsed;
    const std::string json = self_update_report_json(r);
    EXPECT_TRUE(json.ends_with(c.tail)) << json;
  }

  // Once set, the error key appears just before "relaunched", with its newline escaped as \n.
  r.error = "bad\nthing";
  r.relaunched = true;
  r.elapsed_ms = 1.0;
  EXPECT_TRUE(self_update_report_json(r).ends_with(R"("error":"bad\nthing","relaunched":true,"elapsedMs":1.0})"));
}

TEST(SelfUpdateReportTest, ElapsedAndPathTexts) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t nanos;
    double ms;
  };
  // Nanoseconds become milliseconds rounded to two decimals. For example, 1'234'567 ns is 1.234567
  // ms, giving 1.23, and 2'000'004'999 ns is 2000.004999 ms, giving 2000.0.
  const std::array<Case, 6> cases{{
      {15'000'000, 15.0},
      {1'234'500'000, 1234.5},
      {1'234'567, 1.23},
      {125'000, 0.13},  // 12.5 hundredths: the half goes away from zero
      {25'000, 0.03},
      {2'000'004'999, 2000.0},
  }};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(report_elapsed_ms(nanoseconds(c.nanos)), c.ms) << c.nanos;

  // Windows backslashes are turned into forward slashes.
  EXPECT_EQ(report_exe_path_text("C:\\Games\\Halvorn\\HalvornLauncher.exe"), "C:/Games/Halvorn/HalvornLauncher.exe");
  // A name the system allows that is not valid Unicode is reported with U+FFFD in its
  // place: invalid UTF-8 on POSIX, an unpaired surrogate on Windows.
#ifdef _WIN32
  EXPECT_EQ(report_exe_path_text(fs::path(L"C:\\H\u00e4lvorn\\l.exe")), "C:/H\xc3\xa4lvorn/l.exe");
  EXPECT_EQ(report_exe_path_text(fs::path(std::wstring(L"C:\\h") + wchar_t(0xD800) + L"\\l.exe")),
            "C:/h\xef\xbf\xbd/l.exe");
#else
  EXPECT_EQ(report_exe_path_text("/opt/h\xc3\xa4/l"), "/opt/h\xc3\xa4/l");
  EXPECT_EQ(report_exe_path_text("/opt/h\xff/l"), "/opt/h\xef\xbf\xbd/l");
#endif
}

TEST(SelfUpdateReportTest, EmitCreatesMissingDirectoriesAndReplacesContent) {
  TempDir dir;
  const fs::path out = dir.path() / "a" / "b" / "report.json";
  SelfUpdateReport r{"REJECTED", "REJECTED", "2.2.12", "", "", "/x", "boom", false, 2.0};
  ::testing::internal::CaptureStdout();
  // Directories a and b do not exist before the first call. The second call, with a changed error,
  // must replace the file rather than append to it.
  ASSERT_TRUE(emit_self_update_report(r, out));
  r.error = "second";
  ASSERT_TRUE(emit_self_update_report(r, out));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string line = self_update_report_json(r) + "\n";
  // The file holds only the second report plus a newline, and stdout ends with that same line.
  EXPECT_EQ(*test::read_file(out), line);
  EXPECT_TRUE(printed.ends_with(line));

  // A parent that is a file: the error comes back and nothing is printed.
  ::testing::internal::CaptureStdout();
  // out is now a regular file, so it cannot serve as the parent directory of x.json.
  EXPECT_FALSE(emit_self_update_report(r, out / "x.json"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Sha256FileHexTest, HashesContentsAndReportsMissingFiles) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(*sha256_file_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const fs::path big = dir.path() / "big";
  // A file just past 64 KiB must still yield a 64-character hex digest that differs from the empty
  // file's.
  std::ofstream(big, std::ios::binary) << std::string(65536 + 3, 'a');
  auto digest = sha256_file_hex(big);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_NE(*digest, *sha256_file_hex(empty));

  auto missing = sha256_file_hex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // The error names the path and keeps the underlying open failure as its cause.
  EXPECT_EQ(missing.error().message(), "Failed opening " + (dir.path() / "missing").string() + " for SHA-256");
  EXPECT_NE(missing.error().cause(), nullptr);
}

}  // namespace
}  // namespace orv
