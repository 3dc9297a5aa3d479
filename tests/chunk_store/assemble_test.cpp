#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_build.h"
#include "chunk_store/file_io.h"
#include "chunk_store/release_layout.h"
#include "chunk_store/release_fixture.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::pseudo_random_bytes;

struct Call {
  std::uint64_t done;
  std::uint64_t total;
  std::string path;
  bool operator==(const Call&) const = default;
};

// A release of three files (one empty) with every chunk cached and present.
struct AssembleFixture {
  AssembleFixture()
      : rel(test::make_release({{"a.bin", pseudo_random_bytes(1, 7000), {3000, 4000}},
                                {"deep/dir/b.bin", pseudo_random_bytes(2, 5000), {5000}},
                                {"empty.txt", {}}})),
        store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {
    test::fill_cache(rel, *store);
  }
  Result<std::uint64_t> assemble() {
    calls.clear();
    return store->assemble_files([this](std::uint64_t done, std::uint64_t total, const std::string& path) {
      calls.push_back({done, total, path});
      if (placed) placed(path);
    });
  }
  void expect_installed() const {
    for (const test::FileSpec& f : rel.files) {
      EXPECT_EQ(test::read_bytes(dir / f.path), f.content) << f.path;
      EXPECT_FALSE(fs::exists(dir / (f.path + ".part"))) << f.path;
    }
  }
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
  std::vector<Call> calls;
  std::function<void(const std::string& path)> placed;  // called as each file is in place
};

// A folder that appears at b.bin's place once the assembly has begun (one there before
// it would be moved out of the way): b.bin cannot be renamed into place.
void folder_at_b_once_a_is_placed(AssembleFixture& f) {
  f.placed = [&f](const std::string& path) {
    if (path == "a.bin") fs::create_directories(f.dir / "deep/dir/b.bin/x");
  };
}

// Which file a path names and when it was last written.
struct Stamp {
  std::uint64_t number = 0;
  fs::file_time_type written;
};
Stamp stamp_of(const fs::path& p) {
  Stamp s;
  s.number = test::file_number(p);
  EXPECT_NE(s.number, 0u) << p;
  std::error_code ec;
  s.written = fs::last_write_time(p, ec);
  EXPECT_FALSE(ec) << p;
  return s;
}

TEST(AssembleFiles, FreshInstallThenIntactRun) {
  AssembleFixture f;
  auto first = f.assemble();
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_EQ(*first, 3u);
  f.expect_installed();
  const std::vector<Call> expected{{1, 3, "a.bin"}, {2, 3, "deep/dir/b.bin"}, {3, 3, "empty.txt"}};
  EXPECT_EQ(f.calls, expected);

  // A second run finds every file intact and rewrites nothing.
  std::vector<Stamp> before;
  for (const auto& file : f.rel.files) before.push_back(stamp_of(f.dir / file.path));
  auto second = f.assemble();
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  EXPECT_EQ(*second, 3u);
  EXPECT_EQ(f.calls, expected);
  for (std::size_t i = 0; i < f.rel.files.size(); ++i) {
    const Stamp after = stamp_of(f.dir / f.rel.files[i].path);
    EXPECT_EQ(after.number, before[i].number) << f.rel.files[i].path;
    EXPECT_TRUE(after.written == before[i].written) << f.rel.files[i].path;
  }
}

// The layout checked before the download is reused by the assembly only for its own
// release: a store given another release's layout places the files where its own
// release says.
TEST(AssembleFiles, UsesTheCheckedLayoutOfItsOwnReleaseOnly) {
  const test::TestRelease other = test::make_release({{"elsewhere/a.bin", pseudo_random_bytes(1, 7000), {7000}},
                                                      {"b.bin", pseudo_random_bytes(2, 5000), {5000}}});
  struct Case {
    const char* name;
    bool own;  // the layout of the store's release, or the other one's
  };
  for (const Case c : {Case{"own layout", true}, Case{"another release's layout", false}}) {
    AssembleFixture f;
    auto layout = check_release_layout(c.own ? f.rel.index : other.index, 255);
    ASSERT_TRUE(layout.has_value()) << c.name << ": " << layout.error().chain();
    f.store = ChunkStore::create(f.dir.path(), f.dir / ".hv_chunks", f.rel.index, *layout);
    test::fill_cache(f.rel, *f.store);
    auto done = f.assemble();
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().chain();
    EXPECT_EQ(*done, 3u) << c.name;
    f.expect_installed();
    EXPECT_FALSE(fs::exists(f.dir / "elsewhere")) << c.name;
  }
}

// A release whose files cannot all be in place is refused, naming the two entries.
TEST(ReleaseLayout, EntriesThatCannotBothBeInPlace) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // path and size (digest alike)
    std::string message;  // "" when the layout is accepted
  };
  const std::vector<Case> cases{
      {"nested folders", {{"a/b/c.bin", 1}, {"a/b/d.bin", 1}, {"a/e/f.bin", 1}, {"g.bin", 1}}, ""},
      {"one path twice alike", {{"a/b.bin", 1}, {"a\\b.bin", 1}}, ""},
      {"one path twice, other size", {{"a/b.bin", 1}, {"a/b.bin", 2}},
       "Release lists a/b.bin and a/b.bin with different content at one path"},
      {"a file where a far folder is needed", {{"a/b/c.bin", 1}, {"a/b/d.bin", 1}, {"a", 1}},
       "Release lists the file a where a/b/c.bin needs a folder"},
      {"a file where a near folder is needed, its folders taken before",
       {{"g/a/f1", 1}, {"g/a/b", 1}, {"g/a/b/f2", 1}}, "Release lists the file g/a/b where g/a/b/f2 needs a folder"},
  };
  for (const Case& c : cases) {
    auto index = std::make_shared<ReleaseIndex>();
    for (const auto& [path, size] : c.files) {
      ManifestFile file;
      file.path = path;
      file.size = size;
      file.sha256 = std::string(64, '0');
      index->manifest.files.push_back(file);
    }
    auto layout = check_release_layout(index, 255);
    EXPECT_EQ(layout ? std::string() : layout.error().message(), c.message) << c.name;
  }
}

TEST(AssembleFiles, InstalledFilesAreReplacedOnlyWhenWrong) {
  struct Case {
    const char* name;
    Bytes content;   // what lies at a.bin before the run
    bool read_only;
    bool replaced;   // expected: a new file (new inode) with the release content
  };
  const Bytes good = pseudo_random_bytes(1, 7000);
  Bytes one_changed = good;
  one_changed[6999] ^= 1;
  const Bytes longer = test::concat({good, Bytes{0}});
  const std::array<Case, 5> cases{{
      {"intact", good, false, false},
      {"same length, one byte changed", one_changed, false, true},
      {"one byte longer", longer, false, true},
      {"read-only with wrong content", one_changed, true, true},
      {"read-only with right content", good, true, false},
  }};
  for (const Case& c : cases) {
    AssembleFixture f;
    const fs::path target = f.dir / "a.bin";
    test::write_bytes(target, c.content);
    if (c.read_only) {
      ASSERT_FALSE(platform::set_readonly(target, true));
    }
    const auto number = stamp_of(target).number;
    auto done = f.assemble();
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().chain();
    f.expect_installed();
    EXPECT_EQ(stamp_of(target).number != number, c.replaced) << c.name;
    EXPECT_EQ(platform::is_readonly(target), c.read_only && !c.replaced) << c.name;
  }
}

TEST(AssembleFiles, EmptyReleaseFile) {
  AssembleFixture f;
  test::write_bytes(f.dir / "empty.txt", Bytes{});
  const auto number = stamp_of(f.dir / "empty.txt").number;
  ASSERT_TRUE(f.assemble().has_value());
  EXPECT_EQ(stamp_of(f.dir / "empty.txt").number, number);  // an existing empty file is intact

  AssembleFixture g;
  test::write_bytes(g.dir / "empty.txt", Bytes{9});
  ASSERT_TRUE(g.assemble().has_value());
  EXPECT_EQ(fs::file_size(g.dir / "empty.txt"), 0u);
}

TEST(AssembleFiles, NothingIsTouchedWhileAChunkIsMissing) {
  test::TempDir dir;
  const auto rel = test::make_release({{"a.bin", pseudo_random_bytes(1, 7000), {3000, 4000}}});
  auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  ASSERT_TRUE(store->store_chunk(0, rel.compressed.at(rel.index->unique_chunks[0].digest)).has_value());
  auto done = store->assemble_files({});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Cannot assemble files: have 1/2 unique chunks");
  EXPECT_FALSE(fs::exists(dir / "a.bin"));
  EXPECT_FALSE(fs::exists(dir / "a.bin.part"));
}

TEST(AssembleFiles, FailuresStopAtTheFailingFile) {
  struct Case {
    const char* name;
    std::function<void(AssembleFixture&)> damage;
    std::string message;  // of the outermost error; a trailing '*' means "starts with"
    bool part_left;
  };
  const auto b_chunk = [](AssembleFixture& f) { return f.rel.chunk_of(f.rel.ref_digest(1, 0)); };
  const std::vector<Case> cases{
      {"cache file deleted",
       [&](AssembleFixture& f) { fs::remove(f.store->chunk_path(b_chunk(f).hash_hex())); },
       "Failed reading cached chunk *", true},
      {"cache file corrupt",
       [&](AssembleFixture& f) { test::write_bytes(f.store->chunk_path(b_chunk(f).hash_hex()), Bytes(40, 7)); },
       "Chunk verification error during assembly: Corrupt or tampered chunk rejected: Zstd decode failed: *", true},
      {"cache file holds another chunk",
       [&](AssembleFixture& f) {
         test::write_bytes(f.store->chunk_path(b_chunk(f).hash_hex()), f.rel.compressed.at(f.rel.ref_digest(0, 0)));
       },
       "Chunk verification error during assembly: Corrupt or tampered chunk rejected: Decompressed length mismatch: "
       "got 3000, expected 5000",
       true},
      {"cache file holds other bytes of the same length",
       [&](AssembleFixture& f) {
         test::write_bytes(f.store->chunk_path(b_chunk(f).hash_hex()), test::zstd_level3(pseudo_random_bytes(9, 5000)));
       },
       "Chunk verification error during assembly: Corrupt or tampered chunk rejected: SHA-256 mismatch: got " +
           to_hex(sha256(pseudo_random_bytes(9, 5000))) + ", expected " + to_hex(sha256(pseudo_random_bytes(2, 5000))),
       true},
      {"target became a directory", folder_at_b_once_a_is_placed, "Failed atomic rename *", true},
  };
  for (const Case& c : cases) {
    AssembleFixture f;
    c.damage(f);
    auto done = f.assemble();
    ASSERT_FALSE(done.has_value()) << c.name;
    const std::string& msg = done.error().message();
    if (c.message.back() == '*') {
      EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 1))) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
    // a.bin (before the failure) is final, empty.txt (after it) untouched.
    EXPECT_EQ(test::read_bytes(f.dir / "a.bin"), f.rel.files[0].content) << c.name;
    EXPECT_FALSE(fs::exists(f.dir / "empty.txt")) << c.name;
    EXPECT_FALSE(fs::exists(f.dir / "empty.txt.part")) << c.name;  // built ahead, then removed
    EXPECT_EQ(f.calls, (std::vector<Call>{{1, 3, "a.bin"}})) << c.name;
    EXPECT_EQ(fs::exists(f.dir / "deep/dir/b.bin.part"), c.part_left) << c.name;
  }
}

// A path listed twice (with the same content), or two paths that differ only in case,
// are built one after another in manifest order, never side by side through one
// staging file.
TEST(AssembleFiles, RepeatedTargetsAreBuiltInManifestOrder) {
  test::TempDir dir;
  const Bytes same = pseudo_random_bytes(3, 3000);
  std::vector<test::FileSpec> files{{"same.bin", same, {3000}},
                                    {"other.bin", pseudo_random_bytes(4, 3000), {3000}},
                                    {"SAME.bin", pseudo_random_bytes(5, 2000), {2000}},
                                    {"same.bin", same, {3000}}};
#ifdef _WIN32
  // Windows holds same.bin and SAME.bin as one file: such a release is refused when it
  // is validated, and the repeated target is built without the other spelling.
  EXPECT_THROW((void)test::make_release(files), std::runtime_error);
  files.erase(files.begin() + 2);
#endif
  const test::TestRelease rel = test::make_release(files);
  auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  test::fill_cache(rel, *store);
  auto done = store->assemble_files({});
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  EXPECT_EQ(*done, files.size());
  for (const test::FileSpec& f : rel.files) {
    EXPECT_EQ(test::read_bytes(dir / f.path), f.content) << f.path;
    EXPECT_FALSE(fs::exists(dir / (f.path + ".part"))) << f.path;
  }
}

TEST(AssembleFiles, RenameFailureNamesBothPaths) {
  AssembleFixture f;
  folder_at_b_once_a_is_placed(f);
  auto done = f.assemble();
  ASSERT_FALSE(done.has_value());
  const std::string staging = (f.dir / "deep/dir/b.bin.part").make_preferred().string();
  const std::string target = (f.dir / "deep/dir/b.bin").make_preferred().string();
  EXPECT_EQ(done.error().message(), "Failed atomic rename " + staging + " -> " + target);
  ASSERT_NE(done.error().cause(), nullptr);
}

TEST(AssembleFiles, ManifestInconsistenciesAreReported) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string message;
  };
  const std::vector<Case> cases{
      {"offset gap", [](Manifest& m) { m.files[0].chunks[1].offset += 1; },
       "Offset mismatch assembling a.bin: expected 3000, got 3001"},
      {"declared size", [](Manifest& m) { m.files[0].size += 1; }, "Assembled size mismatch for a.bin: wrote 7000, expected 7001"},
      {"chunk not in index", [](Manifest& m) { m.files[0].chunks[0].hash = std::string(64, 'A'); },
       "Missing chunk " + std::string(64, 'A') + " in index"},
  };
  for (const Case& c : cases) {
    AssembleFixture f;
    Manifest m = f.rel.index->manifest;
    c.edit(m);
    auto index = std::make_shared<ReleaseIndex>(*f.rel.index);
    index->manifest = m;
    auto store = ChunkStore::create(f.dir.path(), f.dir / ".hv_chunks", index);
    test::fill_cache(f.rel, *store);
    auto done = store->assemble_files({});
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(f.dir / "a.bin")) << c.name;
  }
  // A digest mismatch names the manifest's own text of the digest.
  AssembleFixture f;
  auto index = std::make_shared<ReleaseIndex>(*f.rel.index);
  index->manifest.files[0].sha256 = test::upper(to_hex(sha256(std::string_view("other"))));
  auto store = ChunkStore::create(f.dir.path(), f.dir / ".hv_chunks", index);
  test::fill_cache(f.rel, *store);
  auto done = store->assemble_files({});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Assembled file SHA-256 mismatch for a.bin: got " +
                                        to_hex(sha256(f.rel.files[0].content)) + ", expected " +
                                        index->manifest.files[0].sha256.text());
  EXPECT_FALSE(fs::exists(f.dir / "a.bin.part"));  // deleted after a size or digest mismatch
}

// Whether `path` exists within ten seconds (the files built ahead are built on threads
// of their own).
bool appears(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Stores the chunks of a reference list (file f's), as the download would.
void store_chunks_of(AssembleFixture& f, std::size_t file) {
  for (const ManifestChunk& ref : f.rel.index->manifest.files[file].chunks) {
    const UniqueChunk& chunk = f.rel.chunk_of(*ref.hash.digest());
    ASSERT_TRUE(f.store->store_chunk(chunk.index, f.rel.compressed.at(chunk.digest)).has_value());
  }
}

// An empty store: the download is yet to come.
std::shared_ptr<AssemblyAhead> start_ahead_on_empty_store(AssembleFixture& f) {
  f.store = ChunkStore::create(f.dir.path(), f.dir / ".hv_chunks", f.rel.index);
  auto ahead = start_assembly_ahead(f.store);
  EXPECT_TRUE(ahead.has_value()) << ahead.error().chain();
  return ahead ? *ahead : nullptr;
}

// Files are built under their staging names as soon as their chunks have all arrived
// (the empty file at once), but nothing is put in place before the assembly, which
// then takes them as built.
TEST(AssemblyAhead, BuildsCompleteFilesWhileChunksArriveAndPlacesThemOnlyAtTheEnd) {
  AssembleFixture f;
  std::shared_ptr<AssemblyAhead> ahead = start_ahead_on_empty_store(f);
  ASSERT_NE(ahead, nullptr);
  EXPECT_TRUE(appears(f.dir / "empty.txt.part"));
  store_chunks_of(f, 1);
  EXPECT_TRUE(appears(f.dir / "deep/dir/b.bin.part"));
  const UniqueChunk& first_of_a = f.rel.chunk_of(f.rel.ref_digest(0, 0));
  ASSERT_TRUE(f.store->store_chunk(first_of_a.index, f.rel.compressed.at(first_of_a.digest)).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(f.dir / "a.bin.part"));  // one chunk of it is still to come
  for (const test::FileSpec& file : f.rel.files) EXPECT_FALSE(fs::exists(f.dir / file.path)) << file.path;

  auto early = finish_assembly(*ahead, {});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "Cannot assemble files: have 2/3 unique chunks");

  ahead.reset();
  const std::shared_ptr<AssemblyAhead> again = start_ahead_on_empty_store(f);  // a sync after the failed one
  ASSERT_NE(again, nullptr);
  store_chunks_of(f, 0);
  store_chunks_of(f, 1);
  std::vector<Call> calls;
  auto done = finish_assembly(*again, [&](std::uint64_t d, std::uint64_t total, const std::string& path) {
    calls.push_back({d, total, path});
  });
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  EXPECT_EQ(*done, 3u);
  f.expect_installed();
  EXPECT_EQ(calls, (std::vector<Call>{{1, 3, "a.bin"}, {2, 3, "deep/dir/b.bin"}, {3, 3, "empty.txt"}}));
}

// Dropped without its assembly (the download failed or was cancelled), the builds stop
// and their staging files go; after a failure at its assembly, the files before the
// failing one are final and the staging files of those after it are removed.
TEST(AssemblyAhead, LeavesNoStagingFileWhenDroppedOrWhenItsAssemblyFails) {
  {
    AssembleFixture f;
    std::shared_ptr<AssemblyAhead> ahead = start_ahead_on_empty_store(f);
    ASSERT_NE(ahead, nullptr);
    store_chunks_of(f, 1);
    ASSERT_TRUE(appears(f.dir / "deep/dir/b.bin.part"));
    ahead.reset();
    for (const test::FileSpec& file : f.rel.files) {
      EXPECT_FALSE(fs::exists(f.dir / file.path)) << file.path;
      EXPECT_FALSE(fs::exists(f.dir / (file.path + ".part"))) << file.path;
    }
  }
  AssembleFixture f;
  std::shared_ptr<AssemblyAhead> ahead = start_ahead_on_empty_store(f);
  ASSERT_NE(ahead, nullptr);
  for (std::size_t file = 0; file < f.rel.files.size(); ++file) store_chunks_of(f, file);
  ASSERT_TRUE(appears(f.dir / "empty.txt.part"));
  folder_at_b_once_a_is_placed(f);  // the second file cannot be put in place
  auto done = finish_assembly(*ahead, [&f](std::uint64_t, std::uint64_t, const std::string& path) { f.placed(path); });
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message().starts_with("Failed atomic rename ")) << done.error().message();
  EXPECT_EQ(test::read_bytes(f.dir / "a.bin"), f.rel.files[0].content);
  EXPECT_TRUE(fs::is_directory(f.dir / "deep/dir/b.bin"));
  EXPECT_FALSE(fs::exists(f.dir / "empty.txt"));
  EXPECT_FALSE(fs::exists(f.dir / "empty.txt.part"));
}

// Entries of an earlier install in the way of the release (a file where a folder is
// needed, a folder where a file is) are moved by the assembly, never by a download
// that is dropped: a failed sync leaves them as they were.
TEST(AssemblyAhead, MovesEntriesInTheWayOnlyAtItsAssembly) {
  AssembleFixture f;
  const Bytes old_deep = pseudo_random_bytes(20, 900);
  const auto plant = [&] {
    test::write_bytes(f.dir / "deep", old_deep);  // deep/dir/b.bin needs a folder here
    test::write_bytes(f.dir / "a.bin" / "old" / "c.bin", pseudo_random_bytes(21, 300));
  };
  plant();
  {
    std::shared_ptr<AssemblyAhead> dropped = start_ahead_on_empty_store(f);
    ASSERT_NE(dropped, nullptr);
    for (std::size_t file = 0; file < f.rel.files.size(); ++file) store_chunks_of(f, file);
    ASSERT_TRUE(appears(f.dir / "empty.txt.part"));
  }
  EXPECT_EQ(test::read_bytes(f.dir / "deep"), old_deep);
  EXPECT_TRUE(fs::exists(f.dir / "a.bin" / "old" / "c.bin"));

  std::shared_ptr<AssemblyAhead> ahead = start_ahead_on_empty_store(f);
  ASSERT_NE(ahead, nullptr);
  for (std::size_t file = 0; file < f.rel.files.size(); ++file) store_chunks_of(f, file);
  auto done = finish_assembly(*ahead, {});
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  f.expect_installed();
}

// A release with a file long enough to be written piece by piece as its chunks arrive.
// Unless told to wait, the assembly begins at once, with no chunk present.
struct LongFileFixture {
  explicit LongFileFixture(bool start_now = true)
      : rel(test::make_release({{"small.bin", pseudo_random_bytes(11, 1000), {1000}},
                                {"data/long.pak", pseudo_random_bytes(12, 9 << 20), {3 << 20, 3 << 20, 3 << 20}}})),
        store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {
    if (start_now) start();
  }
  void start() {
    auto started = start_assembly_ahead(store);
    EXPECT_TRUE(started.has_value()) << started.error().chain();
    if (started) ahead = *started;
  }
  // An older copy of the long file, in place before the sync.
  void install_old_long_file() { test::write_bytes(dir / "data/long.pak", old_long); }
  void expect_old_long_file() const {
    EXPECT_TRUE(test::read_bytes(dir / "data/long.pak") == old_long) << "the older copy of data/long.pak was replaced";
  }
  void store_chunk_of_long(std::size_t c) {
    const UniqueChunk& chunk = rel.chunk_of(rel.ref_digest(1, c));
    ASSERT_TRUE(store->store_chunk(chunk.index, rel.compressed.at(chunk.digest)).has_value());
  }
  void store_everything() {
    for (const UniqueChunk& c : rel.index->unique_chunks) {
      ASSERT_TRUE(store->store_chunk(c.index, rel.compressed.at(c.digest)).has_value());
    }
  }
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
  std::shared_ptr<AssemblyAhead> ahead;
  const Bytes old_long = pseudo_random_bytes(13, 70000);
};

// A long file's staging file is written as each of its chunks arrives, and put in place
// with the others at the assembly; dropped before its last chunk, it is removed.
TEST(AssemblyAhead, WritesALongFilePieceByPiece) {
  {
    LongFileFixture f;
    ASSERT_NE(f.ahead, nullptr);
    f.store_chunk_of_long(1);
    ASSERT_TRUE(appears(f.dir / "data/long.pak.part"));
    f.ahead.reset();
    EXPECT_FALSE(fs::exists(f.dir / "data/long.pak.part"));
    EXPECT_FALSE(fs::exists(f.dir / "data/long.pak"));
  }
  LongFileFixture f;
  ASSERT_NE(f.ahead, nullptr);
  f.store_chunk_of_long(2);
  f.store_chunk_of_long(0);
  EXPECT_TRUE(appears(f.dir / "data/long.pak.part"));
  EXPECT_FALSE(fs::exists(f.dir / "data/long.pak"));
  f.store_everything();
  auto done = finish_assembly(*f.ahead, {});
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  EXPECT_EQ(*done, 2u);
  for (const test::FileSpec& file : f.rel.files) {
    EXPECT_EQ(test::read_bytes(f.dir / file.path), file.content) << file.path;
    EXPECT_FALSE(fs::exists(f.dir / (file.path + ".part"))) << file.path;
  }
}

// When a long file cannot be written piece by piece, the assembly builds it whole and
// reports what fails as it always does (here: folders hold every staging name).
TEST(AssemblyAhead, ALongFileThatCannotBeWrittenIsReportedByTheAssembly) {
  LongFileFixture f;
  ASSERT_NE(f.ahead, nullptr);
  for (std::size_t choice = 0; choice < kStagingChoices; ++choice) {
    fs::create_directories(f.dir / staging_choice("data/long.pak", choice, 255) / "x");
  }
  f.store_everything();
  auto done = finish_assembly(*f.ahead, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message().starts_with("Failed creating staging file ")) << done.error().message();
  EXPECT_EQ(test::read_bytes(f.dir / "small.bin"), f.rel.files[0].content);
  EXPECT_FALSE(fs::exists(f.dir / "data/long.pak"));
}

// A cache file replaced after its chunk was stored, by a valid frame of other bytes of
// the same length, decodes without complaint; only the digest of the long file, read
// back once its pieces are written, keeps those bytes out. The assembly names the bad
// chunk and the older copy of the file stays.
TEST(AssemblyAhead, ALongFileFromAChangedCacheFileIsNeverPutInPlace) {
  LongFileFixture f(/*start_now=*/false);
  f.install_old_long_file();
  f.store_everything();
  const UniqueChunk& changed = f.rel.chunk_of(f.rel.ref_digest(1, 1));
  test::write_bytes(f.store->chunk_path(changed.hash_hex()),
                    test::zstd_level3(pseudo_random_bytes(14, static_cast<std::size_t>(changed.raw_size))));
  f.start();  // every piece is written from the cache as it is now
  ASSERT_NE(f.ahead, nullptr);
  auto done = finish_assembly(*f.ahead, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message().starts_with("Chunk verification error during assembly: "))
      << done.error().message();
  EXPECT_EQ(test::read_bytes(f.dir / "small.bin"), f.rel.files[0].content);
  f.expect_old_long_file();
}

// Whether this process has `path` open (known on Linux only, from /proc; elsewhere no).
bool open_here(const fs::path& path) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(path, ec);
  if (ec || !fs::is_directory("/proc/self/fd", ec)) return false;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == wanted) return true;
  }
  return false;
}

// Waits (at most ten seconds) until a long file's staging file is written in full and
// no longer open (its pieces are written, and it was read back, checked and closed), or
// is gone.
bool staging_done(const fs::path& part, std::uint64_t size) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    const std::uint64_t now = fs::file_size(part, ec);
    if (ec && !fs::exists(part)) return true;
    if (!ec && now == size && !open_here(part)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A long file late in the release, complete and checked under its staging name before
// the assembly, still waits for its turn: the older copy stays until the assembly renames
// the earlier files and then this one, and stays for good when an earlier file fails.
TEST(AssemblyAhead, ACompleteLongFileIsPutInPlaceOnlyInItsTurn) {
  const fs::path long_rel = "data/long.pak";
  {
    SCOPED_TRACE("an earlier file fails");
    LongFileFixture f;
    ASSERT_NE(f.ahead, nullptr);
    f.install_old_long_file();
    // small.bin cannot be put in place: a folder stands there, nested deeper than the
    // assembly will empty (a plain folder would be moved out of the way).
    fs::path deep = f.dir / "small.bin";
    for (int i = 0; i <= kMaxRemoveDepth + 1; ++i) deep /= "d";
    std::error_code made;
    fs::create_directories(deep, made);
    if (made) GTEST_SKIP() << "cannot nest folders that deep here: " << made.message();
    for (std::size_t c = 0; c < 3; ++c) f.store_chunk_of_long(c);
    ASSERT_TRUE(staging_done(f.dir / "data/long.pak.part", f.rel.files[1].content.size()));
    f.expect_old_long_file();
    f.store_everything();
    auto done = finish_assembly(*f.ahead, {});
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().chain().find("small.bin"), std::string::npos) << done.error().chain();
    f.expect_old_long_file();
    EXPECT_FALSE(fs::exists(f.dir / "data/long.pak.part"));
  }
  SCOPED_TRACE("every file is put in place");
  LongFileFixture f;
  ASSERT_NE(f.ahead, nullptr);
  f.install_old_long_file();
  for (std::size_t c = 0; c < 3; ++c) f.store_chunk_of_long(c);
  ASSERT_TRUE(staging_done(f.dir / "data/long.pak.part", f.rel.files[1].content.size()));
  f.expect_old_long_file();
  f.store_everything();
  std::vector<Call> calls;
  auto done = finish_assembly(*f.ahead, [&](std::uint64_t d, std::uint64_t total, const std::string& path) {
    if (d == 1) f.expect_old_long_file();  // small.bin is in place, the long file not yet
    calls.push_back({d, total, path});
  });
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  EXPECT_EQ(calls, (std::vector<Call>{{1, 2, "small.bin"}, {2, 2, "data/long.pak"}}));
  EXPECT_EQ(test::read_bytes(f.dir / long_rel), f.rel.files[1].content);
}

}  // namespace
}  // namespace orv
