// Staging files: their names fit the file system and step aside from folders left from
// before, and a staging file changed while it waits for its turn is never put in place.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_build.h"
#include "chunk_store/release_fixture.h"
#include "chunk_store/release_layout.h"
#include "core/encoding.h"
#include "manifest/validation.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::pseudo_random_bytes;

// Whether `path` exists within ten seconds (files built ahead are built on threads of
// their own).
bool appears(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(fs::symlink_status(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ReleaseIndexPtr index_of_paths(const std::vector<std::string>& paths) {
  auto index = std::make_shared<ReleaseIndex>();
  for (const std::string& path : paths) {
    ManifestFile file;
    file.path = path;
    file.size = 1;
    file.sha256 = std::string(64, '0');
    index->manifest.files.push_back(file);
  }
  return index;
}

// Names the file system cannot take are refused by the layout check, naming the file.
// The layout's compact sets answer as the paths themselves would: each file's target is
// its sanitized path, every file and folder above one is taken, and each staging name
// (worked out without the path for most files) is the one staging_rel_for gives.
TEST(ReleaseLayout, CompactSetsAgreeWithThePaths) {
  const std::string long_name(252, 'n');
  const std::vector<std::string> paths{
      "Data/Maps/x.pak", "Data/Maps/x.pak.part",  // a file where another's first staging name is
      "data\\maps\\Y.PAK",                       // other separators and case
      "x//top.bin", "a/" + long_name,              // an empty part; a name too long for ".part" to fit
      "deep/er/and/deeper/f",
  };
  const ReleaseIndexPtr index = index_of_paths(paths);
  auto layout = check_release_layout(index, 255);
  ASSERT_TRUE(layout) << layout.error().chain();
  const ReleaseLayout& l = **layout;
  ASSERT_EQ(l.targets.size(), paths.size());
  std::set<std::string> folded_stagings;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(paths[k]);
    const fs::path expected = *sanitize_manifest_path(paths[k]);
    EXPECT_EQ(l.targets[k], expected);
    EXPECT_EQ(l.targets.key(k), path_key(expected));
    EXPECT_TRUE(l.taken.contains(path_key(expected)));
    for (fs::path folder = expected.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      EXPECT_TRUE(l.taken.contains(path_key(folder))) << path_key(folder);
    }
    const fs::path staging = staging_rel_for(expected, l.taken, 255);
    EXPECT_FALSE(l.taken.contains(path_key(staging)));
    EXPECT_TRUE(l.stagings.contains(staging_key(staging))) << staging_key(staging);
    folded_stagings.insert(staging_key(staging));
  }
  EXPECT_EQ(l.stagings.size(), folded_stagings.size());
  EXPECT_EQ(l.taken.size(), paths.size() + 10);  // Data, Data/Maps, data, data/maps, a, x, deep and three below
  EXPECT_FALSE(l.taken.contains("Data/Maps/x"));
  EXPECT_FALSE(l.taken.contains("Data/Map"));
}

TEST(ReleaseLayout, NamesLongerThanTheFileSystemTakesAreRefused) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t longest;
    std::string message;  // "" when accepted
  };
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  const std::vector<Case> cases{
      {"name at the limit", "d/" + n255, 255, ""},
      {"name one past the limit", "d/" + n256, 255,
       "Release lists d/" + n256 + ", whose name " + n256 + " is longer than the install's file system takes (256 > 255)"},
      {"folder one past the limit", n256 + "/f", 255,
       "Release lists " + n256 + "/f, whose name " + n256 + " is longer than the install's file system takes (256 > 255)"},
      {"a smaller file system limit", "abcdefghijklmnopqrstu", 20,
       "Release lists abcdefghijklmnopqrstu, whose name abcdefghijklmnopqrstu is longer than the install's file system "
       "takes (21 > 20)"},
  };
  for (const Case& c : cases) {
    auto layout = check_release_layout(index_of_paths({"a.bin", c.path}), c.longest);
    EXPECT_EQ(layout ? std::string() : layout.error().message(), c.message) << c.name;
  }
}

// Every staging name fits, ends in ".part", stays apart from the other files' and is
// still valid text when a long name of many-byte characters is cut.
TEST(ReleaseLayout, StagingNamesAlwaysFit) {
  const std::string e_acute = "\xC3\xA9";
  std::string accented;
  while (accented.size() < 254) accented += e_acute;  // 254 bytes: cut must fall between characters
  const std::vector<std::string> names{std::string(250, 'a'), std::string(251, 'a'), std::string(254, 'a') + "b",
                                       std::string(254, 'a') + "c", std::string(255, 'a'), accented};
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back("dir/" + name);
  auto layout = check_release_layout(index_of_paths(paths), 255);
  ASSERT_TRUE(layout.has_value()) << layout.error().chain();
  EXPECT_TRUE((*layout)->independent);  // no two staging names alike
  std::set<std::string> seen;
  for (std::size_t f = 0; f < paths.size(); ++f) {
    for (std::size_t choice = 0; choice < 3; ++choice) {
      const fs::path staging = staging_choice((*layout)->targets[f], choice, 255);
      const std::string name = platform::path_utf8(staging.filename());
      // The limit counts the system's own units: bytes here, UTF-16 units on Windows.
      EXPECT_LE(staging.filename().native().size(), 255u) << paths[f];
      EXPECT_TRUE(name.ends_with(".part")) << name;
      EXPECT_TRUE(is_valid_utf8(name)) << paths[f];
      EXPECT_EQ(staging.parent_path(), fs::path("dir"));
      EXPECT_TRUE(seen.insert(name).second) << "two staging names alike: " << name;
    }
  }
  // A short name keeps the plain form.
  EXPECT_EQ(staging_choice("dir/a.bin", 0, 255), fs::path("dir/a.bin.part"));
  EXPECT_EQ(staging_choice("dir/a.bin", 2, 255), fs::path("dir/a.bin.tmp.1.part"));
}

struct StagingFixture {
  explicit StagingFixture(std::vector<test::FileSpec> files)
      : rel(test::make_release(std::move(files))), store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {}
  void expect_installed() const {
    for (const test::FileSpec& f : rel.files) EXPECT_EQ(test::read_bytes(dir / f.path), f.content) << f.path;
  }
  // Every entry of the install directory whose name ends in ".part" (folders left alone
  // aside).
  std::vector<std::string> staging_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file() && entry.path().filename().string().ends_with(".part")) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
};

// Release files whose names leave no room for ".part" are built and put in place, by
// the assembly and by the assembly begun with the download (a long file written piece
// by piece included).
TEST(AssembleFiles, FilesWithNamesAtTheLimitArePutInPlace) {
  const std::string n251(251, 'x');
  const std::string n255 = std::string(254, 'x') + "y";
  for (const bool ahead : {false, true}) {
    StagingFixture f({{"d/" + n251, pseudo_random_bytes(1, 7000), {3000, 4000}},
                      {"d/" + n255, pseudo_random_bytes(2, ahead ? (9 << 20) : 5000)}});
    Result<std::uint64_t> done = 0;
    if (ahead) {
      auto started = start_assembly_ahead(f.store);
      ASSERT_TRUE(started.has_value()) << started.error().chain();
      test::fill_cache(f.rel, *f.store);
      done = finish_assembly(**started, {});
    } else {
      test::fill_cache(f.rel, *f.store);
      done = f.store->assemble_files({});
    }
    ASSERT_TRUE(done.has_value()) << "ahead " << ahead << ": " << done.error().chain();
    f.expect_installed();
    EXPECT_TRUE(f.staging_files().empty());
  }
}

// Folders that stand where a file's staging name would be (left by an older release)
// are passed over and left as they are; when every name is taken, the error names the
// first.
TEST(AssembleFiles, FoldersAtStagingNamesArePassedOver) {
  struct Case {
    const char* name;
    std::size_t folders;  // staging choices of a.bin taken by a folder
    bool ahead;
  };
  const std::vector<Case> cases{
      {"first name a folder", 1, false},
      {"first two names folders", 2, false},
      {"first name a folder, built ahead", 1, true},
      {"every name a folder", kStagingChoices, false},
  };
  for (const Case& c : cases) {
    StagingFixture f({{"sub/a.bin", pseudo_random_bytes(1, 7000), {3000, 4000}}, {"b.bin", pseudo_random_bytes(2, 900)}});
    for (std::size_t choice = 0; choice < c.folders; ++choice) {
      const fs::path folder = f.dir / staging_choice("sub/a.bin", choice, 255);
      fs::create_directories(folder);
      test::write_bytes(folder / "kept.txt", Bytes{1, 2, 3});
    }
    Result<std::uint64_t> done = 0;
    if (c.ahead) {
      auto started = start_assembly_ahead(f.store);
      ASSERT_TRUE(started.has_value()) << started.error().chain();
      test::fill_cache(f.rel, *f.store);
      done = finish_assembly(**started, {});
    } else {
      test::fill_cache(f.rel, *f.store);
      done = f.store->assemble_files({});
    }
    if (c.folders == kStagingChoices) {
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_EQ(done.error().message(),
                "Failed creating staging file " + (f.dir / "sub/a.bin.part").make_preferred().string())
          << c.name;
    } else {
      ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().chain();
      f.expect_installed();
      EXPECT_TRUE(f.staging_files().empty()) << c.name;
    }
    for (std::size_t choice = 0; choice < c.folders; ++choice) {
      EXPECT_EQ(test::read_bytes(f.dir / staging_choice("sub/a.bin", choice, 255) / "kept.txt"), (Bytes{1, 2, 3}))
          << c.name;
    }
  }
}

// A file built ahead of its turn whose staging file is then changed, replaced or removed
// while it waits is built again: the install gets the release's bytes.
TEST(AssemblyAhead, StagingFileChangedWhileItWaitsIsNeverPutInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases{
      {"one byte changed in place",
       [](const fs::path& part) {
         std::fstream out(part, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(100);
         out.put('\x5a');
       }},
      {"one byte changed in place, times put back",
       [](const fs::path& part) {
         const auto written = fs::last_write_time(part);
         std::fstream out(part, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(100);
         out.put('\x5a');
         out.close();
         fs::last_write_time(part, written);
       }},
      {"replaced by another file",
       [](const fs::path& part) {
         fs::remove(part);
         test::write_bytes(part, pseudo_random_bytes(9, 5000));
       }},
      {"removed", [](const fs::path& part) { fs::remove(part); }},
#ifndef _WIN32  // making a link takes a privilege there
      {"replaced by a link", [](const fs::path& part) {
         test::write_bytes(part.parent_path() / "elsewhere", pseudo_random_bytes(9, 5000));
         fs::remove(part);
         fs::create_symlink("elsewhere", part);
       }},
#endif
  };
  for (const Case& c : cases) {
    StagingFixture f({{"a.bin", pseudo_random_bytes(1, 7000), {3000, 4000}}, {"b.bin", pseudo_random_bytes(2, 5000)}});
    auto started = start_assembly_ahead(f.store);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    // b.bin's chunks come first: it is built ahead and waits, checked, for a.bin's.
    for (const ManifestChunk& ref : f.rel.index->manifest.files[1].chunks) {
      const UniqueChunk& chunk = f.rel.chunk_of(*ref.hash.digest());
      ASSERT_TRUE(f.store->store_chunk(chunk.index, f.rel.compressed.at(chunk.digest)).has_value());
    }
    ASSERT_TRUE(appears(f.dir / "b.bin.part")) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its build is over
    c.change(f.dir / "b.bin.part");
    test::fill_cache(f.rel, *f.store);
    auto done = finish_assembly(**started, {});
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().chain();
    f.expect_installed();
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / "b.bin.part"))) << c.name;
  }
}

// The check just before the rename: a stamp taken within the file system's time step
// of the file's last change proves nothing (a change in that step leaves it alike), so
// the file is read again.
TEST(AssembleFiles, ARacyStampIsNotTrusted) {
  test::TempDir dir;
  const Bytes good = pseudo_random_bytes(1, 5000);
  Bytes bad = good;
  bad[10] ^= 1;
  auto root = platform::InstallRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  ManifestFile file;
  file.path = "a.bin";
  file.size = good.size();
  const Digest32 expected = sha256(good);
  struct Case {
    const char* name;
    const Bytes* content;
    bool racy;
    bool trusted;
  };
  for (const Case c : {Case{"right bytes, racy stamp", &good, true, true},
                       Case{"wrong bytes, racy stamp", &bad, true, false}}) {
    test::write_bytes(dir / "a.bin.part", *c.content);
    platform::NativeFile native = platform::kNoFile;
    ASSERT_FALSE(platform::open_file_read(dir / "a.bin.part", native));
    Staged staged{"a.bin.part", "a.bin", {}, c.racy};
    ASSERT_FALSE(platform::file_stamp(native, staged.stamp));
    (void)platform::file_close(native);
    EXPECT_EQ(still_as_checked(*root, staged, file, expected), c.trusted) << c.name;
  }
}

}  // namespace
}  // namespace orv
