// The headless sync run end to end: the real launcher against the test distribution
// server on loopback, with the swarm disabled. Each test checks what a user sees (exit
// code, the report line and file, standard error) and what lands on disk.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/report.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::array<const char*, 22> kReportKeys{
    "status",           "version",           "installDir",          "peerId",
    "p2pTcpPort",       "p2pUdpPort",        "totalChunks",         "chunksFromP2p",
    "chunksFromWebseed", "bytesFromP2p",     "bytesFromWebseed",    "zstdBytesFromP2p",
    "zstdBytesFromWebseed", "bytesUploadedP2p", "chunksUploadedP2p", "rejectedCorruptP2pChunks",
    "bannedPeers",      "reusedLocalChunks", "reusedLocalPercent",  "verifiedFiles",
    "totalBytes",       "elapsedSec"};


// A file's identity and modification time: unchanged means it was not rewritten.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Hashes of the complete chunk files in the cache (final names only).
std::set<std::string> cached_chunks(const fs::path& install) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(install / ".hv_chunks", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 68 && name.ends_with(".zst")) out.insert(name.substr(0, 64));
  }
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set";
    TreeSpec spec;
    spec.total_bytes = 24 << 20;
    spec.file_count = 7;
    spec.seed = 11;
    ASSERT_TRUE(write_release_tree(release_, spec));
    start_server(release_);
  }

  void start_server(const fs::path& release) {
    auto server = serve_release(release);
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }

  ProcessResult run(const std::vector<std::string>& extra = {}) {
    auto done = run_process(webseed_sync_args(*server_, install_, extra), {}, std::chrono::seconds(180), dir_.path());
    EXPECT_TRUE(done) << done.error().chain();
    return done ? *done : ProcessResult{};
  }

  // Runs a sync that must succeed and returns its report line, parsed.
  ordered_json run_ok(const std::vector<std::string>& extra = {}) {
    const ProcessResult r = run(extra);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line: " << r.out;
    auto report = ordered_json::parse(r.out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << r.out;
    return report;
  }

  nlohmann::json release_state() { return server_->state().value_or(nlohmann::json::object())["release"]; }

  TempDir dir_;
  fs::path release_ = dir_ / "release";
  fs::path install_ = dir_ / "install";
  std::unique_ptr<TestServer> server_;
};

TEST_F(SyncTest, FreshSyncInstallsTheReleaseAndReportsIt) {
  const fs::path report_file = dir_ / "out" / "report.json";
  const OrderedReport report = run_ok({"--report-out", launcher_path(report_file)});
  const auto release = release_state();

  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAreArray(kReportKeys));
  EXPECT_EQ(report["status"], "PASS");
  EXPECT_EQ(report["version"], "1.0.0");
  EXPECT_EQ(report["installDir"], launcher_path(install_));
  EXPECT_EQ(report["peerId"], "p2p-disabled");
  EXPECT_EQ(report["p2pTcpPort"], 0);
  EXPECT_EQ(report["p2pUdpPort"], 0);
  EXPECT_EQ(report["totalChunks"], release["chunks"]);
  EXPECT_EQ(report["chunksFromWebseed"], release["chunks"]);
  // The two workers never fetch one chunk twice.
  EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(0), release["chunks"]);
  EXPECT_EQ(report["zstdBytesFromWebseed"], release["totalZstdBytes"]);
  EXPECT_EQ(report["chunksFromP2p"], 0);
  EXPECT_EQ(report["reusedLocalChunks"], 0);
  EXPECT_EQ(report["verifiedFiles"], release["files"]);
  EXPECT_EQ(report["totalBytes"], release["totalBytes"]);
  EXPECT_TRUE(report["reusedLocalPercent"].is_number_float());
  EXPECT_TRUE(report["elapsedSec"].is_number_float());
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));

  // The report file holds the same report, pretty-printed, and no temporary is left.
  const std::string file = read_file(report_file).value_or("");
  EXPECT_THAT(file, StartsWith("{\n  \"status\": \"PASS\",\n  \"version\": \"1.0.0\",\n"));
  EXPECT_TRUE(file.ends_with("\n}")) << file;
  EXPECT_EQ(ordered_json::parse(file, nullptr, false), report);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "report.json.tmp"));
}

TEST_F(SyncTest, SecondSyncReusesAPartlyChangedInstall) {
  run_ok();
  // Change the middle of the largest file, add a file, keep the rest.
  fs::path largest;
  for (const auto& e : fs::recursive_directory_iterator(release_)) {
    if (e.is_regular_file() && (largest.empty() || e.file_size() > fs::file_size(largest))) largest = e.path();
  }
  auto content = read_file(largest);
  ASSERT_TRUE(content);
  const std::size_t middle = content->size() / 2;
  const Bytes patch = make_content(300 * 1024, 99);
  content->replace(middle, patch.size(), std::string(patch.begin(), patch.end()));
  ASSERT_TRUE(write_file(largest, *content));
  ASSERT_TRUE(write_file(release_ / "Content" / "Added.pak", make_content(3 << 20, 77)));
  ASSERT_TRUE(server_->publish(release_, "1.1.0"));

  const std::string changed = fs::relative(largest, release_).generic_string();
  std::map<std::string, FileStamp> before;
  for (const auto& [rel, digest] : tree_digests(install_)) {
    if (rel != changed) before[rel] = stamp(install_ / rel);
  }
  ASSERT_TRUE(server_->reset_counters());

  const OrderedReport report = run_ok();
  EXPECT_EQ(report["version"], "1.1.0");
  const std::uint64_t total = report["totalChunks"], reused = report["reusedLocalChunks"],
                      fetched = report["chunksFromWebseed"];
  EXPECT_GT(reused, 0u);
  EXPECT_GT(fetched, 0u);
  EXPECT_EQ(reused + fetched, total);
  EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(0), fetched);
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
  for (const auto& [rel, was] : before) EXPECT_EQ(stamp(install_ / rel), was) << rel << " was rewritten";
}

TEST_F(SyncTest, IntactInstallIsVerifiedWithoutDownloadingOrRewriting) {
  run_ok();
  std::map<std::string, FileStamp> before;
  for (const auto& [rel, digest] : tree_digests(install_)) before[rel] = stamp(install_ / rel);
  ASSERT_TRUE(server_->reset_counters());

  const OrderedReport report = run_ok();
  EXPECT_EQ(report["chunksFromWebseed"], 0);
  EXPECT_EQ(report["reusedLocalChunks"], report["totalChunks"]);
  EXPECT_EQ(report["reusedLocalPercent"], 100.0);
  EXPECT_EQ(report["verifiedFiles"], release_state()["files"]);
  EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(99), 0u);
  for (const auto& [rel, was] : before) EXPECT_EQ(stamp(install_ / rel), was) << rel;
}

TEST_F(SyncTest, EmptyReleaseIsCompleteWithFullReuse) {
  TempDir empty_release;
  ASSERT_TRUE(write_file(empty_release / "UEHalvorn.exe", std::string_view()));
  ASSERT_TRUE(write_file(empty_release / "Config" / "Empty.ini", std::string_view()));
  ASSERT_TRUE(server_->publish(empty_release.path(), "0.0.1"));
  const ProcessResult r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"totalChunks\":0,"));
  EXPECT_THAT(r.out, HasSubstr("\"reusedLocalPercent\":100.0,"));
  EXPECT_THAT(r.out, HasSubstr("\"verifiedFiles\":2,"));
  EXPECT_EQ(fs::file_size(install_ / "Config" / "Empty.ini"), 0u);
}

// Failures end the process with code 1, nothing on standard output and the error on
// standard error.
TEST_F(SyncTest, FailuresExitWithCodeOneAndTheirMessage) {
  const std::string chunk_base = server_->url() + "/api/v1/dist/chunks/";
  struct Case {
    const char* name;
    nlohmann::json chunk_fault;
    std::vector<std::string> expected;  // substrings of standard error, in order
  };
  const std::array cases{
      Case{"404", {{"status", 404}}, {"Error: VU8 WebSeed download failed (" + chunk_base, "): HTTP 404 Not Found from " + chunk_base}},
      Case{"corrupt", {{"corrupt", 5}}, {"Error: WebSeed verification failed: Corrupt or tampered chunk rejected: "}},
      Case{"oversized",
           {{"padTo", 8 * 1024 * 1024 + 1}},
           {"Error: VU8 WebSeed download failed (" + chunk_base, "): WebSeed chunk exceeded 8 MiB compressed limit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->control({{"clearFaults", true}, {"resetCounters", true}, {"faults", {{"chunks", c.chunk_fault}}}}));
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.expected.front()));
    for (const auto& part : c.expected) EXPECT_THAT(r.err, HasSubstr(part));
    if (std::string(c.name) == "corrupt") {
      EXPECT_GE(server_->count(Endpoint::Chunks).value_or(0), 6u);
    }
  }
}

TEST_F(SyncTest, FiveCorruptRepliesAreRetriedAndTheSyncSucceeds) {
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.times = 5, .corrupt = 5}));
  const OrderedReport report = run_ok();
  EXPECT_EQ(report["chunksFromWebseed"], report["totalChunks"]);
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
}

TEST_F(SyncTest, UnreachableServerAndUnwritableReportFail) {
  const ProcessResult unreachable = [&] {
    auto argv = webseed_sync_args(*server_, install_);
    *std::find(argv.begin(), argv.end(), server_->url()) = "http://127.0.0.1:1";
    return run_process(argv, {}, std::chrono::seconds(60), dir_.path()).value_or(ProcessResult{});
  }();
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_THAT(unreachable.err,
              StartsWith("Error: Failed connecting to VU8 distribution endpoint http://127.0.0.1:1/api/v1/dist/manifest.json"));

  // The report's directory cannot be created: the sync fails after the release is complete.
  ASSERT_TRUE(write_file(dir_ / "blocker", std::string_view("x")));
  const ProcessResult blocked = run({"--report-out", launcher_path(dir_ / "blocker" / "report.json")});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_THAT(blocked.err, StartsWith("Error: "));
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
}

// The health reply's key becomes the pinned key of the manifest check, so a key that
// differs from the envelope's fails the sync; a reply that is unreadable or too slow
// counts as no reply, and a blank pinned option keeps the reply's key out.
TEST_F(SyncTest, HealthKeyIsPinnedOnlyFromAGoodReply) {
  const std::string other_key(64, 'a');
  struct Case {
    const char* name;
    nlohmann::json health;  // fields merged into the default reply
    nlohmann::json fault;   // on the health endpoint
    std::vector<std::string> extra_args;
    bool ok;
  };
  const std::array cases{
      Case{"key from the reply", {{"publicKeyHex", other_key}}, nullptr, {}, false},
      Case{"negative count", {{"publicKeyHex", other_key}, {"onlinePlayers", -1}}, nullptr, {}, true},
      Case{"port above 65535", {{"publicKeyHex", other_key}, {"relayUdpPort", 70000}}, nullptr, {}, true},
      Case{"reply after the limit", {{"publicKeyHex", other_key}}, {{"delayMs", 2500}}, {}, true},
      Case{"blank pinned option", {{"publicKeyHex", other_key}}, nullptr, {"--pinned-pubkey-hex", "  "}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->control({{"health", nullptr}, {"clearFaults", true}}));
    ASSERT_TRUE(server_->control({{"health", c.health}, {"faults", {{"health", c.fault}}}}));
    if (c.ok) {
      const OrderedReport report = run_ok(c.extra_args);
      EXPECT_EQ(report["status"], "PASS");
      continue;
    }
    const ProcessResult r = run(c.extra_args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: Envelope publicKeyHex ("));
    EXPECT_THAT(r.err, HasSubstr(") does not match pinned public key (" + other_key + ")"));
  }
}

// An install directory whose path, and every file path in it, is longer than the 260
// characters of Windows' classic path limit.
TEST_F(SyncTest, InstallPathLongerThanTheClassicWindowsLimit) {
  install_ = dir_ / std::string(120, 'l') / std::string(120, 'o') / "install";
  ASSERT_GT(launcher_path(install_).size(), 260u);
  const OrderedReport report = run_ok();
  EXPECT_EQ(report["installDir"], launcher_path(install_));
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
  const OrderedReport again = run_ok();
  EXPECT_EQ(again["reusedLocalChunks"], again["totalChunks"]);
}

// An install directory named in letters beyond ASCII: the release lands in that folder
// (Windows once read the name's UTF-8 bytes in its code page and made another folder).
TEST_F(SyncTest, InstallDirectoryNamedBeyondAscii) {
  const fs::path folder(u8"Spiel J\u00f6rg \u2713");
  install_ = dir_ / folder / "install";
  const auto entries = [&] {
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename());
    return names;
  };
  const std::set<fs::path> before = entries();
  const OrderedReport report = run_ok();
  std::set<fs::path> added = entries();
  for (const fs::path& name : before) added.erase(name);
  EXPECT_EQ(added, std::set<fs::path>{folder}) << "the sync made no other folder beside the install";
  EXPECT_EQ(report["installDir"], launcher_path(install_));
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
}

// Read-only files and folders in the install (the Windows build sees the read-only
// attribute, which wine keeps as missing write bits): a read-only file with the wrong
// content is replaced, one with the right content keeps its content and stays
// read-only, and a read-only folder does not stop the files in it from being replaced.
TEST_F(SyncTest, ReadOnlyFilesAndFoldersInTheInstall) {
  run_ok();
  constexpr auto kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  std::vector<std::string> nested;
  std::string top;
  for (const auto& [rel, digest] : tree_digests(install_)) {
    if (rel.find('/') == std::string::npos) {
      top = rel;
    } else {
      nested.push_back(rel);
    }
  }
  ASSERT_GE(nested.size(), 2u);
  ASSERT_FALSE(top.empty());
  const fs::path damaged = install_ / top;
  const fs::path intact = install_ / nested[0];
  const fs::path in_folder = install_ / nested[1];
  const fs::path folder = in_folder.parent_path();
  for (const fs::path& file : {damaged, in_folder}) {
    auto content = read_file(file);
    ASSERT_TRUE(content && !content->empty());
    (*content)[content->size() / 2] ^= 0x5a;
    ASSERT_TRUE(write_file(file, *content));
  }
  fs::permissions(damaged, kReadOnly);
  fs::permissions(intact, kReadOnly);
  fs::permissions(folder, kReadOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);

  const OrderedReport report = run_ok();
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(report["status"], "PASS");
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
  EXPECT_EQ(fs::status(intact).permissions() & fs::perms::owner_write, fs::perms::none) << intact;
}

// A sync killed while it downloads leaves verified chunks in its cache; the next sync
// reuses every one of them and completes the install.
TEST_F(SyncTest, KilledSyncResumesFromItsCache) {
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.delay_ms = 150}));
  SpawnOptions quiet;
  quiet.cwd = dir_.path();
  quiet.out = Stream::Null;
  quiet.err = Stream::Null;
  auto child = ChildProcess::spawn(webseed_sync_args(*server_, install_), quiet);
  ASSERT_TRUE(child) << child.error().chain();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cached_chunks(install_).size() < 3 && !child->exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(child->exited()) << "the sync ended before it could be killed";
  ASSERT_EQ(::kill(-child->pid(), SIGKILL), 0);
  const auto killed = child->finish(std::chrono::seconds(10));
  EXPECT_EQ(killed.status.signal, SIGKILL);

  const std::set<std::string> cached = cached_chunks(install_);
  const std::uint64_t total = release_state()["chunks"];
  ASSERT_GE(cached.size(), 3u);
  ASSERT_LT(cached.size(), total);
  ASSERT_TRUE(server_->control({{"clearFaults", true}, {"resetCounters", true}}));

  const OrderedReport report = run_ok();
  const std::uint64_t reused = report["reusedLocalChunks"], fetched = report["chunksFromWebseed"];
  EXPECT_GE(reused, cached.size());
  EXPECT_EQ(reused + fetched, total);
  for (const auto& hash : cached) EXPECT_EQ(server_->chunk_requests(hash).value_or(99), 0u) << hash;
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
}

// Whether a staging file of the assembly exists in the install (the cache aside).
bool staging_file_exists(const fs::path& install) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(install, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".hv_chunks") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename().string().ends_with(".part")) return true;
  }
  return false;
}

// A sync killed while chunks arrive, or while the assembly builds files side by side,
// leaves every release file either as it was or complete, never in between; the next
// sync completes the install and leaves no staging file behind.
TEST_F(SyncTest, KilledWhileDownloadingOrAssemblingResumesToACorrectInstall) {
  // A file long enough to be written piece by piece while its chunks arrive.
  ASSERT_TRUE(write_file(release_ / "Content" / "Long.pak", make_content(12 << 20, 78)));
  ASSERT_TRUE(server_->publish(release_, "1.1.0"));
  // Every release file is there with older contents, so that every one is replaced.
  const std::map<std::string, std::string> released = tree_digests(release_);
  std::uint64_t seed = 500;
  for (const auto& [rel, digest] : released) ASSERT_TRUE(write_file(install_ / rel, make_content(200 * 1024, ++seed)));
  const std::map<std::string, std::string> old = tree_digests(install_);
  const std::uint64_t total = release_state()["chunks"];
  SpawnOptions quiet;
  quiet.cwd = dir_.path();
  quiet.out = Stream::Null;
  quiet.err = Stream::Null;

  // Starts a sync and kills it once `moment` holds; false when the sync ended first.
  // Bounded: 60 s in steps of 1 ms.
  auto kill_when = [&](const std::function<bool()>& moment) -> bool {
    auto child = ChildProcess::spawn(webseed_sync_args(*server_, install_), quiet);
    EXPECT_TRUE(child) << child.error().chain();
    if (!child) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!moment() && !child->exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (child->exited()) return false;
    EXPECT_EQ(::kill(-child->pid(), SIGKILL), 0);
    EXPECT_EQ(child->finish(std::chrono::seconds(10)).status.signal, SIGKILL);
    return true;
  };
  // Every release file as it was or as released; the names of those replaced.
  auto replaced_files = [&] {
    std::set<std::string> replaced;
    for (const auto& [rel, digest] : released) {
      const std::string now = sha256_file(install_ / rel).value_or("missing");
      EXPECT_TRUE(now == old.at(rel) || now == digest) << rel << " is neither its old content nor the release's";
      if (now == digest) replaced.insert(rel);
    }
    return replaced;
  };

  // While chunks arrive (slowed so that the kill lands among them), then while they
  // arrive and the long file is being written piece by piece.
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.delay_ms = 100}));
  ASSERT_TRUE(kill_when([&] { return cached_chunks(install_).size() >= 2; })) << "the sync ended before the kill";
  EXPECT_TRUE(replaced_files().empty());
  ASSERT_TRUE(kill_when([&] { return fs::exists(install_ / "Content" / "Long.pak.part"); }))
      << "the sync ended before the kill";
  EXPECT_LT(cached_chunks(install_).size(), total);
  EXPECT_TRUE(replaced_files().empty());
  ASSERT_TRUE(server_->clear_faults());

  // While the assembly builds and renames files: every chunk is there and a staging
  // file exists. A sync that ends before the kill has replaced every file; the old
  // contents are put back for the next try.
  bool killed_in_assembly = false;
  for (int attempt = 0; attempt < 8 && !killed_in_assembly; ++attempt) {
    killed_in_assembly =
        kill_when([&] { return cached_chunks(install_).size() == total && staging_file_exists(install_); });
    (void)replaced_files();
    if (!killed_in_assembly) {
      seed = 500;
      for (const auto& [rel, digest] : released) ASSERT_TRUE(write_file(install_ / rel, make_content(200 * 1024, ++seed)));
    }
  }
  ASSERT_TRUE(killed_in_assembly) << "no kill landed while a file was being built";
  EXPECT_EQ(cached_chunks(install_).size(), total);

  const OrderedReport report = run_ok();
  EXPECT_EQ(report["status"], "PASS");
  EXPECT_EQ(tree_digests(install_), released);
}

}  // namespace
}  // namespace orv::test
