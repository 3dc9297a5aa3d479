// The headless sync against a hostile install directory or release, end to end: the
// real launcher and the test distribution server on loopback, swarm disabled. Nothing
// outside the install directory may change, a bad cache file may not break a sync, and
// success is reported only when every release file is in place.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Everything under `dir` without following links: relative path -> "dir", "link:<to>"
// or the SHA-256 of a regular file. The chunk cache is left out unless asked for.
std::map<std::string, std::string> snapshot(const fs::path& dir, bool with_cache = true) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    if (!with_cache && it->path().filename() == ".hv_chunks") {
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = sha256_file(it->path()).value_or("?");
    }
  }
  return out;
}

class ContainmentSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set"; }

  void publish(const TreeSpec& spec, const std::function<void(const fs::path&)>& extra = {}) {
    ASSERT_TRUE(write_release_tree(release_, spec));
    if (extra) extra(release_);
    auto server = serve_release(release_);
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }

  std::vector<std::string> sync_argv() const {
    return webseed_sync_args(*server_, install_);
  }

  ProcessResult sync() {
    auto done = run_process(sync_argv(), {}, std::chrono::seconds(180), dir_.path());
    EXPECT_TRUE(done) << done.error().chain();
    return done ? *done : ProcessResult{};
  }

  void expect_synced(const ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(report.value("status", ""), "PASS") << r.out;
    EXPECT_EQ(snapshot(install_, false), snapshot(release_)) << r.err;
  }

  TempDir dir_;
  fs::path release_ = dir_ / "release";
  fs::path install_ = dir_ / "install";
  fs::path outside_ = dir_ / "outside";
  std::unique_ptr<TestServer> server_;
};

TEST_F(ContainmentSyncTest, ReleasePathsThatLookLikeStagingNamesAllLandInPlace) {
  TreeSpec spec;
  spec.total_bytes = 2 << 20;
  spec.file_count = 3;
  publish(spec, [](const fs::path& release) {
    ASSERT_TRUE(write_file(release / "x", make_content(70000, 1)));
    ASSERT_TRUE(write_file(release / "x.part", make_content(50000, 2)));
    ASSERT_TRUE(write_file(release / "Maps" / "y.part", make_content(40000, 3)));
    ASSERT_TRUE(write_file(release / "Maps" / "y", make_content(60000, 4)));
  });
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("sync " + std::to_string(run + 1));
    expect_synced(sync());
  }
}

TEST_F(ContainmentSyncTest, PlantedLinksNeverLeadWritesOutside) {
  TreeSpec spec;
  spec.total_bytes = 3 << 20;
  spec.file_count = 4;
  publish(spec);
  // A folder and a file of the release to plant links in place of.
  fs::path folder, file;
  for (const auto& e : fs::recursive_directory_iterator(release_)) {
    const fs::path rel = fs::relative(e.path(), release_);
    if (e.is_directory() && folder.empty()) folder = rel;
    if (e.is_regular_file() && file.empty()) file = rel;
  }
  ASSERT_FALSE(folder.empty());
  ASSERT_FALSE(file.empty());
  const fs::path victim = outside_ / "victim.bin";
  struct Plant {
    std::string name;
    std::function<void()> plant;
    // A POSIX symbolic link: the Windows build meets reparse points instead, which
    // wine cannot make, and wine shows a POSIX link to a Windows program as the file or
    // folder it leads to. Those cases stay with the Linux build.
    bool symlink = true;
  };
  const std::vector<Plant> plants{
      {"release folder -> outside folder", [&] { fs::create_directory_symlink(outside_, install_ / folder); }},
      {"release folder -> install's parent", [&] { fs::create_directory_symlink("..", install_ / folder); }},
      {"cache folder -> outside folder",
       [&] { fs::create_directory_symlink(outside_ / "cache", install_ / ".hv_chunks"); }},
      {"staging name hard-linked to an outside file",
       [&] {
         fs::create_directories((install_ / file).parent_path());
         fs::create_hard_link(victim, install_ / (file.string() + ".part"));
       },
       false},
      {"release file -> outside file with the right bytes",
       [&] {
         fs::copy_file(release_ / file, outside_ / "good.bin");
         fs::create_directories((install_ / file).parent_path());
         fs::create_symlink(outside_ / "good.bin", install_ / file);
       }},
  };
  for (const Plant& p : plants) {
    if (p.symlink && launcher_is_windows()) continue;
    SCOPED_TRACE(p.name);
    fs::remove_all(install_);
    fs::remove_all(outside_);
    fs::create_directories(install_);
    ASSERT_TRUE(write_file(victim, make_content(5000, 9)));
    ASSERT_TRUE(write_file(outside_ / "cache" / "keep.bin", make_content(100, 8)));
    p.plant();
    // Everything beside the install directory: the outside folder, the release, the
    // working folder of the launcher.
    auto beside = [&] {
      auto all = snapshot(dir_.path());
      std::erase_if(all, [](const auto& kv) { return kv.first == "install" || kv.first.starts_with("install/"); });
      return all;
    };
    const auto before = beside();
    const ProcessResult r = sync();
    expect_synced(r);
    EXPECT_EQ(beside(), before);
  }
}

// Entries of a snapshot at `path` or below it.
std::map<std::string, std::string> below(const std::map<std::string, std::string>& all, const std::string& path) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, what] : all) {
    if (rel == path || rel.starts_with(path + "/")) out.emplace(rel, what);
  }
  return out;
}

// Links that stay inside the install directory are no release content either: a folder
// link on the way to release files is replaced by a real folder even where it leads to
// the right files, settled long before the sync, and a file link by the file. What a
// link led to stays as it was.
TEST_F(ContainmentSyncTest, LinksThatStayInsideAreReplacedNotFollowed) {
  if (launcher_is_windows()) GTEST_SKIP() << "POSIX symbolic links: wine shows them as what they lead to";
  TreeSpec spec;
  spec.total_bytes = 1 << 20;
  spec.file_count = 2;
  publish(spec, [](const fs::path& release) {
    ASSERT_TRUE(write_file(release / "data" / "sub" / "a.bin", make_content(70000, 5)));
    ASSERT_TRUE(write_file(release / "c.bin", make_content(30000, 6)));
  });
  struct Plant {
    std::string name;
    std::function<void()> plant;
    std::string kept;  // what the link leads to
  };
  const std::vector<Plant> plants{
      {"release folder -> a sibling folder holding its files",
       [&] {
         fs::copy(release_ / "data", install_ / "b", fs::copy_options::recursive);
         fs::create_directory_symlink("b", install_ / "data");
       },
       "b"},
      {"release folder -> the install directory",
       [&] {
         fs::copy(release_ / "data" / "sub", install_ / "sub", fs::copy_options::recursive);
         fs::create_directory_symlink(".", install_ / "data");
       },
       "sub"},
      {"release file -> another file inside with its bytes",
       [&] {
         fs::copy_file(release_ / "c.bin", install_ / "d.bin");
         fs::create_symlink("d.bin", install_ / "c.bin");
       },
       "d.bin"},
  };
  const auto release = snapshot(release_);
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    p.plant();
    const auto kept_before = below(snapshot(install_), p.kept);
    ASSERT_FALSE(kept_before.empty());
    // The scan trusts its verdict on a file changed more than a file system's time step
    // (at most three seconds) before it, as for an install left alone since its last sync.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const ProcessResult r = sync();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("status", ""), "PASS") << r.out;
    const auto installed = snapshot(install_, false);
    for (const auto& [rel, what] : release) {
      const auto it = installed.find(rel);
      EXPECT_EQ(it == installed.end() ? "missing" : it->second, what) << rel;
    }
    EXPECT_EQ(below(installed, p.kept), kept_before);
  }
}

// Release paths that Windows would map onto another file: names that differ only in
// case (also beyond ASCII), a trailing dot or space, a device name. The Windows build
// refuses such a release with the rule and the path before it writes anything into the
// install directory; the Linux build, where each is a file of its own, installs it.
TEST_F(ContainmentSyncTest, ReleaseNamesWindowsWouldMergeAreRefusedThereBeforeAnyWrite) {
  TreeSpec spec;
  spec.total_bytes = 1 << 20;
  spec.file_count = 2;
  publish(spec);
  struct Case {
    const char* name;
    std::vector<std::string> files;  // added to a copy of the release
    std::string error;               // part of the Windows build's message
  };
  const std::vector<Case> cases{
      {"files differing in case", {"Maps/Level.pak", "Maps/level.pak"}, "name the same file on Windows"},
      {"folders differing in case", {"Maps/a.pak", "MAPS/b.pak"}, "name the same folder on Windows"},
      {"file and folder differing in case", {"Saves", "saves/one.sav"}, "name the same file on Windows"},
      {"non-ASCII letters differing in case",
       {"Maps/\xc3\x84rger.pak", "Maps/\xc3\xa4rger.pak"},
       "name the same file on Windows"},
      {"trailing dot", {"Config/Game.ini."}, "has a name ending in a dot or a space, which Windows would drop: Game.ini."},
      // (A space at the end of the whole path is trimmed off by the path rule, everywhere.)
      {"folder with a trailing space", {"Saves /one.sav"}, "which Windows would drop: Saves "},
      {"device name with an extension", {"Logs/CON.txt"}, "uses the reserved Windows device name CON.txt"},
      {"numbered device name", {"com1"}, "uses the reserved Windows device name com1"},
      {"device name as a folder", {"nul/x.bin"}, "uses the reserved Windows device name nul"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path release = dir_ / ("release-" + std::to_string(++n));
    fs::copy(release_, release, fs::copy_options::recursive);
    std::uint64_t seed = 40;
    for (const auto& rel : c.files) ASSERT_TRUE(write_file(release / rel, make_content(3000, ++seed)));
    ASSERT_TRUE(server_->publish(release, "1.0." + std::to_string(n)));
    fs::remove_all(install_);
    const ProcessResult r = sync();
    if (!launcher_is_windows()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(snapshot(install_, false), snapshot(release)) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << r.err;
    for (const auto& [rel, what] : snapshot(install_)) EXPECT_EQ(what, "dir") << rel << " was written";
  }
}

// The chunk cache is the launcher's own: whatever stands where a cache file, one of the
// cache's folders or the cache itself belongs gives way to what belongs there, and the
// sync passes with the release's bytes. Nothing a planted link leads to changes.
TEST_F(ContainmentSyncTest, ObstaclesInTheChunkCacheGiveWay) {
  TreeSpec spec;
  spec.total_bytes = 2 << 20;
  spec.file_count = 3;
  publish(spec);
  auto state = server_->state();
  ASSERT_TRUE(state) << state.error().chain();
  const std::string hash = (*state)["release"]["chunkHashes"].at(0).get<std::string>();
  const fs::path cache = install_ / ".hv_chunks";
  const fs::path file = cache / hash.substr(0, 2) / (hash + ".zst");
  const fs::path folder = file.parent_path();
  const fs::path victim = outside_ / "victim.bin";
  struct Plant {
    std::string name;
    std::function<void()> plant;
    bool posix_only = false;  // a POSIX link or pipe (see PlantedLinksNeverLeadWritesOutside)
  };
  const std::vector<Plant> plants{
      {"folder holding files and links where a cache file belongs",
       [&] {
         fs::create_directories(file / "deeper");
         ASSERT_TRUE(write_file(file / "deeper" / "x.zst", make_content(100, 3)));
         fs::create_directory_symlink(outside_, file / "to-outside");
         fs::create_symlink(victim, file / "deeper" / "to-victim");
       },
       true},
      {"empty folder where a cache file belongs", [&] { fs::create_directories(file); }},
      {"link to an outside file where a cache file belongs",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(victim, file);
       },
       true},
      {"pipe where a cache file belongs",
       [&] {
         fs::create_directories(folder);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       true},
      {"file where a cache folder belongs",
       [&] {
         fs::create_directories(cache);
         ASSERT_TRUE(write_file(folder, make_content(100, 4)));
       }},
      {"link to an outside folder where a cache folder belongs",
       [&] {
         fs::create_directories(cache);
         fs::create_directory_symlink(outside_, folder);
       },
       true},
      {"pipe where a cache folder belongs",
       [&] {
         fs::create_directories(cache);
         ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
       },
       true},
      {"file where the cache belongs", [&] { ASSERT_TRUE(write_file(cache, make_content(100, 5))); }},
  };
  for (const Plant& p : plants) {
    if (p.posix_only && launcher_is_windows()) continue;
    SCOPED_TRACE(p.name);
    fs::remove_all(install_);
    fs::remove_all(outside_);
    fs::create_directories(install_);
    ASSERT_TRUE(write_file(victim, make_content(5000, 9)));
    p.plant();
    const auto outside_before = snapshot(outside_);
    expect_synced(sync());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(snapshot(outside_), outside_before);
  }
}

// Runs the launcher alone (not through run_process, so that its own resource usage can
// be read): the result with its standard output, and its peak resident memory.
struct MeasuredRun {
  ProcessResult result;
  std::uint64_t peak_rss = 0;  // bytes
};

MeasuredRun run_measured(const std::vector<std::string>& argv, const fs::path& out_file) {
  MeasuredRun m;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return m;
  int status = 0;
  rusage usage{};
  // Bounded: three minutes in steps of 50 ms, then the launcher is killed.
  for (int waited = 0; ::wait4(pid, &status, WNOHANG, &usage) == 0; ++waited) {
    if (waited == 3600) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      m.result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  m.result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.result.out = read_file(out_file).value_or("");
  m.peak_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return m;
}

TEST_F(ContainmentSyncTest, HugeSparseCacheFileNeitherBreaksASyncNorGrowsMemory) {
  TreeSpec spec;
  spec.total_bytes = 6 << 20;
  spec.file_count = 4;
  publish(spec);
  expect_synced(sync());
  // Every later sync must take the chunk from elsewhere: drop the installed files and
  // plant a 6 GiB sparse file (a valid frame followed by holes) at a cache path.
  fs::path planted;
  for (const auto& e : fs::recursive_directory_iterator(install_ / ".hv_chunks")) {
    if (e.is_regular_file() && e.path().extension() == ".zst") planted = e.path();
  }
  ASSERT_FALSE(planted.empty());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("sync with the planted file " + std::to_string(run + 1));
    for (const auto& e : fs::directory_iterator(install_)) {
      if (e.path().filename() != ".hv_chunks") fs::remove_all(e.path());
    }
    if (!fs::exists(planted)) {
      ASSERT_TRUE(write_file(planted, "x"));
    }
    fs::resize_file(planted, std::uint64_t{6} << 30);
    const MeasuredRun m = run_measured(sync_argv(), dir_ / "stdout.txt");
    expect_synced(m.result);
    RecordProperty("launcher_peak_rss_bytes", std::to_string(m.peak_rss));
    std::printf("launcher peak RSS with a 6 GiB cache file planted: %.1f MiB\n",
                static_cast<double>(m.peak_rss) / (1 << 20));
    EXPECT_LT(m.peak_rss, std::uint64_t{300} << 20);
  }
}

// A stranger's huge file in the install directory is searched for chunks like any other
// file, range by range on several threads: the memory that takes stays bounded by the
// threads' buffers, not by the file.
TEST_F(ContainmentSyncTest, HugeSparseFileInTheInstallIsSearchedInBoundedMemory) {
  TreeSpec spec;
  spec.total_bytes = 6 << 20;
  spec.file_count = 4;
  publish(spec);
  expect_synced(sync());
  // Every chunk must come from elsewhere, so that the search reads the planted file.
  for (const auto& e : fs::directory_iterator(install_)) fs::remove_all(e.path());
  fs::create_directories(install_ / "Stray");
  ASSERT_TRUE(write_file(install_ / "Stray" / "huge.bin", "x"));
  fs::resize_file(install_ / "Stray" / "huge.bin", std::uint64_t{1} << 30);
  const MeasuredRun m = run_measured(sync_argv(), dir_ / "stdout.txt");
  // The planted file is no release file: it stays as it was, and the rest is the release.
  EXPECT_EQ(fs::file_size(install_ / "Stray" / "huge.bin"), std::uint64_t{1} << 30);
  fs::remove_all(install_ / "Stray");
  expect_synced(m.result);
  std::printf("launcher peak RSS with a 1 GiB file planted in the install: %.1f MiB\n",
              static_cast<double>(m.peak_rss) / (1 << 20));
  EXPECT_LT(m.peak_rss, std::uint64_t{300} << 20);
}

// A full disk during assembly: the sync fails naming the file, and nothing half-written
// is left in place. Needs a private mount namespace for a small tmpfs (root only).
TEST_F(ContainmentSyncTest, FullDiskDuringAssemblyNamesTheFileAndLeavesNothingHalfWritten) {
  // wine opens files in its server process, which stays outside this test's private
  // mount namespace and so writes past the small tmpfs.
  if (launcher_is_windows()) GTEST_SKIP() << "Linux build only: wine's file server does not see a private mount";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "cannot make mounts private";
  fs::create_directories(install_);
  // Room for the cache of the 4 MiB incompressible release but not for a second copy.
  if (::mount("tmpfs", install_.c_str(), "tmpfs", 0, "size=6m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{install_};
  TreeSpec spec;
  spec.total_bytes = 4 << 20;
  spec.file_count = 1;
  spec.text_fraction = 0.0;
  publish(spec);

  const ProcessResult r = sync();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("UEHalvorn.exe")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("No space left on device")) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "UEHalvorn.exe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "UEHalvorn.exe.part")));
}

}  // namespace
}  // namespace orv::test
