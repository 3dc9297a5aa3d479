/*
 * Tests the sync report serialisers and writer: the fixed key order and layout of the pretty form,
 * the one-line compact form, rounding of the percentage and elapsed time, and how
 * write_sync_report handles its temporary file, replacement and errors. sample_report gives one
 * report whose install path contains quotes, so escaping is checked in both forms.
 */
#include "downloader/sync_report.h"

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes compared are exactly what the writer produced, with no newline
// translation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

SyncReport sample_report() {
  SyncReport r;
  r.version = "1.4.0";
  // The embedded quotes check JSON escaping in both output forms.
  r.install_dir = "/games/halvorn \"x\"";
  r.peer_id = "p2p-disabled";
  r.total_chunks = 7;
  r.chunks_from_webseed = 5;
  r.bytes_from_webseed = 5000;
  r.zstd_bytes_from_webseed = 1200;
  r.reused_local_chunks = 2;
  // 2 of 7 chunks is 28.5714...%, which is stored rounded to 28.57.
  r.reused_local_percent = reused_local_percent(2, 7);
  r.verified_files = 3;
  r.total_bytes = 7000;
  r.elapsed_sec = 12.5;
  return r;
}

TEST(SyncReport, PrettyLayoutHasEveryKeyInOrder) {
  // Fields that sample_report leaves unset appear as 0, and every key is present, in this order,
  // with a two-space indent.
  const std::string expected =
      "{\n"
      "  \"status\": \"PASS\",\n"
      "  \"version\": \"1.4.0\",\n"
      "  \"installDir\": \"/games/halvorn \\\"x\\\"\",\n"
      "  \"peerId\": \"p2p-disabled\",\n"
      "  \"p2pTcpPort\": 0,\n"
      "  \"p2pUdpPort\": 0,\n"
      "  \"totalChunks\": 7,\n"
      "  \"chunksFromP2p\": 0,\n"
      "  \"chunksFromWebseed\": 5,\n"
      "  \"bytesFromP2p\": 0,\n"
      "  \"bytesFromWebseed\": 5000,\n"
      "  \"zstdBytesFromP2p\": 0,\n"
      "  \"zstdBytesFromWebseed\": 1200,\n"
      "  \"bytesUploadedP2p\": 0,\n"
      "  \"chunksUploadedP2p\": 0,\n"
      "  \"rejectedCorruptP2pChunks\": 0,\n"
      "  \"bannedPeers\": 0,\n"
      "  \"reusedLocalChunks\": 2,\n"
      "  \"reusedLocalPercent\": 28.57,\n"
      "  \"verifiedFiles\": 3,\n"
      "  \"totalBytes\": 7000,\n"
      "  \"elapsedSec\": 12.5\n"
      "}";
  EXPECT_EQ(sync_report_pretty(sample_report()), expected);
}

TEST(SyncReport, CompactFormHasNoWhitespaceAndWholeDoublesKeepTheirFraction) {
  SyncReport r = sample_report();
  // 0 of 0 chunks reads as 100.0 percent. The compact form must keep the ".0" of a whole double,
  // and it writes the infinite elapsed time as null.
  r.reused_local_percent = reused_local_percent(0, 0);
  r.elapsed_sec = std::numeric_limits<double>::infinity();
  const std::string line = sync_report_compact(r);
  EXPECT_NE(line.find("\"installDir\":\"/games/halvorn \\\"x\\\"\",\"peerId\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"reusedLocalPercent\":100.0,"), std::string::npos) << line;
  EXPECT_NE(line.find("\"elapsedSec\":null}"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find(": "), std::string::npos);
}

TEST(SyncReport, PercentAndElapsedRounding) {
  struct Case {
    std::uint64_t reused, total;
    double percent;
  };
  constexpr std::array cases{Case{2, 7, 28.57}, Case{0, 0, 100.0}, Case{0, 9, 0.0},
                             Case{1, 3, 33.33}, Case{2, 3, 66.67}, Case{1, 8, 12.5},
                             Case{9, 9, 100.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(reused_local_percent(c.reused, c.total), c.percent) << c.reused << "/" << c.total;
  }
  using std::chrono::nanoseconds;
  // Elapsed time rounds to whole milliseconds with halves going up: 3.000499999 s gives 3.0,
  // 3.0005 s gives 3.001, and 12.345678901 s gives 12.346.
  EXPECT_DOUBLE_EQ(elapsed_seconds_rounded(nanoseconds(3'000'499'999)), 3.0);
  EXPECT_DOUBLE_EQ(elapsed_seconds_rounded(nanoseconds(3'000'500'000)), 3.001);
  EXPECT_DOUBLE_EQ(elapsed_seconds_rounded(nanoseconds(12'345'678'901)), 12.346);
}

TEST(WriteSyncReport, TemporaryNameAndDirectoryCreation) {
  struct Case {
    const char* rel;
    const char* tmp_rel;
  };
  // The temporary name is the target with its extension replaced by ".json" and ".tmp" appended.
  // So sync.txt is written through sync.json.tmp, and a name without an extension gains both.
  constexpr std::array cases{Case{"report.json", "report.json.tmp"},
                             Case{"out/sync.txt", "out/sync.json.tmp"},
                             Case{"a/b/report", "a/b/report.json.tmp"}};
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path target = dir / c.rel;
    // A directory at the temporary name makes the write fail there, which proves the name.
    fs::create_directories(dir / c.tmp_rel);
    auto blocked = write_sync_report(target, sample_report());
    ASSERT_FALSE(blocked) << c.rel;
    EXPECT_FALSE(blocked.error().message().empty());
    // The failure is the bare system error, with no wrapping cause.
    EXPECT_EQ(blocked.error().cause(), nullptr) << "system error without added context";
    EXPECT_FALSE(fs::exists(target));

    // Removing the blocking directory lets the same write succeed, and the temporary file must be
    // gone afterwards.
    fs::remove(dir / c.tmp_rel);
    ASSERT_TRUE(write_sync_report(target, sample_report())) << c.rel;
    EXPECT_EQ(read_file(target), sync_report_pretty(sample_report()));
    EXPECT_FALSE(fs::exists(dir / c.tmp_rel));
  }
}

TEST(WriteSyncReport, RelativePathUsesTheWorkingDirectory) {
  test::TempDir dir;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto written = write_sync_report("report.json", sample_report());
  // The working directory is restored before any assertion, because a failing ASSERT returns early
  // and would leave it changed for later tests.
  fs::current_path(old_cwd);
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::exists(dir / "report.json"));
  EXPECT_FALSE(fs::exists(dir / "report.json.tmp"));
}

TEST(WriteSyncReport, SecondWriteReplacesTheFileWhole) {
  test::TempDir dir;
  SyncReport big = sample_report();
  // A 4000-character path makes the first file much longer, so a second write that only overwrote
  // in place would leave stale bytes after the shorter report.
  big.install_dir = std::string(4000, 'x');
  ASSERT_TRUE(write_sync_report(dir / "r.json", big));
  ASSERT_TRUE(write_sync_report(dir / "r.json", sample_report()));
  EXPECT_EQ(read_file(dir / "r.json"), sync_report_pretty(sample_report()));
}

TEST(WriteSyncReport, UncreatableDirectoryIsAnError) {
  test::TempDir dir;
  // A regular file sits where a parent directory is needed, which makes directory creation fail.
  std::ofstream(dir / "file") << "x";
  const auto written = write_sync_report(dir / "file" / "sub" / "r.json", sample_report());
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
}

}  // namespace
}  // namespace orv
