// A root keeps the folders it walked held between operations (on Windows): the folders
// must still be checked at each use, let go of when the root itself removes or renames
// them, and never be reused once they are gone.
#include "platform/install_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "support/links.h"
#include "support/temp_dir.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

struct Dirs {
  Dirs() {
    fs::create_directories(root_dir);
    fs::create_directories(outside / "b");
    write(outside / "b" / "victim", "outside");
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  InstallRoot open() const { return std::move(*InstallRoot::open(root_dir)); }

  test::TempDir base{"orv-install-held"};
  fs::path root_dir = base / "root";
  fs::path outside = base / "outside";
};

// Creates `rel` through the root with `text` in it.
std::error_code create(const InstallRoot& root, const fs::path& rel, const std::string& text) {
  auto handle = root.create_fresh(rel);
  if (!handle) return handle.error();
#ifdef _WIN32
  DWORD written = 0;
  const bool ok = WriteFile(reinterpret_cast<HANDLE>(*handle), text.data(), static_cast<DWORD>(text.size()), &written,
                            nullptr) != 0;
#else
  const bool ok = ::write(static_cast<int>(*handle), text.data(), text.size()) == static_cast<ssize_t>(text.size());
#endif
  close_handle(*handle);
  return ok ? std::error_code() : std::make_error_code(std::errc::io_error);
}

// Someone else moves a folder the root has walked (and holds) out of the install
// directory between two operations, and puts a folder or a link to a folder outside in
// its place. Windows refuses the move of a held folder; where it happens anyway (wine
// does not enforce the sharing of folders), the next operations go by the name again:
// into the new folder, never into the moved one (now outside the install directory)
// and never through the link.
TEST(InstallRootHeldFolders, AWalkedFolderMovedAwayIsNeverWrittenAgain) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link in its place" : "a folder in its place");
    Dirs d;
    const InstallRoot root = d.open();
    ASSERT_FALSE(root.make_dirs("a/b"));
    ASSERT_FALSE(create(root, "a/b/f", "inside"));
    std::error_code refused;
    fs::rename(d.root_dir / "a", d.base / "a-old", refused);
    const bool moved = !refused;
#ifdef _WIN32
    EXPECT_FALSE(moved) << "a folder the root holds was moved by another party";
#endif
    if (moved && link) {
      if (const std::string why = test::plant_link(d.outside, d.root_dir / "a", true); !why.empty()) {
        GTEST_SKIP() << why;
      }
    } else if (moved) {
      fs::create_directories(d.root_dir / "a" / "b");
    }
    (void)create(root, "a/b/victim", "written");
    (void)create(root, "a/b/new", "written");
    (void)root.rename("a/b/new", "a/b/f");
    (void)root.remove("a/b/f");
    EXPECT_EQ(Dirs::read(d.outside / "b" / "victim"), "outside");
    if (moved) {
      EXPECT_EQ(Dirs::read(d.base / "a-old" / "b" / "f"), "inside");
      EXPECT_FALSE(fs::exists(d.base / "a-old" / "b" / "victim"));
      if (!link) {
        EXPECT_EQ(Dirs::read(d.root_dir / "a" / "b" / "victim"), "written");
      }
    }
  }
}

// The root removes and renames folders it holds: its own handles do not stand in the
// way, and a folder it removed is not reused when a link or another folder takes its
// name.
TEST(InstallRootHeldFolders, FoldersTheRootRemovesOrRenamesAreLetGo) {
  Dirs d;
  const InstallRoot root = d.open();
  ASSERT_FALSE(root.make_dirs("a/b/c"));
  ASSERT_FALSE(create(root, "a/b/c/f", "one"));
  ASSERT_TRUE(root.list_dir("a/b/c").has_value());
  ASSERT_FALSE(root.remove("a/b/c/f"));
  ASSERT_FALSE(root.remove_folder("a/b/c"));
  EXPECT_FALSE(fs::exists(d.root_dir / "a" / "b" / "c"));

  // A link now stands where the removed folder was.
  if (const std::string why = test::plant_link(d.outside, d.root_dir / "a/b/c", true); why.empty()) {
    EXPECT_FALSE(root.create_fresh("a/b/c/b/victim").has_value());
    EXPECT_FALSE(root.list_dir("a/b/c").has_value());
    EXPECT_EQ(Dirs::read(d.outside / "b" / "victim"), "outside");
    ASSERT_FALSE(root.make_dirs("a/b/c"));  // replaces the link with a folder
    EXPECT_FALSE(test::is_link(d.root_dir / "a/b/c"));
  } else {
    ASSERT_FALSE(root.make_dirs("a/b/c"));
  }
  ASSERT_FALSE(create(root, "a/b/c/g", "two"));
  EXPECT_EQ(Dirs::read(d.root_dir / "a/b/c/g"), "two");

  // A held folder, and one held below it, renamed by the root.
  ASSERT_FALSE(root.rename("a/b", "moved"));
  EXPECT_EQ(Dirs::read(d.root_dir / "moved/c/g"), "two");
  EXPECT_TRUE(root.open_read("a/b/c/g").error() == std::errc::no_such_file_or_directory);
  fs::create_directories(d.root_dir / "a/b/c");
  ASSERT_FALSE(create(root, "a/b/c/g", "three"));
  EXPECT_EQ(Dirs::read(d.root_dir / "a/b/c/g"), "three");
  EXPECT_EQ(Dirs::read(d.root_dir / "moved/c/g"), "two");
}

// More folders than a root holds at once: every one is still usable and removable.
TEST(InstallRootHeldFolders, ManyFoldersStayUsableAndRemovable) {
  constexpr int kFolders = 300;
  Dirs d;
  const InstallRoot root = d.open();
  const auto folder = [](int i) { return fs::path("top") / ("f" + std::to_string(i % 7)) / ("d" + std::to_string(i)); };
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_FALSE(root.make_dirs(folder(i))) << i;
    ASSERT_FALSE(create(root, folder(i) / "file", std::to_string(i))) << i;
  }
  for (int i = 0; i < kFolders; ++i) {
    auto opened = root.open_read(folder(i) / "file");
    ASSERT_TRUE(opened.has_value()) << i;
    close_handle(*opened);
    ASSERT_FALSE(root.remove(folder(i) / "file")) << i;
    ASSERT_FALSE(root.remove_folder(folder(i))) << i;
  }
  for (int k = 0; k < 7; ++k) EXPECT_FALSE(root.remove_folder(fs::path("top") / ("f" + std::to_string(k)))) << k;
  EXPECT_FALSE(root.remove_folder("top"));
  EXPECT_FALSE(fs::exists(d.root_dir / "top"));
}

}  // namespace
}  // namespace orv::platform
