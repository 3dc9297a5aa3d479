// The install root's operations on plain files and folders, on every platform (the
// Windows build runs it under wine, where no link can be planted; the link cases are in
// install_root_test.cpp).
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/install_root.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(NativeHandle h) {
  std::string out;
  std::vector<std::uint8_t> buf(64);
  for (int i = 0; i < 100; ++i) {
    std::size_t got = 0;
    if (file_read(h, buf, got) || got == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return out;
}

void write_all(NativeHandle h, const std::string& text) {
  std::size_t put = 0;
  ASSERT_FALSE(file_write(h, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, put));
  ASSERT_EQ(put, text.size());
}

TEST(InstallRootOpsTest, FilesAndFoldersRoundTrip) {
  test::TempDir dir;
  auto root = InstallRoot::open(dir.path());
  ASSERT_TRUE(root) << root.error().message();

  ASSERT_FALSE(root->make_dirs("Game/Content"));
  ASSERT_FALSE(root->make_dirs("Game/Content"));  // already there: fine
  auto created = root->create_fresh("Game/Content/a.pak");
  ASSERT_TRUE(created) << created.error().message();
  write_all(*created, "first\r\n");
  close_handle(*created);

  auto info = root->stat("Game/Content/a.pak");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, EntryKind::Regular);
  EXPECT_EQ(info->size, 7U);
  EXPECT_FALSE(info->readonly);
  EXPECT_EQ(root->stat("Game")->kind, EntryKind::Directory);
  EXPECT_EQ(root->stat("missing").error(), std::errc::no_such_file_or_directory);

  // A read-only file is replaced by a fresh one all the same, and can be removed.
  ASSERT_FALSE(root->set_readonly("Game/Content/a.pak", true));
  EXPECT_TRUE(root->stat("Game/Content/a.pak")->readonly);
  auto fresh = root->create_fresh("Game/Content/a.pak");
  ASSERT_TRUE(fresh) << fresh.error().message();
  write_all(*fresh, "second");
  close_handle(*fresh);
  auto read = root->open_read("Game/Content/a.pak");
  ASSERT_TRUE(read);
  EXPECT_EQ(read_all(*read), "second");
  close_handle(*read);

  // Rename over an existing file, then list and remove.
  auto other = root->create_fresh("Game/b.tmp");
  ASSERT_TRUE(other);
  write_all(*other, "renamed");
  close_handle(*other);
  ASSERT_FALSE(root->rename("Game/b.tmp", "Game/Content/a.pak"));
  read = root->open_read("Game/Content/a.pak");
  ASSERT_TRUE(read);
  EXPECT_EQ(read_all(*read), "renamed");
  close_handle(*read);
  auto listing = root->list_dir("Game");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1U);
  EXPECT_EQ(listing->front().name, "Content");
  EXPECT_EQ(listing->front().kind, EntryKind::Directory);
  ASSERT_FALSE(root->set_readonly("Game/Content/a.pak", true));
  EXPECT_FALSE(root->remove("Game/Content/a.pak"));
  EXPECT_FALSE(fs::exists(dir / "Game/Content/a.pak"));
}

TEST(InstallRootOpsTest, RefusesWhatIsNotAPlainRelativePathOrFile) {
  test::TempDir dir;
  auto root = InstallRoot::open(dir.path());
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->make_dirs("sub"));
  for (const char* rel : {"../escape", "sub/../../escape", "", "."}) {
    EXPECT_EQ(root->create_fresh(rel).error(), std::errc::invalid_argument) << rel;
  }
  EXPECT_EQ(root->create_fresh(dir.path() / "abs").error(), std::errc::invalid_argument);
  EXPECT_FALSE(root->open_read("sub"));    // a folder is not read as a file
  EXPECT_TRUE(root->remove("sub"));        // nor removed as one
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
  EXPECT_FALSE(InstallRoot::open(dir / "missing"));
}

}  // namespace
}  // namespace orv::platform
