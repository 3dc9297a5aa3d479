/*
 * Builds a release of two files whose first 2000 bytes are one shared chunk, installs it and fills
 * the cache. It then checks read_chunk_for_upload in three situations. A cached chunk is served as
 * the cache file's bytes. A digest that is absent or outside the release gets nothing and creates
 * no cache folder. A cache file that is missing or empty is rebuilt from an installed file whose
 * bytes still match, and is written back.
 */
#include <gtest/gtest.h>

#include "chunk_store/chunk_store.h"
#include "chunk_store/release_fixture.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::pseudo_random_bytes;

// Two files share chunk X (the first 2000 bytes of each); the release is installed and
// every chunk is present and cached.
struct UploadFixture {
  // upper is handed to make_release; the rebuild cases use it for a manifest with upper-case
  // hashes.
  explicit UploadFixture(bool upper = false)
      : rel(test::make_release(files(), upper)), store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {
    test::install(rel, dir.path());
    test::fill_cache(rel, *store);
  }
  static std::vector<test::FileSpec> files() {
    const Bytes shared = pseudo_random_bytes(1, 2000);
    // Splitting each file at 2000 makes the first chunk of both files the same digest, so the
    // shared chunk has two installed sources.
    return {{"one.bin", test::concat({shared, pseudo_random_bytes(2, 500)}), {2000, 500}},
            {"sub/two.bin", test::concat({shared, pseudo_random_bytes(3, 700)}), {2000, 700}}};
  }
  // File 0's first chunk is the shared one.
  const UniqueChunk& shared_chunk() const { return rel.chunk_of(rel.ref_digest(0, 0)); }
  fs::path cache_file() const { return store->chunk_path(shared_chunk().hash_hex()); }
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
};

// XOR with 0xFF changes the byte whatever its value.
void flip_byte(const fs::path& path, std::size_t at) {
  Bytes b = test::read_bytes(path);
  b[at] ^= 0xFF;
  test::write_bytes(path, b);
}

TEST(ReadChunkForUpload, ServesTheCacheFileAsItIs) {
  UploadFixture f;
  const UniqueChunk& c = f.shared_chunk();
  auto got = f.store->read_chunk_for_upload(c.digest);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, f.rel.compressed.at(c.digest));
}

TEST(ReadChunkForUpload, NothingForForeignOrAbsentChunks) {
  test::TempDir dir;
  const auto rel = test::make_release(UploadFixture::files());
  auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  test::install(rel, dir.path());
  const UniqueChunk& c = rel.index->unique_chunks[0];
  // Chunk 0 was never stored or marked present, so no cache file exists to serve.
  EXPECT_FALSE(store->read_chunk_for_upload(c.digest).has_value());  // not present here
  EXPECT_FALSE(fs::exists(dir / ".hv_chunks"));                      // and nothing was rebuilt
  // After mark_present, a digest the release does not list still gets nothing.
  store->mark_present(c.index, false);
  EXPECT_FALSE(store->read_chunk_for_upload(sha256(std::string_view("not in release"))).has_value());
}

TEST(ReadChunkForUpload, RebuildsFromInstalledFiles) {
  struct Case {
    const char* name;
    bool upper_case_manifest;
    bool empty_cache_file;     // else deleted
    bool change_first_source;  // one.bin changed inside the shared chunk
    bool change_second_source;
    bool served;
  };
  const std::array<Case, 5> cases{{
      {"cache file deleted", false, false, false, false, true},
      {"cache file empty", false, true, false, false, true},
      {"upper-case manifest hash", true, false, false, false, true},
      {"first source changed, second used", false, false, true, false, true},
      {"every source changed", false, false, true, true, false},
  }};
  for (const Case& c : cases) {
    UploadFixture f(c.upper_case_manifest);
    const UniqueChunk& chunk = f.shared_chunk();
    // An empty cache file is expected to count as missing, just as a deleted one does.
    if (c.empty_cache_file) test::write_bytes(f.cache_file(), Bytes{});
    else fs::remove(f.cache_file());
    // Byte 10 of one.bin and byte 1999 of two.bin both lie inside the shared chunk, so each flip
    // spoils that source for it.
    if (c.change_first_source) flip_byte(f.dir / "one.bin", 10);
    if (c.change_second_source) flip_byte(f.dir / "sub/two.bin", 1999);

    auto got = f.store->read_chunk_for_upload(chunk.digest);
    ASSERT_EQ(got.has_value(), c.served) << c.name;
    if (!c.served) continue;
    // The served bytes are the raw chunk compressed anew at zstd level 3, not the cache file's old
    // bytes.
    EXPECT_EQ(*got, test::zstd_level3(f.rel.raw.at(chunk.digest))) << c.name;
    EXPECT_EQ(test::read_bytes(f.cache_file()), *got) << c.name << ": cache file recreated";
  }
}

}  // namespace
}  // namespace orv
