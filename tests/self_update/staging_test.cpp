/*
 * Unit-tests the parts of the self-update that work on local data: the staging and retired path
 * names, the progress text, the Content-Length check, DownloadTally and install_staged_update.
 * DownloadTally is fed pieces through accept, which can fail early, and is then closed by finish,
 * which checks the whole download. install_staged_update is driven through an injected rename so
 * that chosen steps fail. Each such case then checks the returned message and where each file ends
 * up.
 */
#include "self_update/staging.h"

#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chunk_store/file_io.h"
#include "core/encoding.h"
#include "core/sha256.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Views the string's bytes without copying, so the span is valid only while s lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string sha_hex(std::string_view s) {
  return to_hex(sha256(s));
}

TEST(StagingPathTest, AppendsToTheFullFileName) {
  // The suffix is appended to the whole name, so launcher.exe becomes launcher.exe.new rather than
  // having .exe replaced.
  EXPECT_EQ(staged_update_path("/a/launcher.exe"), fs::path("/a/launcher.exe.new"));
  EXPECT_EQ(retired_launcher_path("/a/launcher.exe"), fs::path("/a/launcher.exe.old"));
  EXPECT_EQ(staged_update_path("HalvornLauncher"), fs::path("HalvornLauncher.new"));
}

TEST(ProgressTextTest, RoundsPercentHalfToEven) {
  EXPECT_EQ(self_update_start_text("2.3.0"), "SELF-UPDATING ORVANE LAUNCHER TO v2.3.0...");
  struct Case {
    std::uint64_t received;
    std::uint64_t size;
    const char* percent;
  };
  // The percentage is received / size × 100, rounded half to even. For example, 1/8 is 12.5,
  // giving 12, and 3/8 is 37.5, giving 38. A zero size gives 0 when nothing has arrived but 100
  // once any byte has.
  const std::array<Case, 9> cases{{
      {250, 1000, "25"},
      {500, 1000, "50"},
      {750, 1000, "75"},
      {1000, 1000, "100"},
      {1, 8, "12"},  // 12.5 -> even neighbour
      {3, 8, "38"},  // 37.5 -> even neighbour
      {1, 3, "33"},
      {0, 0, "0"},
      {5, 0, "100"},  // clamped
  }};
  for (const auto& c : cases) {
    EXPECT_EQ(self_update_progress_text("2.3.0", c.received, c.size),
              std::string("SELF-UPDATING ORVANE LAUNCHER TO v2.3.0... (") + c.percent + "%)")
        << c.received << "/" << c.size;
  }
}

TEST(DeclaredLengthTest, CapsAndMatchesTheSignedSize) {
  EXPECT_TRUE(check_declared_length(100, 100));
  // Exactly 64 MiB, 67108864 bytes, is still allowed.
  EXPECT_TRUE(check_declared_length(67108864, 67108864));
  // The cap is checked before the match. 67108865 against a signed size of 67108864 differs from
  // it too, yet the cap message is the one returned.
  EXPECT_EQ(check_declared_length(67108865, 67108864).error().message(),
            "Launcher binary Content-Length 67108865 exceeds 64 MiB safety cap");
  EXPECT_EQ(check_declared_length(99, 100).error().message(),
            "Launcher binary Content-Length 99 does not match signed size 100");
}

// A download that carries this platform's executable head (PE on Windows, ELF
// elsewhere), and a head of the other platform with the refusal it gets.
#ifdef _WIN32
const std::string kExeHead("MZ\x90\x00", 4);
// 100 bytes: the eight bytes that begin with the platform head, then 92 filler bytes, matching the
// size 100 used in the cases.
const std::string kExeBody = std::string("MZ\x90\x00\x03\x00\x00\x00", 8) + std::string(92, 'x');
const std::string kForeignHead("\x7f"
                               "ELF",
                               4);
const char* const kForeignError = "Invalid Windows PE executable magic [0x7f, 0x45]";
#else
const std::string kExeHead("\x7f"
                           "ELF",
                           4);
const std::string kExeBody = std::string(
                                 "\x7f"
                                 "ELF\x02\x01\x01\x00",
                                 8) +
                             std::string(92, 'x');
const std::string kForeignHead("ZM\0\0", 4);
const char* const kForeignError = "Invalid ELF executable magic [0x5a, 0x4d, 0x00, 0x00]";
#endif

struct TallyCase {
  const char* name;
  std::vector<std::string> pieces;
  std::uint64_t size;
  std::string sha;
  const char* accept_error;  // error of the last piece, or nullptr
  const char* finish_error;  // error at the end, or nullptr (only when all pieces pass)
};

TEST(DownloadTallyTest, EnforcesSizeDigestAndHeader) {
  const std::string mz3("MZ\x90", 3);
  const std::string elf3(
      "\x7f"
      "EL",
      3);
  std::string upper = sha_hex(kExeBody);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A stream longer than the signed size fails in accept on the piece that crosses it, 101 against
  // 100. A short stream is caught only in finish. Its expected digest belongs to the full body, so
  // the size mismatch is reported even though the digest is also wrong. The three- and four-byte
  // cases have matching size and digest, so only the head check can fail. A three-byte head of
  // either platform is refused as too short before any magic is compared, and the upper-case
  // digest still matches.
  const std::array<TallyCase, 9> cases{{
      {"whole", {kExeBody.substr(0, 3), kExeBody.substr(3)}, 100, sha_hex(kExeBody), nullptr, nullptr},
      {"upper-case digest", {kExeBody}, 100, upper, nullptr, nullptr},
      {"one byte too many",
       {kExeBody, "y"},
       100,
       sha_hex(kExeBody + "y"),
       "Launcher stream exceeded signed size 100 bytes (got 101 bytes)",
       nullptr},
      {"one byte short",
       {kExeBody.substr(0, 99)},
       100,
       sha_hex(kExeBody),
       nullptr,
       "Downloaded launcher size mismatch: expected 100 bytes, got 99 bytes"},
      {"wrong digest",
       {kExeBody},
       100,
       std::string(64, '0'),
       nullptr,
       "Downloaded launcher SHA-256 mismatch: expected 0000000000000000000000000000000000000000000000000000000000000000"
       ", got "},
      {"3 bytes with PE magic",
       {mz3},
       3,
       sha_hex(mz3),
       nullptr,
       "Downloaded launcher binary is too truncated (3 bytes) to contain executable magic"},
      {"3 bytes with ELF magic",
       {elf3},
       3,
       sha_hex(elf3),
       nullptr,
       "Downloaded launcher binary is too truncated (3 bytes) to contain executable magic"},
      {"foreign header", {kForeignHead}, 4, sha_hex(kForeignHead), nullptr, kForeignError},
      {"head across tiny pieces",
       {kExeHead.substr(0, 1), kExeHead.substr(1, 1), kExeHead.substr(2, 1), kExeHead.substr(3, 1)},
       4,
       sha_hex(kExeHead),
       nullptr,
       nullptr},
  }};
  for (const auto& c : cases) {
    DownloadTally tally(c.size, c.sha);
    Status last;
    for (const auto& p : c.pieces) {
      last = tally.accept(bytes_of(p));
      // Stops at the first failure, so later pieces are never fed.
      if (!last) break;
    }
    if (c.accept_error) {
      ASSERT_FALSE(last) << c.name;
      EXPECT_EQ(last.error().message(), c.accept_error) << c.name;
      continue;
    }
    ASSERT_TRUE(last) << c.name << ": " << last.error().message();
    const Status end = tally.finish();
    if (c.finish_error) {
      ASSERT_FALSE(end) << c.name;
      EXPECT_THAT(end.error().message(), StartsWith(c.finish_error)) << c.name;
    } else {
      EXPECT_TRUE(end) << c.name << ": " << end.error().message();
    }
  }
}

TEST(DownloadTallyTest, CutsOffAtTheSixtyFourMebibyteCap) {
  // A size above the cap never passes the payload checks; the running cap still holds.
  DownloadTally tally(UINT64_MAX, std::string(64, '0'));
  const std::string mib(1 << 20, 'x');
  Status s;
  int pieces = 0;
  // Bounded at 100 pieces, so the loop ends even if the cap never trips.
  while (s && pieces < 100) {
    s = tally.accept(bytes_of(mib));
    ++pieces;
  }
  ASSERT_FALSE(s);
  // 64 pieces of 1 MiB reach the cap exactly. The 65th brings the total to 65 × 1048576 = 68157440
  // bytes and is refused.
  EXPECT_EQ(pieces, 65);
  EXPECT_EQ(s.error().message(), "Launcher stream exceeded 64 MiB anti-bomb limit (68157440 bytes)");
}

// The launcher's file name; on Windows the name is what makes a file executable.
#ifdef _WIN32
constexpr const char* kLauncherName = "HalvornLauncher.exe";
#else
constexpr const char* kLauncherName = "HalvornLauncher";
#endif

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::write_file(exe_, "old"));
    ASSERT_TRUE(test::write_file(staging_, "new"));
    fs::permissions(exe_, fs::perms::owner_all);
  }

  // A rename that fails on the calls numbered in `failing` (1-based).
  RenameFn failing_rename(std::vector<int> failing) {
    // Every call is counted in calls_. A listed call returns permission_denied without touching
    // the files; any other call performs the real rename.
    return [this, failing](const fs::path& from, const fs::path& to) {
      ++calls_;
      if (std::find(failing.begin(), failing.end(), calls_) != failing.end()) {
        return std::make_error_code(std::errc::permission_denied);
      }
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
  }

  test::TempDir dir_;
  fs::path exe_ = dir_ / kLauncherName;
  fs::path staging_ = staged_update_path(exe_);
  fs::path old_ = retired_launcher_path(exe_);
  int calls_ = 0;
};

TEST_F(InstallTest, SwapsAndRetiresTheOldExecutable) {
  ASSERT_TRUE(test::write_file(old_, "leftover"));
  ASSERT_TRUE(install_staged_update(exe_, staging_));
  EXPECT_EQ(*test::read_file(exe_), "new");
  // The leftover .old is replaced by the previous launcher.
  EXPECT_EQ(*test::read_file(old_), "old");
  EXPECT_FALSE(fs::exists(staging_));
  // The installed file must carry owner execute permission.
  EXPECT_NE(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(InstallTest, ReportsEachFailureAndWhereTheFilesAre) {
  struct Case {
    const char* name;
    std::vector<int> failing;
    std::string message;
    const char* exe;      // content at P, or nullptr when absent
    const char* old;      // content at P.old
    const char* staging;  // content at P.new
  };
  const std::string perm = io_error(std::make_error_code(std::errc::permission_denied)).message();
  // Rename 1 moves the launcher to .old, rename 2 moves .new into place, and rename 3 is the
  // roll-back from .old. A first failure leaves everything as it was. A second failure with a
  // working roll-back restores the old launcher and keeps .new. When both 2 and 3 fail, the
  // launcher path is empty and the message says where each file is.
  const std::array<Case, 3> cases{{
      {"first rename",
       {1},
       "Failed renaming running launcher " + exe_.string() + " -> " + old_.string(),
       "old",
       nullptr,
       "new"},
      {"second rename, rolled back",
       {2},
       "Failed to move new launcher into place (rolled back cleanly): " + perm,
       "old",
       nullptr,
       "new"},
      {"second rename and roll-back",
       {2, 3},
       "Failed to move new launcher into place (" + perm + ") and rolling back failed (" + perm +
           "): the previous launcher is left at " + old_.string() + ", the new one at " + staging_.string(),
       nullptr,
       "old",
       "new"},
  }};
  for (const auto& c : cases) {
    // Each case restores the two files, removes any .old and resets the call count, because the
    // previous case changed them.
    SetUp();
    fs::remove(old_);
    calls_ = 0;
    const Status s = install_staged_update(exe_, staging_, failing_rename(c.failing));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    auto content = [](const fs::path& p) { return fs::exists(p) ? *test::read_file(p) : std::string("<absent>"); };
    EXPECT_EQ(content(exe_), c.exe ? c.exe : "<absent>") << c.name;
    EXPECT_EQ(content(old_), c.old ? c.old : "<absent>") << c.name;
    EXPECT_EQ(content(staging_), c.staging ? c.staging : "<absent>") << c.name;
  }
}

TEST_F(InstallTest, NeedsTheStagedFile) {
  fs::remove(staging_);
  // Without the staged file, the install fails and the launcher keeps its content.
  const Status s = install_staged_update(exe_, staging_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Staged launcher update binary does not exist at " + staging_.string());
  EXPECT_EQ(*test::read_file(exe_), "old");
}

}  // namespace
}  // namespace orv
