// Start-up of the real launcher binary: leftovers of a self-update, the relaunch child,
// help, version, usage errors and how errors end the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

fs::path launcher() {
  const char* env = std::getenv("ORV_LAUNCHER_BIN");
  return env != nullptr ? fs::path(env) : fs::read_symlink("/proc/self/exe").parent_path() / "HalvornLauncher";
}

// The argument list that runs `exe` with `args` (through wine for the Windows build).
std::vector<std::string> command(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv = test::launcher_command(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A private copy of the launcher, so that its `<exe>.old`/`<exe>.new` live in a temp dir.
struct LauncherCopy {
  test::TempDir dir{"orv-startup"};
  fs::path exe = dir / test::launcher_file_name();
  LauncherCopy() { fs::copy_file(launcher(), exe); }
  // The retired launcher is read-only: Windows will not delete it until that is cleared.
  void leave_leftovers() const {
    std::ofstream(exe.string() + ".old") << "old";
    std::ofstream(exe.string() + ".new") << "new";
    fs::permissions(exe.string() + ".old", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
};

test::ProcessResult run(const std::vector<std::string>& argv, const std::vector<test::EnvChange>& env = {}) {
  auto r = test::run_process(argv, env, std::chrono::seconds(60));
  EXPECT_TRUE(r) << (r ? "" : r.error().chain());
  return r ? *r : test::ProcessResult{};
}

TEST(Startup, RelaunchChildCleansUpAndExitsSilently) {
  LauncherCopy copy;
  copy.leave_leftovers();
  auto r = run(command(copy.exe, {"--not-an-option", "x"}), {{"HV_SELF_UPDATE_RELAUNCH_CHILD", "1"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(copy.exe.string() + ".old"));
  EXPECT_FALSE(fs::exists(copy.exe.string() + ".new"));
}

TEST(Startup, OtherRelaunchMarkersStartNormally) {
  for (const char* value : {"true", " 1", "0", ""}) {
    LauncherCopy copy;
    copy.leave_leftovers();
    auto r = run(command(copy.exe, {"--not-an-option"}), {{"HV_SELF_UPDATE_RELAUNCH_CHILD", value}});
    EXPECT_EQ(r.exit_code, 2) << "'" << value << "'";
    EXPECT_FALSE(fs::exists(copy.exe.string() + ".old"));  // the clean-up runs in every process
  }
}

TEST(Startup, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out_has;
    const char* err_has;
  };
  const Case cases[] = {
      {{"-V"}, 0, "HalvornLauncher 2.2.12\n", ""},
      {{"--version", "--headless-sync"}, 0, "HalvornLauncher 2.2.12\n", ""},
      {{"--help"}, 0, "--headless-sync", ""},
      {{"--p2p-port", "65536"}, 2, "", "--p2p-port"},
      {{"--upload-cap-kbps", "4294967296"}, 2, "", "--upload-cap-kbps"},
      {{"--bogus"}, 2, "", "--help"},
  };
  for (const auto& c : cases) {
    auto r = run(command(launcher(), c.args));
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Startup, FailedSyncPrintsTheErrorChainAndExitsWithOne) {
  test::TempDir dir{"orv-startup"};
  // Port 9 on loopback: nothing listens, the connection is refused at once.
  auto r = run(command(launcher(), {"--headless-sync", "--disable-p2p", "--server-url", "http://127.0.0.1:9///",
                                    "--install-dir", test::launcher_path(dir / "game")}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: Failed connecting to VU8 distribution endpoint http://127.0.0.1:9/api/v1/dist/manifest.json", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("\n\nCaused by:\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
}  // namespace orv
