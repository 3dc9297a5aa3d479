/*
 * Tests startup helpers: trimming slashes from URLs, the check for the relaunched cleanup child
 * through HV_SELF_UPDATE_RELAUNCH_CHILD, and removal of the .old and .new leftovers beside the
 * launcher executable. The cleanup tests build the leftovers in a temporary directory. The pause
 * between retries is passed in, so tests stay fast and the retry bound can be timed.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Every trailing slash is removed, so a string of only slashes becomes empty.
TEST(Startup, StripTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a/", "http://a"}, {"http://a///", "http://a"}, {"http://a", "http://a"}, {"///", ""}, {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(strip_trailing_slashes(in), out) << in;
}

// Only the exact text "1" counts. Surrounding spaces, "true", an empty value and a non-UTF-8 byte
// are all false, and so is an unset variable.
TEST(Startup, RelaunchChildOnlyForExactlyOne) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {" 1", false}, {"1 ", false}, {"0", false},
                                                {"true", false}, {"", false}, {"\xff", false}};
  for (auto [value, expected] : cases) {
    test::set_env("HV_SELF_UPDATE_RELAUNCH_CHILD", value);
    EXPECT_EQ(is_relaunch_cleanup_child(), expected) << value;
  }
  test::unset_env("HV_SELF_UPDATE_RELAUNCH_CHILD");
  EXPECT_FALSE(is_relaunch_cleanup_child());
}

TEST(Startup, CleanupRemovesBothLeftovers) {
  test::TempDir temp("orv-startup");
  const fs::path& dir = temp.path();
  const fs::path exe = dir / "HalvornLauncher.exe";
  std::ofstream(exe) << "x";
  std::ofstream(dir / "HalvornLauncher.exe.old") << "old";
  std::ofstream(dir / "HalvornLauncher.exe.new") << "new";
  // Read-only: on Windows the file cannot be deleted until the attribute is cleared.
  fs::permissions(dir / "HalvornLauncher.exe.old", fs::perms::owner_read);
  // A 1 ms pause keeps retries cheap. The executable itself must survive the cleanup.
  cleanup_stale_launcher_files_for(exe, std::chrono::milliseconds(1));
  EXPECT_FALSE(fs::exists(dir / "HalvornLauncher.exe.old"));
  EXPECT_FALSE(fs::exists(dir / "HalvornLauncher.exe.new"));
  EXPECT_TRUE(fs::exists(exe));
}

TEST(Startup, UndeletableLeftoverIsLeftAfterEightTries) {
  // A non-empty directory named like the leftover cannot be unlinked: the cleanup must
  // give up after its bounded retries instead of looping.
  test::TempDir temp("orv-startup");
  const fs::path& dir = temp.path();
  const fs::path exe = dir / "L";
  fs::create_directories(dir / "L.old" / "inner");
  fs::create_directories(dir / "L.new" / "inner");
  // steady_clock is used so clock changes cannot skew the timing, and only a lower bound is
  // checked because sleeps may overrun.
  const auto start = std::chrono::steady_clock::now();
  cleanup_stale_launcher_files_for(exe, std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(fs::exists(dir / "L.old"));
  EXPECT_TRUE(fs::exists(dir / "L.new"));
  EXPECT_GE(took, std::chrono::milliseconds(70));  // 7 pauses
}

}  // namespace
}  // namespace orv
