/*
 * Checks that InstallRoot keeps every operation inside its folder. It covers symbolic links on the
 * way or at the end, hard links, fifos and device names, odd relative paths, and links replaced
 * while threads make folders at once. Dirs gives each case a fresh base holding the root and an
 * "outside" folder with a known victim file. After the operations, each test checks that the
 * victim still reads "outside" and stays writable. Tests that switch force_component_walk run
 * under both resolution modes and reset it to false at the end, because the setting is shared.
 */
#include "platform/install_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/links.h"
#include "support/temp_dir.h"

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
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Moves the opened root out of the result of InstallRoot::open.
  InstallRoot open() const { return std::move(*InstallRoot::open(root_dir)); }

  // Declared first, so root_dir and outside can be built from it during member initialisation.
  test::TempDir base{"orv-install-root"};
  fs::path root_dir = base / "root";
  fs::path outside = base / "outside";
};

// Writes `text` through a handle that create_fresh returned, and closes it.
bool write_and_close(NativeHandle handle, const std::string& text) {
#ifdef _WIN32
  DWORD written = 0;
  // On Windows a short write counts as failure as well as a failed call.
  const bool ok = WriteFile(reinterpret_cast<HANDLE>(handle), text.data(), static_cast<DWORD>(text.size()), &written,
                            nullptr) != 0 &&
                  written == text.size();
#else
  const bool ok = ::write(static_cast<int>(handle), text.data(), text.size()) == static_cast<ssize_t>(text.size());
#endif
  // The handle is closed whether or not the write succeeded.
  close_handle(handle);
  return ok;
}

bool writable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

TEST(InstallRoot, LinksOnTheWayAreNeverFollowed) {
  struct Case {
    const char* name;
    std::function<std::string(const Dirs&)> plant;  // "" or why no link could be made
    fs::path rel;  // the path each operation is tried on
  };
  // The ".." link resolves from root/a to the base, so a/outside/victim reaches the victim through
  // it.
  const std::vector<Case> cases{
      {"folder link to outside", [](const Dirs& d) { return test::plant_link(d.outside, d.root_dir / "a", true); },
       "a/victim"},
      {"folder link to the parent", [](const Dirs& d) { return test::plant_link("..", d.root_dir / "a", true); },
       "a/outside/victim"},
      {"file link to outside",
       [](const Dirs& d) { return test::plant_link(d.outside / "victim", d.root_dir / "victim", false); }, "victim"},
  };
  // Reasons are collected only on the first pass, so each one appears once. The test is skipped
  // only at the end, after every case that could run has run.
  std::string skipped;
  for (const bool walk : {false, true}) {
    force_component_walk(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk ? " (component walk)" : " (one-call resolution)"));
      Dirs d;
      if (const std::string why = c.plant(d); !why.empty()) {
        if (!walk) skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + why;
        continue;
      }
      const InstallRoot root = d.open();
      EXPECT_FALSE(root.open_read(c.rel).has_value());
      // stat may describe the link itself, but must never report the target as a regular file.
      EXPECT_FALSE(root.stat(c.rel).has_value() && root.stat(c.rel)->kind == EntryKind::Regular);
      // set_readonly must return an error. The results of remove and rename are ignored, because
      // only their effect on the victim is checked.
      EXPECT_TRUE(root.set_readonly(c.rel, true));
      (void)root.remove(c.rel);
      (void)root.rename(c.rel, "moved");
      EXPECT_EQ(Dirs::read(d.outside / "victim"), "outside");
      EXPECT_TRUE(writable(d.outside / "victim"));
      // Making the folders replaces a link that stands in their place, never its target.
      if (c.rel.has_parent_path()) {
        ASSERT_FALSE(root.make_dirs(c.rel.parent_path()));
        EXPECT_TRUE(fs::is_directory(d.root_dir / "a"));
        EXPECT_FALSE(test::is_link(d.root_dir / "a"));
      }
      // A fresh file then takes the link's name, and the victim behind it stays as it was.
      auto created = root.create_fresh(c.rel);
      ASSERT_TRUE(created.has_value()) << created.error().message();
      ASSERT_TRUE(write_and_close(*created, "new"));
      EXPECT_EQ(Dirs::read(d.outside / "victim"), "outside");
      EXPECT_TRUE(fs::exists(d.outside / "victim"));
    }
  }
  force_component_walk(false);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The assembly's builders make the same folders side by side: a link standing where
// the folder goes is replaced, and none of them fails on the folder another one made in
// its place meanwhile (nor follows the link).
TEST(InstallRoot, FoldersMadeAtOnceReplaceAPlantedLink) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    Dirs d;
    // The link to ".." stands where "a" goes, so following it would create sub0 and sub1 in the
    // base.
    if (const std::string why = test::plant_link("..", d.root_dir / "a", true); !why.empty()) GTEST_SKIP() << why;
    const InstallRoot root = d.open();
    std::atomic<int> ready{0};
    std::vector<std::error_code> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        // Start together, or give up waiting after a while.
        for (int spin = 0; ready.load() < kThreads && spin < 1000000; ++spin) std::this_thread::yield();
        // t % 2 makes four threads race for each of the two subfolders, so most calls find the
        // folder another thread just made.
        results[t] = root.make_dirs(fs::path("a") / ("sub" + std::to_string(t % 2)));
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_FALSE(results[t]) << "round " << round << ", thread " << t << ": " << results[t].message();
    }
    EXPECT_TRUE(fs::is_directory(d.root_dir / "a" / "sub0"));
    EXPECT_TRUE(fs::is_directory(d.root_dir / "a" / "sub1"));
    EXPECT_FALSE(test::is_link(d.root_dir / "a"));
    // Nothing may appear in the base, where following the link would have led.
    EXPECT_FALSE(fs::exists(d.base / "sub0"));
    EXPECT_FALSE(fs::exists(d.base / "sub1"));
    // Stops at the first failing round instead of repeating the same failures up to 100 times.
    if (HasFailure()) return;
  }
}

TEST(InstallRoot, CreateFreshNeverWritesThroughAHardLink) {
  Dirs d;
  // The hard link shares the victim's file, so truncating it in place would overwrite "outside".
  // create_fresh must make a new file instead.
  fs::create_hard_link(d.outside / "victim", d.root_dir / "f.part");
  const InstallRoot root = d.open();
  auto created = root.create_fresh("f.part");
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(write_and_close(*created, "new"));
  EXPECT_EQ(Dirs::read(d.outside / "victim"), "outside");
  EXPECT_EQ(Dirs::read(d.root_dir / "f.part"), "new");
}

TEST(InstallRoot, OnlyRegularFilesOpenForReading) {
  Dirs d;
#ifdef _WIN32
  // Windows has no pipes in folders; its hazard of the kind is a name that the system
  // maps to a device wherever it stands (the console would block a read forever).
  const char* const device = "CON";
#else
  const char* const device = "pipe";
  // A fifo with no writer, which a plain read open would wait on.
  ASSERT_EQ(::mkfifo((d.root_dir / device).c_str(), 0600), 0);
#endif
  fs::create_directories(d.root_dir / "dir");
  Dirs::write(d.root_dir / "dir/file", "content");
  const InstallRoot root = d.open();
  EXPECT_FALSE(root.open_read(device).has_value());  // would block forever if opened
  EXPECT_FALSE(root.open_read(fs::path("dir") / device).has_value());
  EXPECT_FALSE(root.open_read("dir").has_value());
  auto file = root.open_read("dir/file");
  ASSERT_TRUE(file.has_value());
  close_handle(*file);
  // "./dir/file" names a real file but is refused like the escapes, because only plain relative
  // paths are accepted.
  for (const char* bad : {"../outside/victim", "/etc/passwd", "dir/../../outside/victim", "./dir/file"}) {
    EXPECT_EQ(root.open_read(bad).error(), std::make_error_code(std::errc::invalid_argument)) << bad;
  }
  auto listed = root.list_dir("dir");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "file");
  EXPECT_EQ(listed->front().kind, EntryKind::Regular);
}

// The stamps of a folder's files taken by name are the ones an open of each would give:
// only for regular files reached without a link, and none through a linked folder.
TEST(InstallRoot, StampsInAFolderAreThoseOfOpenFiles) {
  Dirs d;
  Dirs::write(d.root_dir / "dir/file", "content");
  Dirs::write(d.root_dir / "dir/sub/deeper", "content");
  Dirs::write(d.root_dir / "top", "content");
  const std::string no_file_link = test::plant_link(d.outside / "victim", d.root_dir / "dir/link", false);
  const std::string no_folder_link = test::plant_link(d.outside, d.root_dir / "linked", true);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((d.root_dir / "dir/pipe").c_str(), 0600), 0);
#endif
  const InstallRoot root = d.open();
  // Reference stamp, taken through open_read and file_stamp, with nullopt if either step fails.
  const auto opened_stamp = [&](const fs::path& rel) -> std::optional<FileStamp> {
    auto handle = root.open_read(rel);
    if (!handle) return std::nullopt;
    FileStamp stamp;
    const bool ok = !file_stamp(*handle, stamp);
    close_handle(*handle);
    return ok ? std::optional(stamp) : std::nullopt;
  };
  struct Case {
    fs::path folder;
    fs::path name;
    bool stamped;
  };
  // Only the regular files "file" and "top" get stamps. A file link, a subfolder, a missing name,
  // a fifo and a name holding a separator all get none.
  const std::vector<Case> cases{
      {"dir", "file", true},    {"", "top", true},      {"dir", "link", false}, {"dir", "sub", false},
      {"dir", "missing", false}, {"dir", "pipe", false}, {"dir", "sub/deeper", false},
  };
  for (const bool walk : {false, true}) {
    force_component_walk(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE((c.folder / c.name).string() + (walk ? " (component walk)" : ""));
      const std::vector<fs::path> names{c.name};
      auto stamps = root.stamps_in(c.folder, names);
      // The call itself succeeds even when its one name gets no stamp.
      ASSERT_TRUE(stamps.has_value()) << stamps.error().message();
      ASSERT_EQ(stamps->size(), 1u);
      EXPECT_EQ(stamps->front().has_value(), c.stamped);
      if (c.stamped) {
        EXPECT_EQ(stamps->front(), opened_stamp(c.folder / c.name));
      }
    }
    if (no_folder_link.empty()) {
      const std::vector<fs::path> names{"victim"};
      // Through a linked folder, the whole call fails rather than reporting no stamps.
      EXPECT_FALSE(root.stamps_in("linked", names).has_value());
    }
  }
  force_component_walk(false);
  // Skips after the other checks have run, naming whichever link could not be planted.
  if (!no_file_link.empty() || !no_folder_link.empty()) GTEST_SKIP() << no_file_link << " " << no_folder_link;
}

TEST(InstallRoot, MakeDirsRefusesAFileButKeepsIt) {
  Dirs d;
  Dirs::write(d.root_dir / "f", "release file");
  const InstallRoot root = d.open();
  // A file stands where a folder is needed: make_dirs reports an error and leaves the file's
  // content intact.
  EXPECT_TRUE(root.make_dirs("f/sub"));
  EXPECT_EQ(Dirs::read(d.root_dir / "f"), "release file");
}

}  // namespace
}  // namespace orv::platform
