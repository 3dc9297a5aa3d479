#include "platform/install_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory holding "root" (the install directory) and "outside" with one file.
struct Dirs {
  Dirs() {
    fs::create_directories(root_dir);
    fs::create_directories(outside);
    write(outside / "victim", "outside");
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  InstallRoot open() const { return std::move(*InstallRoot::open(root_dir)); }

  static fs::path make_base() {
    char tmpl[] = "/tmp/orv-install-root-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return made != nullptr ? fs::path(made) : fs::path("/nonexistent");
  }

  fs::path base = make_base();
  fs::path root_dir = base / "root";
  fs::path outside = base / "outside";
};

TEST(InstallRoot, LinksOnTheWayAreNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(const Dirs&)> plant;
    fs::path rel;  // the path each operation is tried on
  };
  const std::vector<Case> cases{
      {"folder link to outside", [](const Dirs& d) { fs::create_directory_symlink(d.outside, d.root_dir / "a"); },
       "a/victim"},
      {"folder link to the parent", [](const Dirs& d) { fs::create_directory_symlink("..", d.root_dir / "a"); },
       "a/outside/victim"},
      {"file link to outside", [](const Dirs& d) { fs::create_symlink(d.outside / "victim", d.root_dir / "victim"); },
       "victim"},
  };
  for (const bool walk : {false, true}) {
    force_component_walk(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk ? " (component walk)" : " (one-call resolution)"));
      Dirs d;
      c.plant(d);
      const InstallRoot root = d.open();
      EXPECT_FALSE(root.open_read(c.rel).has_value());
      EXPECT_FALSE(root.stat(c.rel).has_value() && root.stat(c.rel)->kind == EntryKind::Regular);
      EXPECT_TRUE(root.set_readonly(c.rel, true));
      (void)root.remove(c.rel);
      (void)root.rename(c.rel, "moved");
      EXPECT_EQ(Dirs::read(d.outside / "victim"), "outside");
      EXPECT_EQ(::access((d.outside / "victim").c_str(), W_OK), 0);
      // Making the folders replaces a link that stands in their place, never its target.
      if (c.rel.has_parent_path()) {
        ASSERT_FALSE(root.make_dirs(c.rel.parent_path()));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(d.root_dir / "a")));
      }
      auto created = root.create_fresh(c.rel);
      ASSERT_TRUE(created.has_value()) << created.error().message();
      ASSERT_EQ(::write(static_cast<int>(*created), "new", 3), 3);
      close_handle(*created);
      EXPECT_EQ(Dirs::read(d.outside / "victim"), "outside");
      EXPECT_TRUE(fs::exists(d.outside / "victim"));
    }
  }
  force_component_walk(false);
}

TEST(InstallRoot, CreateFreshNeverWritesThroughAHardLink) {
  Dirs d;
  fs::create_hard_link(d.outside / "victim", d.root_dir / "f.part");
  const InstallRoot root = d.open();
  auto created = root.create_fresh("f.part");
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(::write(static_cast<int>(*created), "new", 3), 3);
  close_handle(*created);
  EXPECT_EQ(Dirs::read(d.outside / "victim"), "outside");
  EXPECT_EQ(Dirs::read(d.root_dir / "f.part"), "new");
}

TEST(InstallRoot, OnlyRegularFilesOpenForReading) {
  Dirs d;
  ASSERT_EQ(::mkfifo((d.root_dir / "pipe").c_str(), 0600), 0);
  fs::create_directories(d.root_dir / "dir");
  Dirs::write(d.root_dir / "dir/file", "content");
  const InstallRoot root = d.open();
  EXPECT_FALSE(root.open_read("pipe").has_value());  // would block forever if opened
  EXPECT_FALSE(root.open_read("dir").has_value());
  auto file = root.open_read("dir/file");
  ASSERT_TRUE(file.has_value());
  close_handle(*file);
  for (const char* bad : {"../outside/victim", "/etc/passwd", "dir/../../outside/victim", "./dir/file"}) {
    EXPECT_EQ(root.open_read(bad).error(), std::make_error_code(std::errc::invalid_argument)) << bad;
  }
  auto listed = root.list_dir("dir");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "file");
  EXPECT_EQ(listed->front().kind, EntryKind::Regular);
}

TEST(InstallRoot, MakeDirsRefusesAFileButKeepsIt) {
  Dirs d;
  Dirs::write(d.root_dir / "f", "release file");
  const InstallRoot root = d.open();
  EXPECT_TRUE(root.make_dirs("f/sub"));
  EXPECT_EQ(Dirs::read(d.root_dir / "f"), "release file");
}

}  // namespace
}  // namespace orv::platform
