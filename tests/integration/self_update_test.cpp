// The headless self-update of the real launcher binary: a copy of the binary is the
// "running" launcher, another copy (with a marker appended, still a valid executable)
// is the published update, served by the test distribution server on loopback. The
// Windows build (under wine) checks a PE header where the Linux build checks an ELF one;
// the cases give each build its own foreign header and message.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/sha256.h"
#include "support/dist_server.h"
#include "support/process.h"
#include "support/report.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lowercase-free hex of the SHA-256 of `bytes`, in the form the launcher's report gives in its
// "sha256" field, so the expected value can be compared as a plain string.
std::string hex_sha(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

// A whole file in one read (the launcher binary is tens of MiB); empty when missing.
std::string slurp(const fs::path& path) {
  // Opened at the end so that tellg() gives the file's size at once; a missing or unreadable file
  // fails here and yields an empty string.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // The buffer is sized from the end position, then the stream is rewound so the single read fills
  // it from byte 0.
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// What one launcher process did.
struct LauncherRun {
  ProcessResult process;
  OrderedReport report;  // the first standard-output line, parsed (null when unparsable)
  // Count of '\n' in standard output; the cases expect exactly one line, the report.
  std::size_t lines = 0;
};

// Each test gets a fresh temporary directory holding a copy of the launcher at app/<launcher file
// name>, and a loopback DistServer started with a newly generated signing key; the suite-wide
// runnable update is shared between tests.
class HeadlessSelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ORV_LAUNCHER_BIN");
    ASSERT_NE(bin, nullptr) << "ORV_LAUNCHER_BIN is not set";
    original_ = slurp(bin);
    ASSERT_FALSE(original_.empty()) << "cannot read " << bin;
    exe_ = fs::weakly_canonical(dir_.path()) / "app" / launcher_file_name();
    ASSERT_TRUE(write_file(exe_, original_));
    // owner_all includes execute, so the written copy can be run as the launcher.
    fs::permissions(exe_, fs::perms::owner_all);
    // Where the update is never started, a small file with the executable's header will do.
    small_update_ = original_.substr(0, 4096);
    ASSERT_TRUE(server_.start());
  }

  // A runnable update: the launcher without symbols (a Debug build with sanitizers is
  // larger than the 64 MiB an update may have) with a marker appended, which the
  // loader ignores, so it differs from the running copy. Made once per suite.
  static void SetUpTestSuite() {
    // Without the variable, published_ stays null and runnable_update() makes the dependent test
    // skip; SetUp reports the missing variable itself.
    const char* bin = std::getenv("ORV_LAUNCHER_BIN");
    if (bin == nullptr) return;
    suite_dir_ = new TempDir("self-update-suite");
    const fs::path stripped = suite_dir_->path() / "stripped";
    const char* strip_tool = launcher_is_windows() ? "x86_64-w64-mingw32-strip" : "strip";
    // The stripped copy goes to its own file so the launcher under test stays untouched; if strip
    // fails or exits non-zero, published_ stays null.
    auto strip = run_process({strip_tool, "-o", stripped.string(), bin});
    if (!strip || strip->exit_code != 0) return;
    // Heap-allocated behind static pointers so one copy outlives each test's fixture;
    // TearDownTestSuite frees it and resets the pointers.
    published_ = new std::string(slurp(stripped) + "ORV-PUBLISHED-UPDATE");
  }
  static void TearDownTestSuite() {
    delete published_;
    delete suite_dir_;
    published_ = nullptr;
    suite_dir_ = nullptr;
  }

  // The runnable update, or a skip when it cannot be made or is over the size cap.
  const std::string* runnable_update() {
    // A null return covers both an update that was never made and one too large; the caller turns
    // it into a skip.
    if (published_ == nullptr || published_->size() <= 4) return nullptr;
    // 67108864 is 64 × 2^20 bytes, the 64 MiB cap named above.
    if (published_->size() > 67108864) return nullptr;
    return published_;
  }

  // Every call overwrites published.bin and re-registers it, so a loop can announce a different
  // file and version per case.
  void announce(const std::string& content, const std::string& version) {
    ASSERT_TRUE(write_file(dir_ / "published.bin", content));
    ASSERT_TRUE(server_.set_launcher(LauncherSpec{dir_ / "published.bin", version}));
  }

  LauncherRun launch(std::vector<std::string> extra_args, std::vector<EnvChange> env = {}) {
    std::vector<std::string> argv = launcher_command(exe_);
    // The server URL is passed with trailing slashes; the unreachable case expects the meta URL
    // built without them, so the launcher has to drop them before joining the path.
    argv.insert(argv.end(), {"--self-update-only", "--server-url", server_.url() + "///"});
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // These variables are cleared so the caller's environment cannot change the version, relaunch
    // mode, server or pinned key; a case's own changes are appended after them.
    std::vector<EnvChange> changes{{"HV_TEST_OVERRIDE_LAUNCHER_VERSION", std::nullopt},
                                   {"HV_SELF_UPDATE_RELAUNCH_CHILD", std::nullopt},
                                   {"HV_SERVER_URL", std::nullopt},
                                   {"HV_PINNED_PUBKEY_HEX", std::nullopt}};
    changes.insert(changes.end(), env.begin(), env.end());
    auto result = run_process(argv, changes, std::chrono::seconds(60));
    EXPECT_TRUE(result) << result.error().chain();
    LauncherRun run;
    if (!result) return run;
    run.process = std::move(*result);
    EXPECT_FALSE(run.process.timed_out);
    const std::string& out = run.process.out;
    for (char c : out) run.lines += c == '\n';
    // Only the first line is parsed, with exceptions off, so junk output yields a non-object and
    // expect_report fails on it instead of throwing.
    run.report = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    return run;
  }

  // The report fields every case shares.
  void expect_report(const LauncherRun& run, const char* status, const char* action, const std::string& from,
                     const std::string& to, const std::string& sha, bool relaunched) {
    // ASSERT here ends only this helper, so the caller's own checks still run and the output is
    // shown.
    ASSERT_TRUE(run.report.is_object()) << run.process.out << run.process.err;
    EXPECT_EQ(run.report["status"], status);
    EXPECT_EQ(run.report["action"], action);
    EXPECT_EQ(run.report["fromVersion"], from);
    EXPECT_EQ(run.report["toVersion"], to);
    EXPECT_EQ(run.report["sha256"], sha);
    // The path as the launcher names itself, with "/" for every separator.
    std::string exe_text = launcher_path(exe_);
    // Under wine the launcher names itself with backslashes; both sides are compared with forward
    // slashes.
    std::replace(exe_text.begin(), exe_text.end(), '\\', '/');
    EXPECT_EQ(run.report["exePath"], exe_text);
    EXPECT_EQ(run.report["relaunched"], relaunched);
    EXPECT_TRUE(run.report["elapsedMs"].is_number());
    // ordered_json keeps keys in the order the launcher wrote them, so this checks order as well
    // as presence: "error" appears only for REJECTED, between "exePath" and "relaunched".
    std::vector<std::string> keys;
    for (const auto& item : run.report.items()) keys.push_back(item.key());
    std::vector<std::string> want{"status", "action", "fromVersion", "toVersion", "sha256", "exePath"};
    if (std::string(status) == "REJECTED") want.emplace_back("error");
    want.insert(want.end(), {"relaunched", "elapsedMs"});
    EXPECT_EQ(keys, want);
  }

  // The staged download sits beside the executable as "<exe>.new", the replaced binary as
  // "<exe>.old".
  fs::path staged() const { return fs::path(exe_.string() + ".new"); }
  fs::path retired() const { return fs::path(exe_.string() + ".old"); }

  TempDir dir_;
  fs::path exe_;
  std::string original_;
  std::string small_update_;
  // Shared by every test in the suite; made in SetUpTestSuite and freed in TearDownTestSuite.
  static inline TempDir* suite_dir_ = nullptr;
  static inline std::string* published_ = nullptr;
  DistServer server_{SigningKey::generate(), ServerOptions{}};
};

// The announced version equals the launcher's own (2.2.12), so nothing is downloaded, yet a
// leftover ".new" from an earlier run is still removed.
TEST_F(HeadlessSelfUpdateTest, UpToDateLeavesTheLauncherInPlace) {
  announce(small_update_, "2.2.12");
  ASSERT_TRUE(write_file(staged(), "leftover from an earlier run"));
  const LauncherRun run = launch({});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_EQ(run.process.err, "");
  EXPECT_EQ(run.lines, 1u);
  expect_report(run, "PASS", "UP_TO_DATE", "2.2.12", "2.2.12", hex_sha(original_), false);
  EXPECT_TRUE(slurp(exe_) == original_) << "content of " << exe_;
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(server_.count(Endpoint::Download), 0u);
}

TEST_F(HeadlessSelfUpdateTest, UpdatesAndRelaunchesTheCleanupChild) {
  const std::string* update = runnable_update();
  if (update == nullptr) GTEST_SKIP() << "no runnable launcher update of at most 64 MiB could be made";
  announce(*update, "2.2.13");
  const LauncherRun run = launch({});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_EQ(run.process.err, "");
  // The relaunched process is the cleanup child: it prints nothing of its own.
  EXPECT_EQ(run.lines, 1u) << run.process.out;
  expect_report(run, "PASS", "UPDATED", "2.2.12", "2.2.13", hex_sha(*update), true);
  EXPECT_TRUE(slurp(exe_) == *update) << "content of " << exe_;
  // The ".old" file is removed by the relaunched child, which may run after the parent has exited,
  // so its absence is polled for rather than checked once.
  bool old_removed = false;
  for (int i = 0; i < 200 && !old_removed; ++i) {  // at most 20 s
    old_removed = !fs::exists(retired());
    if (!old_removed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(old_removed) << "the relaunched launcher did not remove " << retired();
  EXPECT_FALSE(fs::exists(staged()));
}

// With --no-relaunch no cleanup child runs, so the replaced binary stays as ".old" with the
// original bytes, while the stale ".new" is still cleared.
TEST_F(HeadlessSelfUpdateTest, NoRelaunchKeepsTheRetiredLauncher) {
  announce(small_update_, "2.2.13");
  ASSERT_TRUE(write_file(staged(), "leftover"));
  const LauncherRun run = launch({"--no-relaunch"});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  expect_report(run, "PASS", "UPDATED", "2.2.12", "2.2.13", hex_sha(small_update_), false);
  EXPECT_TRUE(slurp(exe_) == small_update_) << "content of " << exe_;
  EXPECT_TRUE(slurp(retired()) == original_) << "content of " << retired();
  EXPECT_FALSE(fs::exists(staged()));
}

// The report-only branch asks the server for no launcher metadata and reports the binary's own
// version both as from and to, even though 2.2.13 is announced.
TEST_F(HeadlessSelfUpdateTest, ReportOnlyBranchMakesNoRequest) {
  announce(small_update_, "2.2.13");
  const LauncherRun run = launch({"--self-updated-from", "1.0.0"});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  expect_report(run, "PASS", "UP_TO_DATE", "2.2.12", "2.2.12", hex_sha(original_), false);
  EXPECT_EQ(server_.count(Endpoint::LauncherMeta), 0u);
  EXPECT_TRUE(slurp(exe_) == original_) << "content of " << exe_;
}

TEST_F(HeadlessSelfUpdateTest, VersionOverride) {
  struct Case {
    const char* value;
    const char* action;
    const char* from;
    const char* to;
  };
  // " 2.2.9 " is trimmed to 2.2.9, below the announced 2.2.10, so it updates; a blank value leaves
  // the built-in 2.2.12, above 2.2.10, so it stays.
  const std::array<Case, 2> cases{{
      {" 2.2.9 ", "UPDATED", "2.2.9", "2.2.10"},
      {"   ", "UP_TO_DATE", "2.2.12", "2.2.10"},
  }};
  announce(small_update_, "2.2.10");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The first case replaces the executable, so the original is restored before each run.
    ASSERT_TRUE(write_file(exe_, original_));
    const LauncherRun run = launch({"--no-relaunch"}, {{"HV_TEST_OVERRIDE_LAUNCHER_VERSION", c.value}});
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    const bool updated = std::string(c.action) == "UPDATED";
    expect_report(run, "PASS", c.action, c.from, c.to, hex_sha(updated ? small_update_ : original_), false);
  }
}

TEST_F(HeadlessSelfUpdateTest, ReportOutCreatesItsDirectory) {
  announce(small_update_, "2.2.12");
  const fs::path out = dir_ / "reports" / "nested" / "self-update.json";
  const LauncherRun run = launch({"--report-out", launcher_path(out)});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_EQ(slurp(out), run.process.out);
}

// error_start is matched as a prefix, since the unreachable case ends with a system-dependent
// reason.
struct RejectCase {
  const char* name;
  std::string content;  // the published file
  std::optional<Fault> download_fault;
  std::vector<EnvChange> env;
  bool server_down;
  std::string error_start;
};

// A chunked download whose body differs from the signed size by `extra` bytes: +1 sends one byte
// too many, -1 one too few.
Fault chunked(std::int64_t extra) {
  Fault f;
  f.delivery = Delivery::Chunked;
  f.extra_bytes = extra;
  return f;
}

TEST_F(HeadlessSelfUpdateTest, RejectionsReportAndExitWithOne) {
  const std::string& update = small_update_;
  const std::string n = std::to_string(update.size());
  const std::string meta_url = server_.url() + "/api/v1/dist/launcher-meta.json";
  // The executable magic of this build, a foreign header and what the check says of it.
  const bool pe = launcher_is_windows();
  // Three bytes of this build's executable magic, fewer than the header check reads.
  const std::string truncated = pe ? std::string("MZ\x90", 3) : std::string("\x7f" "EL", 3);
  // The other platform's header padded with zeros, so the file is long enough but carries the
  // wrong magic.
  const std::string foreign = pe ? "\x7f" "ELF" + std::string(200, '\0') : "MZ" + std::string(200, '\0');
  const std::string foreign_error =
      pe ? "Invalid Windows PE executable magic [0x7f, 0x45]: expected 'MZ' [0x4d, 0x5a]"
         : "Invalid ELF executable magic [0x4d, 0x5a, 0x00, 0x00]: expected '\\x7fELF' [0x7f, 0x45, 0x4c, 0x46]";
  const std::array<RejectCase, 6> cases{{
      {"body one byte too long",
       update,
       chunked(1),
       {},
       false,
       "Launcher stream exceeded signed size " + n + " bytes (got " + std::to_string(update.size() + 1) + " bytes)"},
      {"body one byte too short",
       update,
       chunked(-1),
       {},
       false,
       "Downloaded launcher size mismatch: expected " + n + " bytes, got " + std::to_string(update.size() - 1) +
           " bytes"},
      {"three bytes with the magic",
       truncated,
       std::nullopt,
       {},
       false,
       "Downloaded launcher binary is too truncated (3 bytes) to contain executable magic"},
      {"foreign header",
       foreign,
       std::nullopt,
       {},
       false,
       foreign_error},
      {"version override not strict",
       update,
       std::nullopt,
       {{"HV_TEST_OVERRIDE_LAUNCHER_VERSION", "2.2"}},
       false,
       "Invalid current launcher SemVer: Invalid strict SemVer '2.2': expected MAJOR.MINOR.PATCH"},
      {"server unreachable",
       update,
       std::nullopt,
       {},
       true,
       "Failed connecting to launcher self-update endpoint " + meta_url + ": "},
  }};
  // Faults are cleared per case so one case's download fault cannot reach the next; stopping the
  // server cannot be undone, so the unreachable case must stay last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    announce(c.content, "2.2.13");
    server_.faults().clear();
    if (c.download_fault) server_.faults().set(Endpoint::Download, {*c.download_fault});
    if (c.server_down) server_.stop();

    const LauncherRun run = launch({}, c.env);
    EXPECT_EQ(run.process.exit_code, 1);
    // Only the strict-SemVer case sets an environment change, and it reports its override "2.2" as
    // the from version.
    const std::string from = c.env.empty() ? "2.2.12" : "2.2";
    expect_report(run, "REJECTED", "REJECTED", from, "", hex_sha(original_), false);
    const std::string error = run.report.value("error", "");
    EXPECT_THAT(error, StartsWith(c.error_start));
    // Standard error holds exactly the report's error, prefixed and on one line.
    EXPECT_EQ(run.process.err, "SELF-UPDATE REJECTED: " + error + "\n");
    // A rejection leaves the executable untouched and neither a staged ".new" nor a retired ".old"
    // behind.
    EXPECT_TRUE(slurp(exe_) == original_) << "content of " << exe_;
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(retired()));
  }
}

}  // namespace
}  // namespace orv::test
