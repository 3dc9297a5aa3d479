#include "self_update/relaunch.h"

#include <stdlib.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/env.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Every form of the marker is dropped: with a following value, with =value, with an empty =, or
// bare at the end. The marker and new version are then appended last. An option that only starts
// with the marker name stays, and the other arguments keep their order.
TEST(RelaunchArgumentsTest, ReplacesTheHandoffMarker) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> want;
  };
  const std::array<Case, 5> cases{{
      {{"--self-update-only", "--self-updated-from", "2.2.11", "--no-relaunch"},
       {"--self-update-only", "--no-relaunch", "--self-updated-from", "2.2.12"}},
      {{"--self-updated-from=2.2.10", "--server-url", "x"}, {"--server-url", "x", "--self-updated-from", "2.2.12"}},
      {{"--server-url", "x", "--self-updated-from"}, {"--server-url", "x", "--self-updated-from", "2.2.12"}},
      {{"--self-updated-fromage", "--self-updated-from=", "\xff--x"},
       {"--self-updated-fromage", "\xff--x", "--self-updated-from", "2.2.12"}},
      {{}, {"--self-updated-from", "2.2.12"}},
  }};
  for (const auto& c : cases) EXPECT_EQ(relaunch_arguments(c.own, "2.2.12"), c.want);
}

// Sets an environment variable for the test's duration and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is saved before the change; a null value unsets the variable for the object's
  // lifetime.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      test::set_env(name, value);
    } else {
      test::unset_env(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      test::set_env(name_, *old_);
    } else {
      test::unset_env(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// A stand-in launcher that writes its arguments and environment beside itself, one
// line each, as "seen".
#ifdef _WIN32
// A copy of the recording program built beside this test program (Windows starts only
// executables directly).
fs::path write_recording_launcher(const fs::path& dir) {
  const auto self = platform::current_exe_path();
  EXPECT_TRUE(self.has_value());
  if (!self) return dir / "launcher.exe";
  const fs::path launcher = dir / "launcher.exe";
  std::error_code ec;
  fs::copy_file(self->parent_path() / "self_update_recorder.exe", launcher, ec);
  EXPECT_FALSE(ec) << ec.message();
  return launcher;
}
#else
// The shell script prints each argument on its own line, then ---, then env, into seen.tmp and
// renames it to seen. A poll therefore never reads half a file. Owner permissions make it
// executable.
fs::path write_recording_launcher(const fs::path& dir) {
  const fs::path script = dir / "launcher.sh";
  EXPECT_TRUE(
      test::write_file(script,
                       "#!/bin/sh\n"
                       "out=\"$(dirname \"$0\")/seen\"\n"
                       "{ printf '%s\\n' \"$@\"; echo ---; env; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"));
  fs::permissions(script, fs::perms::owner_all);
  return script;
}
#endif

// Polls every 50 ms up to 200 times and returns the first successful read.
std::optional<std::string> wait_for_file(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {  // at most 10 s
    if (auto content = test::read_file(p)) return *content;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The version override set here must not reach the child. The child marker must appear only when
// mark_child is true, and it is unset first so that an inherited value cannot satisfy the check.
TEST(RelaunchUpdatedLauncherTest, StartsTheNewExecutableWithTheHandoffEnvironment) {
  ScopedEnv override_version(kVersionOverrideEnv, "9.9.9");
  for (bool mark_child : {true, false}) {
    SCOPED_TRACE(mark_child);
    ScopedEnv child_marker(kRelaunchChildEnv, nullptr);
    test::TempDir dir;
    const fs::path launcher = write_recording_launcher(dir.path());
    ASSERT_TRUE(relaunch_updated_launcher(launcher, "2.2.12", mark_child));
    const auto seen = wait_for_file(dir / "seen");
    ASSERT_TRUE(seen) << "the relaunched program did not run";
    // Arguments are everything before the first ---, and they must end with the marker and the new
    // version.
    const std::string args = seen->substr(0, seen->find("---\n"));
    EXPECT_TRUE(args.ends_with("--self-updated-from\n2.2.12\n")) << args;
    const std::string env = seen->substr(seen->find("---\n"));
    EXPECT_THAT(env, Not(HasSubstr("HV_TEST_OVERRIDE_LAUNCHER_VERSION=")));
    if (mark_child) {
      EXPECT_THAT(env, HasSubstr("\nHV_SELF_UPDATE_RELAUNCH_CHILD=1\n"));
    } else {
      EXPECT_THAT(env, Not(HasSubstr("HV_SELF_UPDATE_RELAUNCH_CHILD=")));
    }
  }
}

// A missing program fails with a message naming its path and keeps the spawn error as the cause.
TEST(RelaunchUpdatedLauncherTest, ReportsAProgramThatCannotStart) {
  test::TempDir dir;
  const Status s = relaunch_updated_launcher(dir / "missing", "2.2.12", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Failed spawning updated launcher " + (dir / "missing").string());
  EXPECT_NE(s.error().cause(), nullptr);
}

}  // namespace
}  // namespace orv
