#include "chunk_store/delta_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "chunk_store/content_search.h"
#include "chunk_store/release_fixture.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::pseudo_random_bytes;

struct ScanFixture {
  explicit ScanFixture(std::vector<FileSpec> files)
      : rel(test::make_release(std::move(files))),
        store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {}
  // A fresh store over the same directory (the next sync).
  ChunkStorePtr next_store() const { return ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index); }
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
};

// Small explicit chunks: fast, and the content search cannot find them (phase A/B only).
std::vector<FileSpec> explicit_chunk_release() {
  return {{"data/a.bin", pseudo_random_bytes(1, 5000), {1000, 1500, 2500}},
          {"b.bin", pseudo_random_bytes(2, 3000), {3000}}};
}

TEST(DeltaScanPhaseA, CacheFilesAreTrustedOnlyWhenTheyVerify) {
  ScanFixture f(explicit_chunk_release());
  const auto& chunks = f.rel.index->unique_chunks;
  ASSERT_EQ(chunks.size(), 4u);
  const auto payload = [&](std::size_t k) -> const Bytes& { return f.rel.compressed.at(chunks[k].digest); };
  const auto path = [&](std::size_t k) { return f.store->chunk_path(chunks[k].hash_hex()); };

  // Chunk 0: valid. Chunk 1: flipped byte. Chunk 2: truncated. Chunk 3: a valid frame of
  // chunk 0 (a foreign file).
  Bytes flipped = payload(1);
  flipped[flipped.size() / 2] ^= 0x01;
  const Bytes truncated(payload(2).begin(), payload(2).begin() + static_cast<std::ptrdiff_t>(payload(2).size() / 2));
  test::write_bytes(path(0), payload(0));
  test::write_bytes(path(1), flipped);
  test::write_bytes(path(2), truncated);
  test::write_bytes(path(3), payload(0));

  EXPECT_EQ(delta_scan(f.store), 1u);
  EXPECT_TRUE(f.store->is_present(0));
  EXPECT_TRUE(fs::exists(path(0)));
  for (std::size_t k : {1, 2, 3}) {
    EXPECT_FALSE(f.store->is_present(k)) << k;
    EXPECT_FALSE(fs::exists(path(k))) << "never trusted, so deleted: " << k;
  }
}

TEST(DeltaScanPhaseA, EmptyFilesAreDeletedButDirectoriesAndLinksAreLeftAlone) {
  ScanFixture f(explicit_chunk_release());
  const auto& chunks = f.rel.index->unique_chunks;
  const fs::path empty = f.store->chunk_path(chunks[0].hash_hex());
  const fs::path dir = f.store->chunk_path(chunks[1].hash_hex());
  const fs::path link = f.store->chunk_path(chunks[2].hash_hex());
  test::write_bytes(empty, Bytes{});
  fs::create_directories(dir);
  fs::create_directories(link.parent_path());
  const fs::path target = f.dir / "elsewhere.zst";
  test::write_bytes(target, f.rel.compressed.at(chunks[2].digest));
  const std::string no_link = test::plant_link(target, link, false);

  EXPECT_EQ(delta_scan(f.store), 0u);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(f.store->present_count(), 0u);
  if (!no_link.empty()) GTEST_SKIP() << "the link case: " << no_link;
  EXPECT_TRUE(test::is_link(link));
}

TEST(DeltaScanPhaseA, EverythingCachedMeansTheResultIsThePhaseACount) {
  ScanFixture f(explicit_chunk_release());
  test::fill_cache(f.rel, *f.store);
  // Installed files that would add nothing: phases B and C must not run at all.
  test::install(f.rel, f.dir.path());
  auto store = f.next_store();
  EXPECT_EQ(delta_scan(store), 4u);
  EXPECT_EQ(store->present_count(), 4u);
}

// A store killed between its write and its rename leaves "<hash>.zst.tmp.<16 hex>" in a
// cache folder; the next scan removes exactly those and leaves every other name alone.
TEST(DeltaScanPhaseA, TemporariesOfAKilledStoreAreRemovedAndNothingElse) {
  ScanFixture f(explicit_chunk_release());
  const auto& chunks = f.rel.index->unique_chunks;
  const fs::path chunk0 = f.store->chunk_path(chunks[0].hash_hex());
  const fs::path folder = chunk0.parent_path();
  const std::string hash = chunks[0].hash_hex();
  const Bytes payload = f.rel.compressed.at(chunks[0].digest);
  test::write_bytes(chunk0, payload);
  const std::vector<fs::path> leftovers = {
      folder / (hash + ".zst.tmp.0123456789abcdef"),
      f.store->chunk_path(chunks[3].hash_hex()).parent_path() / (chunks[3].hash_hex() + ".zst.tmp.ffffffffffffffff"),
  };
  const std::vector<fs::path> kept = {
#ifndef _WIN32
      // Not a name the store makes (on Windows it names the leftover's file).
      folder / (hash + ".zst.tmp.0123456789ABCDEF"),
#endif
      folder / (hash + ".zst.tmp.0123"),
      folder / (hash + ".zst.part"),
      folder / "notes.txt",
      f.dir / ".hv_chunks" / (hash + ".zst.tmp.0123456789abcdef"),  // outside the two-character folders
  };
  for (const fs::path& p : leftovers) test::write_bytes(p, payload);
  for (const fs::path& p : kept) test::write_bytes(p, payload);
  const fs::path folder_named_like_one = folder / (hash + ".zst.tmp.aaaaaaaaaaaaaaaa");
  fs::create_directories(folder_named_like_one);

  EXPECT_EQ(delta_scan(f.store), 1u);
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(folder_named_like_one));
  EXPECT_TRUE(fs::exists(chunk0));
}

TEST(DeltaScanPhaseB, ShortFileYieldsEveryChunkWhollyInside) {
  ScanFixture f(explicit_chunk_release());
  test::install(f.rel, f.dir.path());
  Bytes shorter = f.rel.files[0].content;
  shorter.pop_back();
  test::write_bytes(f.dir / "data/a.bin", shorter);

  EXPECT_EQ(delta_scan(f.store), 3u);
  EXPECT_TRUE(f.store->is_present(*f.rel.index->index_of(f.rel.ref_digest(0, 0))));
  EXPECT_TRUE(f.store->is_present(*f.rel.index->index_of(f.rel.ref_digest(0, 1))));
  EXPECT_FALSE(f.store->is_present(*f.rel.index->index_of(f.rel.ref_digest(0, 2))));
  EXPECT_TRUE(f.store->is_present(*f.rel.index->index_of(f.rel.ref_digest(1, 0))));
  // Reused chunks are cached at level 3 for the next sync.
  const UniqueChunk& c = f.rel.chunk_of(f.rel.ref_digest(0, 1));
  EXPECT_EQ(test::read_bytes(f.store->chunk_path(c.hash_hex())), test::zstd_level3(f.rel.raw.at(c.digest)));
  EXPECT_EQ(delta_scan(f.next_store()), 3u);  // the next sync finds them in the cache
}

TEST(DeltaScanPhaseB, ChangedBytesLinksAndDirectoriesAreSkipped) {
  ScanFixture f(explicit_chunk_release());
  Bytes changed = f.rel.files[0].content;
  changed[1200] ^= 0xFF;  // inside the second chunk
  test::write_bytes(f.dir / "data/a.bin", changed);
  fs::create_directories(f.dir / "b.bin");  // a directory where a file belongs
  EXPECT_EQ(delta_scan(f.store), 2u);
  EXPECT_FALSE(f.store->is_present(*f.rel.index->index_of(f.rel.ref_digest(0, 1))));

  // A link is followed neither in place nor by the content search.
  ScanFixture g(explicit_chunk_release());
  test::TempDir outside;
  test::write_bytes(outside / "real.bin", g.rel.files[1].content);
  if (const std::string why = test::plant_link(outside / "real.bin", g.dir / "b.bin", false); !why.empty()) {
    GTEST_SKIP() << "the link case: " << why;
  }
  EXPECT_EQ(delta_scan(g.store), 0u);
}

TEST(DeltaScanPhaseB, ChunksAboveTheCeilingAreNeverReadInPlace) {
  const std::size_t big = kMaxChunkRawSize + 1;
  ScanFixture f({{"big.bin", Bytes(big, 0x11), {big}}});
  test::install(f.rel, f.dir.path());
  EXPECT_EQ(delta_scan(f.store), 0u);
  EXPECT_FALSE(f.store->is_present(0));
}

// Content that FastCDC cuts into several chunks (the content search can find them).
Bytes cut_shaped_content(std::uint64_t seed) { return pseudo_random_bytes(seed, 3 * 1024 * 1024 + 4321); }

TEST(DeltaScanPhaseC, MovedFileIsFoundByContent) {
  ScanFixture f({{"Game/Content/pak0.pak", cut_shaped_content(3)}, {"Game/readme.txt", pseudo_random_bytes(4, 999)}});
  ASSERT_GE(f.rel.index->manifest.files[0].chunks.size(), 3u);
  test::write_bytes(f.dir / "Old/Place/pak0.renamed", f.rel.files[0].content);

  const std::uint64_t reused = delta_scan(f.store);
  EXPECT_EQ(reused, f.rel.index->manifest.files[0].chunks.size());
  for (const ManifestChunk& ref : f.rel.index->manifest.files[0].chunks) {
    const UniqueChunk& c = f.rel.chunk_of(*ref.hash.digest());
    EXPECT_TRUE(f.store->is_present(c.index));
    EXPECT_TRUE(decode_verify_chunk(test::read_bytes(f.store->chunk_path(c.hash_hex())), c.digest, c.raw_size));
  }
  EXPECT_FALSE(f.store->is_present(*f.rel.index->index_of(f.rel.ref_digest(1, 0))));  // nowhere on disk
}

TEST(DeltaScanPhaseC, ChangedFileKeepsItsUnchangedChunks) {
  // A short file, and one searched in several ranges (on several threads).
  for (const std::size_t size : {std::size_t{3 * 1024 * 1024 + 4321}, std::size_t{kSearchRangeBytes + (5 << 20)}}) {
    SCOPED_TRACE(size);
    ScanFixture f({{"pak.bin", pseudo_random_bytes(5, size)}});
    const auto& refs = f.rel.index->manifest.files[0].chunks;
    ASSERT_GE(refs.size(), 3u);
    // Insert bytes inside the first chunk: every offset moves (phase B finds nothing),
    // but the cuts fall back into step and the later chunks are found by content.
    Bytes changed = f.rel.files[0].content;
    changed.insert(changed.begin() + 1000, {1, 2, 3, 4, 5, 6, 7});
    test::write_bytes(f.dir / "pak.bin", changed);
    EXPECT_EQ(delta_scan(f.store), refs.size() - 1);
    EXPECT_FALSE(f.store->is_present(*f.rel.index->index_of(f.rel.ref_digest(0, 0))));
  }
}

// More chunk bytes than the hasher's ring holds, over several files: every chunk still
// reaches the lookup intact, whatever order the two threads run in.
TEST(DeltaScanPhaseC, ManyMovedFilesAreFoundWhole) {
  std::vector<FileSpec> files;
  for (std::uint64_t i = 0; i < 3; ++i)
    files.push_back({"pak" + std::to_string(i), pseudo_random_bytes(20 + i, (7 << 20) + 977 * i)});
  ScanFixture f(std::move(files));
  for (std::size_t i = 0; i < 3; ++i)
    test::write_bytes(f.dir / "old" / ("moved" + std::to_string(i)), f.rel.files[i].content);

  EXPECT_EQ(delta_scan(f.store), f.rel.index->unique_chunks.size());
  for (const UniqueChunk& c : f.rel.index->unique_chunks) {
    EXPECT_TRUE(decode_verify_chunk(test::read_bytes(f.store->chunk_path(c.hash_hex())), c.digest, c.raw_size));
  }
}

TEST(DeltaScanPhaseC, ExcludedNamesAreNeverSearched) {
  ScanFixture f({{"pak.bin", cut_shaped_content(6)}});
  const Bytes& content = f.rel.files[0].content;
  for (const char* name : {"x/pak.bin.part", "x/pak.tmp.1", "x/y/launcher_config.json", "x/.hv_chunks/pak.bin",
                           ".hv_chunks/stray.bin"}) {
    test::write_bytes(f.dir / name, content);
  }
  EXPECT_EQ(delta_scan(f.store), 0u);
}

TEST(ScanInstallDir, ExclusionsApplyAtEveryDepth) {
  test::TempDir dir;
  const fs::path excluded = dir / "cache";
  const Bytes one{1};
  for (const char* name : {"keep1.bin", "a/keep2.bin", "a/b/c/keep3.bin", "a/b/keep.part.not", "a/x.tmp",
                           "skip.part", "a/b/skip.part", "a/skip.tmp.0", "a/b/c/launcher_config.json",
                           "launcher_config.json", "a/.hv_chunks/in.bin", ".hv_chunks/in.bin", "cache/in.bin",
                           "a/dir.part/in.bin", "a/dir.tmp.x/in.bin", "a/launcher_config.json/in.bin"}) {
    test::write_bytes(dir / name, one);
  }
  test::write_bytes(dir / "a/b/empty.bin", Bytes{});
  // Links are never listed (left out where the system cannot make them).
  (void)test::plant_link(dir / "keep1.bin", dir / "a/link.bin", false);
  (void)test::plant_link(dir / "a/b", dir / "linkdir", true);
  fs::create_directories(dir / "emptydir");

  const std::vector<fs::path> listed = scan_install_dir(dir.path(), excluded);
  std::set<fs::path> got;
  for (const fs::path& p : listed) got.insert(p.lexically_relative(dir.path()));
  EXPECT_EQ(got.size(), listed.size());
  const std::set<fs::path> expected{"keep1.bin", "a/keep2.bin", "a/b/c/keep3.bin", "a/b/keep.part.not", "a/x.tmp"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(scan_install_dir(dir / "missing", excluded).empty());
}

TEST(ScanInstallDir, SubdirectoryFilesComeAtTheirPlaceInTheListing) {
  test::TempDir dir;
  test::write_bytes(dir / "d/one.bin", Bytes{1});
  test::write_bytes(dir / "d/e/two.bin", Bytes{1});
  test::write_bytes(dir / "d/three.bin", Bytes{1});
  const auto listed = scan_install_dir(dir.path(), dir / ".hv_chunks");
  ASSERT_EQ(listed.size(), 3u);
  // Depth first: two.bin is listed between d's other files, never after all of them
  // unless e came last in d's listing.
  std::vector<fs::path> order;
  for (std::error_code ec; const auto& e : fs::directory_iterator(dir / "d", ec)) order.push_back(e.path());
  std::vector<fs::path> expected;
  for (const fs::path& p : order) expected.push_back(p.filename() == "e" ? p / "two.bin" : p);
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace orv
