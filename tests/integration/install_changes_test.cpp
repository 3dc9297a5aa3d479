// The headless sync over an install that changed under it or changes shape with the
// update, end to end: the real launcher and the test distribution server on loopback,
// swarm disabled. An entry of the old release in the way of the new one is moved, and
// only when it can be, decided before anything is fetched; a file changed during the
// sync in a way its stamp does not show is not reported as in place.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A release as relative path -> (length, seed of its bytes).
using Files = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

class InstallChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set"; }

  // Writes `files` as the release folder `name` and returns it.
  fs::path write_release(const std::string& name, const Files& files) {
    const fs::path dir = dir_ / name;
    for (const auto& [rel, what] : files) {
      EXPECT_TRUE(write_file(dir / rel, make_content(what.first, what.second))) << rel;
    }
    return dir;
  }

  // Serves `files` as version 1.0.0 and installs it.
  void install_first(const Files& files) {
    auto server = serve_release(write_release("v1", files));
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
    const ProcessResult r = sync();
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Publishes `files` as version 2.0.0, with the request counters zeroed.
  fs::path publish_update(const Files& files) {
    const fs::path dir = write_release("v2", files);
    EXPECT_TRUE(server_->publish(dir, "2.0.0")) << "publish";
    EXPECT_TRUE(server_->reset_counters());
    return dir;
  }

  std::vector<std::string> sync_argv() const {
    return webseed_sync_args(*server_, install_);
  }

  ProcessResult sync() {
    auto done = run_process(sync_argv(), {}, std::chrono::seconds(180), dir_.path());
    EXPECT_TRUE(done) << done.error().chain();
    return done ? *done : ProcessResult{};
  }

  std::uint64_t chunk_requests() { return server_->count(Endpoint::Chunks).value_or(UINT64_MAX); }

  // Every file of `release` in the install, byte for byte.
  void expect_installed(const fs::path& release) {
    for (const auto& e : fs::recursive_directory_iterator(release)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = e.path().lexically_relative(release);
      EXPECT_EQ(sha256_file(install_ / rel).value_or("missing"), sha256_file(e.path()).value_or("?")) << rel;
    }
  }

  TempDir dir_;
  fs::path install_ = dir_ / "install";
  std::unique_ptr<TestServer> server_;
};

// A file of the old release where the new one needs a folder, and the reverse: the old
// entry is removed, a folder with whatever it held, without following a link in it.
TEST_F(InstallChangesTest, AnUpdateTurnsAFileIntoAFolderAndAFolderIntoAFile) {
  const Files flat{{"UEHalvorn.exe", {300 << 10, 1}}, {"data/pack", {200 << 10, 2}}};
  const Files nested{{"UEHalvorn.exe", {300 << 10, 1}},
                     {"data/pack/a.bin", {150 << 10, 3}},
                     {"data/pack/sub/b.bin", {100 << 10, 4}}};
  struct Case {
    const char* name;
    const Files& before;
    const Files& after;
    bool plant;  // a link to an outside file and a file of the player's in the old folder
  };
  const Case cases[] = {
      {"file -> folder", flat, nested, false},
      {"folder -> file", nested, flat, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(dir_ / "v1");
    fs::remove_all(dir_ / "v2");
    install_first(c.before);
    const fs::path outside = dir_ / "outside" / "keep.bin";
    ASSERT_TRUE(write_file(outside, make_content(1000, 9)));
    if (c.plant) {
      std::error_code ec;
      fs::create_symlink(outside, install_ / "data" / "pack" / "sub" / "link.bin", ec);
      fs::create_directory_symlink(outside.parent_path(), install_ / "data" / "pack" / "outside", ec);
      ASSERT_TRUE(write_file(install_ / "data" / "pack" / "notes.txt", make_content(100, 10)));
    }
    const std::string outside_digest = sha256_file(outside).value_or("?");
    const fs::path release = publish_update(c.after);

    const ProcessResult r = sync();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"status\":\"PASS\"")) << r.out;
    expect_installed(release);
    EXPECT_EQ(sha256_file(outside).value_or("gone"), outside_digest) << "a file outside the install changed";
    const ProcessResult again = sync();
    EXPECT_EQ(again.exit_code, 0) << again.err;
  }
}

#if defined(__linux__)
// Marks a folder immutable (as root) or takes its write permission away (otherwise) for
// the life of the object, so that nothing in it can be removed.
class LockedFolder {
 public:
  explicit LockedFolder(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      locked_ = true;
      return;
    }
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      locked_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      immutable_ = locked_;
    }
    if (fd >= 0) ::close(fd);
  }
  ~LockedFolder() {
    if (!immutable_) {
      std::error_code ec;
      fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add, ec);
      return;
    }
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  [[nodiscard]] bool locked() const { return locked_; }

 private:
  fs::path dir_;
  bool locked_ = false;
  bool immutable_ = false;
};

// An entry in the way that cannot be moved refuses the update before anything is
// fetched, naming the entry, and the old install stays as it was.
TEST_F(InstallChangesTest, AnEntryInTheWayThatCannotBeMovedRefusesTheUpdateBeforeAnyFetch) {
  const Files flat{{"UEHalvorn.exe", {300 << 10, 1}}, {"data/pack", {200 << 10, 2}}};
  struct Case {
    const char* name;
    Files after;
    std::string in_the_way;  // relative to the install directory
    bool lock_data;          // the folder "data" is locked
    std::string because;
  };
  const Case cases[] = {
      {"the folder holding it is locked",
       {{"UEHalvorn.exe", {300 << 10, 1}}, {"data/pack/a.bin", {150 << 10, 3}}},
       "data/pack",
       true,
       "the release needs a folder"},
      {"it is the chunk cache",
       {{"UEHalvorn.exe", {300 << 10, 5}}, {".hv_chunks", {1000, 6}}},
       ".hv_chunks",
       false,
       "it holds the chunk cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lock_data && launcher_is_windows()) continue;  // wine runs as whoever may write anything
    fs::remove_all(install_);
    fs::remove_all(dir_ / "v1");
    fs::remove_all(dir_ / "v2");
    install_first(flat);
    const std::string old_pack = sha256_file(install_ / "data" / "pack").value_or("missing");
    (void)publish_update(c.after);
    std::optional<LockedFolder> lock;
    if (c.lock_data) {
      lock.emplace(install_ / "data");
      if (!lock->locked()) GTEST_SKIP() << "cannot lock a folder here";
    }

    const ProcessResult r = sync();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr(launcher_path(install_ / c.in_the_way) + " stands where")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot be moved out of the way")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.because)) << r.err;
    EXPECT_EQ(chunk_requests(), 0u) << "fetched before refusing";
    EXPECT_EQ(sha256_file(install_ / "data" / "pack").value_or("gone"), old_pack);
  }
}

// Maps the first page of a file shared and writable for the life of the object.
class MappedPage {
 public:
  explicit MappedPage(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* at = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at != MAP_FAILED) bytes_ = static_cast<volatile std::uint8_t*>(at);
  }
  ~MappedPage() {
    if (bytes_ != nullptr) ::munmap(const_cast<std::uint8_t*>(bytes_), kPage);
  }
  MappedPage(const MappedPage&) = delete;
  MappedPage& operator=(const MappedPage&) = delete;
  [[nodiscard]] bool mapped() const { return bytes_ != nullptr; }
  volatile std::uint8_t& operator[](std::size_t k) { return bytes_[k]; }

 private:
  static constexpr std::size_t kPage = 4096;
  volatile std::uint8_t* bytes_ = nullptr;
};

std::pair<std::int64_t, std::int64_t> times_ns(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {ns(st.st_mtim), ns(st.st_ctim)};
}

// A release file written through a shared mapping while the sync runs, to a page that
// was dirty already: its stamp stays as the reuse scan saw it, and only reading it again
// shows the change. The sync must put the release's bytes back, not report them.
TEST_F(InstallChangesTest, AFileWrittenThroughADirtyMappedPageDuringTheSyncIsPutBack) {
  if (launcher_is_windows()) GTEST_SKIP() << "the case is a page of the Linux page cache";
  install_first({{"UEHalvorn.exe", {300 << 10, 1}}, {"data/a.pak", {1 << 20, 2}}, {"data/b.pak", {1 << 20, 3}}});
  const fs::path release =
      publish_update({{"UEHalvorn.exe", {300 << 10, 1}}, {"data/a.pak", {1 << 20, 2}}, {"data/b.pak", {1 << 20, 4}}});
  // The download waits, so that the scan is over well before the assembly.
  Fault slow;
  slow.delay_ms = 3000;
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, slow));
  const fs::path a = install_ / "data" / "a.pak";
  MappedPage page(a);
  ASSERT_TRUE(page.mapped());
  page[100] = page[100];  // dirties the page: the times move now, the bytes stay the release's
  // Longer than any file system's time step, far shorter than the kernel's write-back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto child = ChildProcess::spawn(sync_argv(), SpawnOptions{});
  ASSERT_TRUE(child) << child.error().chain();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (chunk_requests() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(chunk_requests(), 0u) << "the download never began";
  // What is checked while the download waits is checked by now too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = times_ns(a);
  page[100] = static_cast<std::uint8_t>(page[100] ^ 0x5A);
  EXPECT_EQ(times_ns(a), before) << "the write moved the file's times: the case is not shown";

  const ChildProcess::Finished done = child->finish(std::chrono::seconds(120));
  EXPECT_EQ(done.status.exit_code, 0) << done.err;
  expect_installed(release);
}
#endif

}  // namespace
}  // namespace orv::test
