// The headless sync against mount points inside the install directory and against
// release paths longer than the system takes in one call: the real launcher and the test
// distribution server on loopback, swarm disabled. Each case runs twice: as the launcher
// runs on this kernel (openat2) and as it runs on a kernel without openat2 (the
// per-folder walk; the launcher is started under the without_openat2 wrapper, which
// makes the call fail with ENOSYS). Mounts are made in a private mount namespace (root
// only); the Windows build is not run here (wine's file server sees none of them).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/publisher.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class Resolve { Openat2, Walk };

std::string resolve_name(const ::testing::TestParamInfo<Resolve>& info) {
  return info.param == Resolve::Openat2 ? "Openat2" : "WalkWithoutOpenat2";
}

// Everything under `dir` without following links: relative path -> "dir", "link:<to>"
// or the SHA-256 of a regular file.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = sha256_file(it->path()).value_or("?");
    }
  }
  if (ec) out["<error>"] = ec.message();
  return out;
}

// The bytes of `rel` beneath `dir`, opened one folder at a time: the whole path may be
// longer than one open takes.
std::optional<std::string> read_beneath(const fs::path& dir, const std::string& rel) {
  int at = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  while (at >= 0) {
    const std::size_t slash = rel.find('/', start);
    const std::string name = rel.substr(start, slash - start);
    const int next = ::openat(at, name.c_str(), (slash == std::string::npos ? O_RDONLY : O_PATH | O_DIRECTORY) |
                                                    O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (at < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(at, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(at);
  return out;
}

// A mount made by a test, detached when it ends.
struct Mounted {
  fs::path at;
  Mounted() = default;
  explicit Mounted(fs::path p) : at(std::move(p)) {}
  Mounted(Mounted&& o) noexcept : at(std::exchange(o.at, {})) {}
  Mounted& operator=(Mounted&&) = delete;
  ~Mounted() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

class MountSyncTest : public ::testing::TestWithParam<Resolve> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set";
    if (launcher_is_windows()) GTEST_SKIP() << "Linux build only: wine's file server sees no private mount";
  }

  // A mount namespace of this test's own, so that its mounts leave the machine alone.
  void private_mounts() {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "cannot make mounts private";
  }

  void publish(const TreeSpec& spec, const std::function<void(const fs::path&)>& extra = {}) {
    ASSERT_TRUE(write_release_tree(release_, spec));
    if (extra) extra(release_);
    auto server = serve_release(release_);
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }

  ProcessResult sync() {
    std::vector<std::string> argv;
    if (GetParam() == Resolve::Walk) {
      std::error_code ec;
      argv.push_back((fs::read_symlink("/proc/self/exe", ec).parent_path() / "without_openat2").string());
    }
    for (std::string& word : webseed_sync_args(*server_, install_)) argv.push_back(std::move(word));
    auto done = run_process(argv, {}, std::chrono::seconds(180), dir_.path());
    EXPECT_TRUE(done) << done.error().chain();
    return done ? *done : ProcessResult{};
  }

  static void expect_passed(const ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(report.is_object() ? report.value("status", "") : "", "PASS") << r.out;
  }

  TempDir dir_;
  fs::path release_ = dir_ / "release";
  fs::path install_ = dir_ / "install";
  fs::path outside_ = dir_ / "outside";
  std::unique_ptr<TestServer> server_;
};

// A mount point anywhere inside the install directory (a folder bound in from the same
// file system, a second file system, a file bound over a release file): nothing is
// created, written, renamed or removed on the other side, and the sync fails naming the
// mount point as one.
TEST_P(MountSyncTest, MountPointsInsideTheInstallAreNeverWrittenAcross) {
  private_mounts();
  if (IsSkipped()) return;
  TreeSpec spec;
  spec.total_bytes = 1 << 20;
  spec.file_count = 5;
  publish(spec);
  // The release's files lie in Game/Config and Game/Content/Paks: folders the sync must
  // make inside Game.
  ASSERT_TRUE(fs::is_directory(release_ / "Game" / "Config"));
  struct Case {
    const char* name;
    fs::path at;  // the mount point, inside the install directory
    // Mounts something at `at`; returns the folder whose contents must not change.
    std::function<fs::path(const fs::path& at)> mount;
  };
  const auto bind = [](const fs::path& from, const fs::path& to) {
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  const std::vector<Case> cases{
      {"release folder bound from an outside folder", "Game",
       [&](const fs::path& at) {
         fs::create_directories(at);
         if (!bind(outside_, at)) return fs::path{};
         return outside_;
       }},
      {"release folder on a second file system", "Game",
       [&](const fs::path& at) {
         fs::create_directories(at);
         if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) return fs::path{};
         if (!write_file(at / "disk.bin", make_content(3000, 7))) return fs::path{};
         return at;
       }},
      {"cache folder bound from an outside folder", ".hv_chunks",
       [&](const fs::path& at) {
         fs::create_directories(at);
         if (!bind(outside_, at)) return fs::path{};
         return outside_;
       }},
      {"release file bound from an outside file", "UEHalvorn.exe",
       [&](const fs::path& at) {
         if (!write_file(at, "")) return fs::path{};
         if (!bind(outside_ / "keep.bin", at)) return fs::path{};
         return outside_;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(outside_);
    fs::create_directories(install_);
    ASSERT_TRUE(write_file(outside_ / "keep.bin", make_content(5000, 9)));
    ASSERT_TRUE(write_file(outside_ / "Config" / "mine.ini", "[mine]\n"));
    const fs::path at = install_ / c.at;
    const fs::path watched = c.mount(at);
    ASSERT_FALSE(watched.empty()) << "cannot mount at " << at;
    Mounted mounted(at);
    const auto before = snapshot(watched);

    const ProcessResult r = sync();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr(at.string())) << r.err;
    EXPECT_THAT(r.err, HasSubstr("is a mount point")) << r.err;
    EXPECT_EQ(snapshot(watched), before);
  }
}

// A release path of more than 4,096 bytes, made of names that each fit: the sync
// installs it, and a second sync finds it in place.
TEST_P(MountSyncTest, ReleasePathLongerThanOneCallTakesIsInstalled) {
  TreeSpec spec;
  spec.total_bytes = 1 << 20;
  spec.file_count = 3;
  const Bytes deep = make_content(100000, 21);
  // The publisher reads the release by whole paths, so the file is published under a
  // short name and the manifest is then signed again naming it by the long path.
  publish(spec, [&](const fs::path& release) { ASSERT_TRUE(write_file(release / "deep.bin", deep)); });
  std::string long_path;
  for (char c = 'a'; long_path.size() <= 4200; ++c) long_path += std::string(250, c) + '/';
  long_path += "deep.bin";

  PublishOptions options;
  options.published_at = 1700000000;
  auto published = publish_release(release_, options, server_->key());
  ASSERT_TRUE(published) << published.error().chain();
  nlohmann::ordered_json manifest = published->manifest();
  for (auto& file : manifest["files"]) {
    if (file["path"] == "deep.bin") file["path"] = long_path;
  }
  const auto by_path = [](const auto& a, const auto& b) {
    return a["path"].template get<std::string>() < b["path"].template get<std::string>();
  };
  std::sort(manifest["files"].begin(), manifest["files"].end(), by_path);
  const std::string payload = manifest_payload(manifest);
  ManifestEnvelopeOptions envelope;
  envelope.copy_json = payload;
  Fault reply;
  reply.status = 200;
  reply.body = manifest_envelope(payload, server_->key(), envelope);
  reply.content_type = "application/json";
  ASSERT_TRUE(server_->set_fault(Endpoint::Manifest, reply));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("sync " + std::to_string(run + 1));
    const ProcessResult r = sync();
    expect_passed(r);
    EXPECT_EQ(read_beneath(install_, long_path), std::string(deep.begin(), deep.end()));
    EXPECT_FALSE(fs::exists(install_ / "deep.bin"));
  }
}

INSTANTIATE_TEST_SUITE_P(Resolve, MountSyncTest, ::testing::Values(Resolve::Openat2, Resolve::Walk), resolve_name);

}  // namespace
}  // namespace orv::test
