// What a hostile install directory or release can do to the store: planted links and
// hard links, oversized cache files, release paths that collide with staging names,
// and failing writes. Nothing outside the install directory may change, and a result
// is success only when every release file is in place with its verified bytes.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chunk_store/chunk_store.h"
#include "chunk_store/delta_scan.h"
#include "chunk_store/release_fixture.h"
#include "platform/install_root.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::pseudo_random_bytes;

// Everything under `dir` without following links: relative path -> kind and content
// digest (regular files), link target (links), or "dir".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    const fs::file_status st = it->symlink_status();
    if (test::is_link(it->path())) {
      std::error_code link_ec;
      out[rel] = "link:" + fs::read_symlink(it->path(), link_ec).string();
      if (fs::is_directory(st)) it.disable_recursion_pending();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + to_hex(sha256(test::read_bytes(it->path())));
    }
  }
  return out;
}

// Every release file is a real file (not a link) holding its bytes.
void expect_release_in_place(const test::TestRelease& rel, const fs::path& install) {
  for (const test::FileSpec& f : rel.files) {
    EXPECT_FALSE(test::is_link(install / f.path)) << f.path;
    EXPECT_EQ(test::read_bytes(install / f.path), f.content) << f.path;
    for (fs::path up = fs::path(f.path).parent_path(); !up.empty(); up = up.parent_path()) {
      EXPECT_FALSE(test::is_link(install / up)) << up;
    }
  }
}

// A full sync's local work: scan, store what is still missing, assemble.
Result<std::uint64_t> sync_locally(const test::TestRelease& rel, const fs::path& install) {
  auto store = ChunkStore::create(install, install / ".hv_chunks", rel.index);
  (void)delta_scan(store);
  for (const std::uint64_t k : store->missing_indices()) {
    auto stored = store->store_chunk(k, rel.compressed.at(rel.index->unique_chunks[k].digest));
    if (!stored) return fail(stored.error().message());
  }
  return store->assemble_files({});
}

TEST(Containment, StagingNamesNeverTakeAReleasePath) {
  const Bytes plain = pseudo_random_bytes(1, 6000), part = pseudo_random_bytes(2, 5000);
  const std::vector<std::vector<test::FileSpec>> cases{
      {{"x", plain}, {"x.part", part}},
      {{"x.part", part}, {"x", plain}},
      {{"d/x.part", part}, {"d/x", plain}},
      {{"d/x", plain}, {"d/x.part", part}, {"d/x.tmp.0.part", pseudo_random_bytes(3, 300)}},
  };
  for (const auto& files : cases) {
    SCOPED_TRACE(files.front().path + " first, " + std::to_string(files.size()) + " files");
    test::TempDir dir;
    const test::TestRelease rel = test::make_release(files);
    // Twice: the second run must find both files intact.
    for (int run = 0; run < 2; ++run) {
      auto done = sync_locally(rel, dir.path());
      ASSERT_TRUE(done.has_value()) << done.error().chain();
      EXPECT_EQ(*done, files.size());
      expect_release_in_place(rel, dir.path());
    }
    // No staging file is left beside them.
    for (const auto& [rel_path, what] : snapshot(dir.path())) {
      if (rel_path.starts_with(".hv_chunks")) continue;
      bool listed = what == "dir";
      for (const auto& f : files) listed = listed || f.path == rel_path;
      EXPECT_TRUE(listed) << "left behind: " << rel_path;
    }
  }
}

TEST(Containment, ReleasesWhosePathsCannotCoexistFailBeforeWriting) {
  struct Case {
    std::vector<test::FileSpec> files;
    std::string first, second;
  };
  const std::vector<Case> cases{
      {{{"a/b", pseudo_random_bytes(1, 100)}, {"a/b", pseudo_random_bytes(2, 100)}}, "a/b", "a/b"},
      {{{"a", pseudo_random_bytes(1, 100)}, {"a/b", pseudo_random_bytes(2, 100)}}, "a", "a/b"},
      {{{"a/b/c", pseudo_random_bytes(1, 100)}, {"a", pseudo_random_bytes(2, 100)}}, "a", "a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    test::TempDir dir;
#ifdef _WIN32
    // Windows holds a file and a folder of one name as one entry: such a release is
    // refused when it is validated, naming that entry, before any sync could write.
    if (c.first != c.second) {
      try {
        (void)test::make_release(c.files);
        ADD_FAILURE() << "the release was accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Release paths " + c.first + " and "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(" name the same file on Windows"), std::string::npos) << e.what();
      }
      continue;
    }
#endif
    const test::TestRelease rel = test::make_release(c.files);
    auto done = sync_locally(rel, dir.path());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().message().find(c.first), std::string::npos) << done.error().message();
    EXPECT_NE(done.error().message().find(c.second), std::string::npos) << done.error().message();
    for (const auto& [rel_path, what] : snapshot(dir.path())) {
      EXPECT_TRUE(rel_path.starts_with(".hv_chunks")) << "written: " << rel_path;
    }
  }
}

// A planted entry in the install directory that points outside it. `plant` returns ""
// or why this system cannot make it.
struct Plant {
  const char* name;
  std::function<std::string(const fs::path& install, const fs::path& outside)> plant;
};

TEST(Containment, PlantedLinksNeverLeadOutside) {
  const test::TestRelease rel = test::make_release({{"data/a.bin", pseudo_random_bytes(1, 9000), {4000, 5000}},
                                                    {"sub/b.bin", pseudo_random_bytes(2, 3000)},
                                                    {"c.bin", pseudo_random_bytes(3, 2000)}});
  const auto& files = rel.files;
  const std::vector<Plant> plants{
      {"release folder links to a folder outside",
       [](const fs::path& in, const fs::path& out) { return test::plant_link(out, in / "data", true); }},
      {"release folder links to the install directory's parent",
       [](const fs::path& in, const fs::path&) { return test::plant_link("..", in / "sub", true); }},
      {"cache folder links outside",
       [](const fs::path& in, const fs::path& out) { return test::plant_link(out / "cache", in / ".hv_chunks", true); }},
      {"cache sub-folder links outside",
       [&](const fs::path& in, const fs::path& out) {
         const std::string hex = rel.index->unique_chunks[0].hash_hex();
         fs::create_directories(in / ".hv_chunks");
         return test::plant_link(out, in / ".hv_chunks" / hex.substr(0, 2), true);
       }},
      {"staging name is a hard link to an outside file",
       [](const fs::path& in, const fs::path& out) {
         fs::create_hard_link(out / "victim.bin", in / "c.bin.part");
         return std::string();
       }},
      {"release file links to an outside file with the right bytes",
       [&](const fs::path& in, const fs::path& out) {
         test::write_bytes(out / "good.bin", files[2].content);
         return test::plant_link(out / "good.bin", in / "c.bin", false);
       }},
      {"release file links to an outside file with other bytes",
       [](const fs::path& in, const fs::path& out) { return test::plant_link(out / "victim.bin", in / "c.bin", false); }},
  };
  std::string skipped;
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    test::TempDir dir;
    const fs::path install = dir / "install", outside = dir / "outside";
    fs::create_directories(install);
    test::write_bytes(outside / "victim.bin", pseudo_random_bytes(9, 4000));
    test::write_bytes(outside / "cache" / "keep.bin", Bytes{1, 2, 3});
    if (const std::string why = p.plant(install, outside); !why.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + p.name + ": " + why;
      continue;
    }
    const auto before = snapshot(outside);
    // The install directory's parent holds the outside folder: snapshot it as well.
    const auto parent_before = snapshot(dir.path());

    auto done = sync_locally(rel, install);
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    expect_release_in_place(rel, install);
    EXPECT_EQ(snapshot(outside), before);
    auto parent_after = snapshot(dir.path());
    std::erase_if(parent_after, [](const auto& kv) { return kv.first.starts_with("install"); });
    auto parent_expected = parent_before;
    std::erase_if(parent_expected, [](const auto& kv) { return kv.first.starts_with("install"); });
    EXPECT_EQ(parent_after, parent_expected);
    // The next scan finds every chunk in the real cache.
    auto store = ChunkStore::create(install, install / ".hv_chunks", rel.index);
    EXPECT_EQ(delta_scan(store), rel.index->unique_chunks.size());
    EXPECT_EQ(snapshot(outside), before);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The store holds its cache root between writes. A folder on the way moved away
// between two stores and a link to an outside folder planted in its place must send
// nothing there: the held root still writes into the folder it opened (the install
// directory), or finds the link on its walk and replaces it (the cache folder). Where
// the system refuses to move a folder the store holds (Windows), the case is skipped.
TEST(Containment, FolderSwappedBetweenStoresLeadsNothingOutside) {
  const test::TestRelease rel = test::make_release({{"a.bin", pseudo_random_bytes(1, 3000)},
                                                    {"b.bin", pseudo_random_bytes(2, 4000)}});
  ASSERT_EQ(rel.index->unique_chunks.size(), 2u);
  struct Swap {
    const char* name;
    fs::path moved;  // relative to the test folder
  };
  const std::vector<Swap> swaps{{"install directory", "install"}, {"cache folder", "install/.hv_chunks"}};
  std::string skipped;
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    test::TempDir dir;
    const fs::path install = dir / "install", outside = dir / "outside";
    fs::create_directories(install);
    test::write_bytes(outside / "keep.bin", Bytes{1, 2, 3});
    auto store = ChunkStore::create(install, install / ".hv_chunks", rel.index);
    const auto store_chunk = [&](std::uint64_t k) {
      return store->store_chunk(k, rel.compressed.at(rel.index->unique_chunks[k].digest));
    };
    ASSERT_TRUE(store_chunk(0).has_value());

    std::error_code ec;
    fs::rename(dir / swap.moved, dir / "moved", ec);
    if (ec) {
      skipped += std::string(skipped.empty() ? "" : "; ") + swap.name + " not moved: " + ec.message();
      continue;
    }
    if (const std::string why = test::plant_link(outside, dir / swap.moved, true); !why.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + swap.name + ": " + why;
      continue;
    }
    const auto before = snapshot(outside);
    auto second = store_chunk(1);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_TRUE(*second);
    EXPECT_EQ(snapshot(outside), before);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Resolves by the component walk while it lives, as the systems without a one-call
// resolution beneath a folder do.
struct ComponentWalk {
  explicit ComponentWalk(bool on) { platform::force_component_walk(on); }
  ~ComponentWalk() { platform::force_component_walk(false); }
  ComponentWalk(const ComponentWalk&) = delete;
  ComponentWalk& operator=(const ComponentWalk&) = delete;
};

// A link planted inside the install directory that leads to another place inside it.
// `kept` is what it leads to, which must not change.
struct InsidePlant {
  const char* name;
  std::function<std::string(const fs::path& install)> plant;
  std::string kept;
};

// Entries of a snapshot at `path` or below it.
std::map<std::string, std::string> below(const std::map<std::string, std::string>& all, const std::string& path) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, what] : all) {
    if (rel == path || rel.starts_with(path + "/")) out.emplace(rel, what);
  }
  return out;
}

// The scan keeps a verdict only for files last changed longer than their file system's
// time step before it; waits until files written now qualify, as in an install left
// alone since its last sync.
void let_install_settle(const fs::path& dir) {
  auto root = platform::InstallRoot::open(dir);
  ASSERT_TRUE(root.has_value());
  std::this_thread::sleep_for(root->time_step() + std::chrono::milliseconds(200));
}

// Links that stay inside the install directory are not release content either: a
// folder link on the way to a release file is never followed, even when the place it
// leads to has long held the right bytes (the scan's verdict on a settled file is
// trusted by the assembly), and a file link is replaced. After the sync each release
// path is a real folder or file, and what a link led to is as it was. Both ways of
// resolving a path are exercised.
TEST(Containment, LinksThatStayInsideAreReplacedNotFollowed) {
  const test::TestRelease rel = test::make_release(
      {{"data/sub/a.bin", pseudo_random_bytes(21, 9000), {4000, 5000}}, {"c.bin", pseudo_random_bytes(22, 2000)}});
  const Bytes& a = rel.files[0].content;
  const Bytes& c = rel.files[1].content;
  const std::vector<InsidePlant> plants{
      {"folder links to a sibling folder holding the release's file",
       [&](const fs::path& in) {
         test::write_bytes(in / "b/sub/a.bin", a);
         return test::plant_link("b", in / "data", true);
       },
       "b"},
      {"folder links to the install directory itself",
       [&](const fs::path& in) {
         test::write_bytes(in / "sub/a.bin", a);
         return test::plant_link(".", in / "data", true);
       },
       "sub"},
      {"file links to a file inside with the release's bytes",
       [&](const fs::path& in) {
         test::write_bytes(in / "d.bin", c);
         return test::plant_link("d.bin", in / "c.bin", false);
       },
       "d.bin"},
      {"file links to a folder inside",
       [&](const fs::path& in) {
         test::write_bytes(in / "e/keep.bin", Bytes{1, 2, 3});
         return test::plant_link("e", in / "c.bin", true);
       },
       "e"},
  };
  std::string skipped;
  for (const bool walk : {false, true}) {
    const ComponentWalk resolution(walk);
    for (const InsidePlant& p : plants) {
      SCOPED_TRACE(std::string(p.name) + (walk ? " (component walk)" : " (one-call resolution)"));
      test::TempDir dir;
      const fs::path install = dir / "install";
      fs::create_directories(install);
      if (const std::string why = p.plant(install); !why.empty()) {
        if (!walk) skipped += std::string(skipped.empty() ? "" : "; ") + p.name + ": " + why;
        continue;
      }
      const auto kept_before = below(snapshot(install), p.kept);
      ASSERT_FALSE(kept_before.empty());
      let_install_settle(install);

      auto done = sync_locally(rel, install);
      ASSERT_TRUE(done.has_value()) << done.error().chain();
      expect_release_in_place(rel, install);
      EXPECT_EQ(below(snapshot(install), p.kept), kept_before);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Containment, OversizedSparseCacheFileIsDroppedUnread) {
  const test::TestRelease rel = test::make_release({{"a.bin", pseudo_random_bytes(1, 9000), {4000, 5000}}});
  test::TempDir dir;
  auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  const UniqueChunk& c0 = rel.index->unique_chunks[0];
  const fs::path huge = store->chunk_path(c0.hash_hex());
  fs::create_directories(huge.parent_path());
  test::write_bytes(huge, rel.compressed.at(c0.digest));
  fs::resize_file(huge, std::uint64_t{6} << 30);  // a valid frame followed by 6 GiB of holes

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(delta_scan(store), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(huge));  // replaced by the next store
  ASSERT_TRUE(store->store_chunk(c0.index, rel.compressed.at(c0.digest)).has_value());

  // Planted again after the chunk is present: assembly and upload reads refuse it
  // instead of reading it whole.
  const UniqueChunk& c1 = rel.index->unique_chunks[1];
  ASSERT_TRUE(store->store_chunk(c1.index, rel.compressed.at(c1.digest)).has_value());
  fs::resize_file(huge, std::uint64_t{6} << 30);
  auto assembled = store->assemble_files({});
  ASSERT_FALSE(assembled.has_value());
  EXPECT_TRUE(assembled.error().message().starts_with("Failed reading cached chunk ")) << assembled.error().message();
  EXPECT_FALSE(fs::exists(dir / "a.bin"));
  test::write_bytes(dir / "a.bin", rel.files[0].content);
  const auto served = store->read_chunk_for_upload(c0.digest);
  ASSERT_TRUE(served.has_value());  // rebuilt from the installed file, not the huge one
  EXPECT_LT(served->size(), 9000u);
}

TEST(Containment, DigestMismatchNeverReplacesTheTarget) {
  // The manifest's file digest does not match its chunks: the rebuilt staging file must
  // be checked before the rename, so the target stays as it was (or absent).
  const Bytes content = pseudo_random_bytes(1, 5000);
  const Bytes old = pseudo_random_bytes(2, 5000);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "target existed" : "no target");
    test::TempDir dir;
    const test::TestRelease rel = test::make_release({{"a.bin", content}});
    auto index = std::make_shared<ReleaseIndex>(*rel.index);
    index->manifest.files[0].sha256 = to_hex(sha256(old));
    auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", index);
    test::fill_cache(rel, *store);
    const Bytes stale(old.begin(), old.end() - 1);  // not intact, so it is rebuilt
    if (existed) test::write_bytes(dir / "a.bin", stale);
    auto done = store->assemble_files({});
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message().starts_with("Assembled file SHA-256 mismatch for a.bin"))
        << done.error().message();
    if (existed) {
      EXPECT_EQ(test::read_bytes(dir / "a.bin"), stale);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a.bin")));
    }
    EXPECT_FALSE(fs::exists(dir / "a.bin.part"));
  }
}

#ifndef _WIN32
// Runs `body` in a child process whose files may not grow beyond `limit` bytes (writes
// past it fail with EFBIG); returns the child's exit code.
int with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

#endif

TEST(Containment, FailedWritesLeaveNoPartialFileUnderAFinalName) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no limit on the size of one process's files, and wine cannot attach a small volume "
                  "to fill instead";
#else
  // Incompressible content, so that the cache file is as large as the chunk.
  const test::TestRelease rel = test::make_release({{"data/a.bin", pseudo_random_bytes(1, 200000), {200000}}});
  const UniqueChunk& c0 = rel.index->unique_chunks[0];
  test::TempDir dir;

  // A cache write that fails half-way: no final name, no temporary left behind, a
  // message that names the chunk.
  const int stored = with_file_size_limit(64 * 1024, [&] {
    auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
    auto r = store->store_chunk(0, rel.compressed.at(c0.digest));
    if (r) return 1;
    if (r.error().message().find("storing chunk " + c0.hash_hex()) == std::string::npos) return 2;
    return store->is_present(0) ? 3 : 0;
  });
  EXPECT_EQ(stored, 0);
  auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  EXPECT_FALSE(fs::exists(store->chunk_path(c0.hash_hex())));
  for (const auto& [rel_path, what] : snapshot(dir.path())) EXPECT_EQ(what, "dir") << rel_path;

  // An assembly write that fails half-way: the message names the file, the target is
  // untouched and no staging file holds the space.
  test::fill_cache(rel, *store);
  test::write_bytes(dir / "data/a.bin", Bytes{7, 7, 7});
  const int assembled = with_file_size_limit(64 * 1024, [&] {
    auto r = store->assemble_files({});
    if (r) return 1;
    return r.error().message().find("data/a.bin") == std::string::npos ? 2 : 0;
  });
  EXPECT_EQ(assembled, 0);
  EXPECT_EQ(test::read_bytes(dir / "data/a.bin"), (Bytes{7, 7, 7}));
  EXPECT_FALSE(fs::exists(dir / "data/a.bin.part"));
#endif
}

}  // namespace
}  // namespace orv
