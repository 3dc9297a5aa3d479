// InstallRoot against mount points inside the root and against paths longer than one
// system call takes (Linux: mounts are made in a private mount namespace, as root).
#include "platform/install_root.h"

#include <gtest/gtest.h>

#ifdef __linux__

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  // Makes the parent folders first so a case can write into folders that do not exist yet, and
  // truncates any earlier content.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& p) {
  // A missing or unreadable file reads as an empty string, since the stream simply yields nothing.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything under `dir`, names only, without following links.
std::vector<std::string> names_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  // Sorted so that two snapshots compare equal whatever order the directory iteration returned.
  std::sort(out.begin(), out.end());
  return out;
}

// The error of a result, none for a value.
template <typename T>
std::error_code error_of(const SysResult<T>& result) {
  // Maps success to an empty error_code, so EXPECT_EQ can compare either outcome directly with
  // mount_point.
  return result ? std::error_code{} : result.error();
}

bool writable(const fs::path& p) {
  // Looks only at the owner write bit, which set_readonly would have cleared on the file outside.
  return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Undoes one mount when the case ends. MNT_DETACH detaches it even while it is busy, and the guard
// is declared after the TempDir, so it is destroyed first and the folder is removed with nothing
// mounted in it.
class MountGuard {
 public:
  explicit MountGuard(fs::path at) : at_(std::move(at)) {}
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;
  ~MountGuard() { ::umount2(at_.c_str(), MNT_DETACH); }

 private:
  fs::path at_;
};

TEST(InstallRootMounts, NothingIsDoneAcrossAMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  // A private mount namespace confines the test's mounts to this process.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here";
  // Making every mount under / recursively private stops the test's mounts from propagating back
  // into the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "cannot make mounts private";
  const std::error_code mount_point = RootErrc::mount_point;
  struct Case {
    const char* name;
    // Mounts at root/"m"; returns the folder whose contents must stay as they are.
    std::function<fs::path(const fs::path& root, const fs::path& outside)> mount;
  };
  // One case bind-mounts a folder of the same file system, the other mounts a separate tmpfs. Each
  // returns the folder whose listing must not change: outside for the bind mount, the mount itself
  // for tmpfs.
  const std::vector<Case> cases{
      {"folder bound from the same file system",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "m");
         // An empty path reports that the mount failed, and the ASSERT after the call turns that
         // into a failure.
         return ::mount(outside.c_str(), (root / "m").c_str(), nullptr, MS_BIND, nullptr) == 0 ? outside : fs::path{};
       }},
      {"second file system",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "m");
         if (::mount("tmpfs", (root / "m").c_str(), "tmpfs", 0, "size=1m") != 0) return fs::path{};
         write(root / "m" / "victim", "outside");
         return root / "m";
       }},
  };
  // force_component_walk is process-wide, so each case runs under both resolution modes, and it is
  // set back to false after the loop.
  for (const bool walk : {false, true}) {
    force_component_walk(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk ? " (component walk)" : " (one-call resolution)"));
      test::TempDir base("orv-install-root");
      const fs::path root_dir = base / "root";
      const fs::path outside = base / "outside";
      write(outside / "victim", "outside");
      fs::create_directories(outside / "sub");
      write(root_dir / "top", "inside");
      // The mount is made before the root is opened, so the root meets it on its first walk.
      const fs::path watched = c.mount(root_dir, outside);
      ASSERT_FALSE(watched.empty()) << "cannot mount";
      MountGuard guard(root_dir / "m");
      // Snapshot taken before any operation, compared with the listing taken after them all.
      const auto before = names_under(watched);
      auto opened = InstallRoot::open(root_dir);
      ASSERT_TRUE(opened.has_value());
      const InstallRoot& root = *opened;

      // Every operation at or below "m" must stop with mount_point. This includes make_dirs on the
      // mount itself, and a rename whose source is an ordinary file but whose target lies across
      // the mount.
      EXPECT_EQ(root.make_dirs("m/new"), mount_point);
      EXPECT_EQ(root.make_dirs("m/sub/new"), mount_point);
      EXPECT_EQ(root.make_dirs("m"), mount_point);
      EXPECT_EQ(error_of(root.create_fresh("m/f")), mount_point);
      EXPECT_EQ(error_of(root.create_fresh("m/victim")), mount_point);
      EXPECT_EQ(error_of(root.open_read("m/victim")), mount_point);
      EXPECT_EQ(root.set_readonly("m/victim", true), mount_point);
      EXPECT_EQ(root.remove("m/victim"), mount_point);
      EXPECT_EQ(root.rename("m/victim", "moved"), mount_point);
      EXPECT_EQ(root.rename("top", "m/top"), mount_point);
      EXPECT_EQ(error_of(root.list_dir("m")), mount_point);
      const std::vector<fs::path> names{"victim"};
      EXPECT_EQ(error_of(root.stamps_in("m", names)), mount_point);
      // mount_point_in reports the first mount on the way, relative to the root, and nullopt when
      // none is crossed.
      EXPECT_EQ(root.mount_point_in("m/sub/new"), fs::path("m"));
      EXPECT_EQ(root.mount_point_in("top"), std::nullopt);

      // Besides the error codes, the contents, the text and the write permission outside must all
      // be unchanged.
      EXPECT_EQ(names_under(watched), before);
      EXPECT_EQ(read(watched / "victim"), "outside");
      EXPECT_TRUE(writable(watched / "victim"));
      EXPECT_EQ(read(root_dir / "top"), "inside");
    }
  }
  force_component_walk(false);
}

// A file bound over a file of the root: neither read, written, made read-only, removed
// nor replaced, and not stamped as the root's own.
TEST(InstallRootMounts, AFileBoundInIsNotTheRootsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "cannot make mounts private";
  const std::error_code mount_point = RootErrc::mount_point;
  for (const bool walk : {false, true}) {
    force_component_walk(walk);
    SCOPED_TRACE(walk ? "component walk" : "one-call resolution");
    test::TempDir base("orv-install-root");
    const fs::path root_dir = base / "root";
    const fs::path victim = base / "outside" / "victim";
    write(victim, "outside");
    write(root_dir / "dir" / "f", "");
    write(root_dir / "dir" / "g", "inside");
    // A single file bound over dir/f, while dir itself stays on the root's file system.
    ASSERT_EQ(::mount(victim.c_str(), (root_dir / "dir" / "f").c_str(), nullptr, MS_BIND, nullptr), 0);
    MountGuard guard(root_dir / "dir" / "f");
    auto opened = InstallRoot::open(root_dir);
    ASSERT_TRUE(opened.has_value());
    const InstallRoot& root = *opened;

    EXPECT_EQ(error_of(root.open_read("dir/f")), mount_point);
    EXPECT_EQ(root.set_readonly("dir/f", true), mount_point);
    EXPECT_EQ(error_of(root.create_fresh("dir/f")), mount_point);
    EXPECT_EQ(root.remove("dir/f"), mount_point);
    EXPECT_EQ(root.rename("dir/g", "dir/f"), mount_point);
    const std::vector<fs::path> names{"f", "g"};
    // stamps_in on the folder still succeeds. It leaves the bound file without a stamp and still
    // stamps g beside it.
    auto stamps = root.stamps_in("dir", names);
    ASSERT_TRUE(stamps.has_value());
    EXPECT_FALSE((*stamps)[0].has_value());
    EXPECT_TRUE((*stamps)[1].has_value());
    // For a bound file, the mount point reported is the file's own path.
    EXPECT_EQ(root.mount_point_in("dir/f"), fs::path("dir/f"));

    EXPECT_EQ(read(victim), "outside");
    EXPECT_TRUE(writable(victim));
    EXPECT_EQ(read(root_dir / "dir" / "g"), "inside");
  }
  force_component_walk(false);
}

// A path of more than 4,096 bytes made of names that each fit: every operation works,
// whether the system resolves it in one call or not.
TEST(InstallRoot, PathsLongerThanOneCallTakesWork) {
  // Names of 250 repeated letters, 'a', 'b' and so on. After k names the length is 251k−1: 16
  // names give 4015 bytes, so a 17th is added, giving 4266 bytes, and the loop stops.
  fs::path folder;
  for (char c = 'a'; folder.native().size() <= 4200; ++c) folder /= std::string(250, c);
  for (const bool walk : {false, true}) {
    force_component_walk(walk);
    SCOPED_TRACE(walk ? "component walk" : "one-call resolution");
    test::TempDir base("orv-install-root");
    // Rooted at the temp folder itself, so the long path is made entirely through the root.
    auto opened = InstallRoot::open(base.path());
    ASSERT_TRUE(opened.has_value());
    const InstallRoot& root = *opened;
    ASSERT_FALSE(root.make_dirs(folder));
    // Written under a temporary name and then renamed into place, so both names are resolved at
    // full depth.
    auto created = root.create_fresh(folder / "f.part");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    close_handle(*created);
    EXPECT_FALSE(root.rename(folder / "f.part", folder / "f"));
    auto file = root.open_read(folder / "f");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    close_handle(*file);
    const std::vector<fs::path> names{"f"};
    auto stamps = root.stamps_in(folder, names);
    ASSERT_TRUE(stamps.has_value()) << stamps.error().message();
    EXPECT_TRUE(stamps->front().has_value());
    auto listed = root.list_dir(folder);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    // After the rename only f is left in the folder.
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_TRUE(root.stat(folder / "f").has_value());
    EXPECT_FALSE(root.set_readonly(folder / "f", false));
    EXPECT_FALSE(root.remove(folder / "f"));
  }
  // Back to the default resolution mode for the tests that follow.
  force_component_walk(false);
}

}  // namespace
}  // namespace orv::platform

#endif  // __linux__
