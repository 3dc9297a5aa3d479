// Long files in an update: built exactly from chunks found anywhere in the old install,
// failed without touching the target when a chunk is bad, and checked again before the
// rename in ranges on several threads, each chunk against its own digest.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "chunk_store/chunk_store.h"
#include "chunk_store/delta_scan.h"
#include "chunk_store/file_build.h"
#include "chunk_store/release_fixture.h"
#include "core/sha256.h"
#include "platform/install_root.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::concat;
using test::pseudo_random_bytes;

// Files of 16 KiB and more are checked in ranges of at least 8 KiB: with the 3 KiB chunks
// below, three chunks a range.
class LongFile : public ::testing::Test {
 protected:
  void SetUp() override { set_chunk_check_sizes(16 * 1024, 8 * 1024); }
  void TearDown() override { set_chunk_check_sizes(0, 0); }
};

// Six-KiB blocks the files are made of; each is two 3 KiB chunks.
Bytes block(int n) { return pseudo_random_bytes(static_cast<std::uint64_t>(700 + n), 6 * 1024); }
Bytes blocks(std::initializer_list<int> ns) {
  Bytes out;
  for (const int n : ns) {
    const Bytes b = block(n);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}
test::FileSpec spec(std::string path, Bytes content) {
  return {std::move(path), content, std::vector<std::size_t>(content.size() / 3072, 3072)};
}

// The old install's files; the new release's files.
using Tree = std::map<std::string, Bytes>;

// Installs `before`, runs the reuse scan for the release of `after` (which finds every
// chunk the old files hold, wherever they lie in them), stores the rest as downloaded,
// then the test assembles.
struct Update {
  Update(const Tree& before, const std::vector<test::FileSpec>& after)
      : rel(test::make_release(after)), store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {
    for (const auto& [path, content] : before) test::write_bytes(dir / path, content);
    (void)delta_scan(store);
    for (const UniqueChunk& c : rel.index->unique_chunks) {
      if (!store->is_present(c.index)) {
        EXPECT_TRUE(store->store_chunk(c.index, rel.compressed.at(c.digest)).has_value());
      }
    }
  }
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
};

// The chunks of the release that the content search can find in `before` (cut as a
// publisher cuts): those the scan must take from the old files.
std::uint64_t chunks_found_in(const Tree& before, const test::TestRelease& rel) {
  std::set<Digest32> old_chunks;
  for (const auto& [path, content] : before) {
    std::size_t at = 0;
    for (const std::size_t n : test::cut_sizes(content)) {
      old_chunks.insert(sha256(std::span<const std::uint8_t>(content.data() + at, n)));
      at += n;
    }
  }
  std::uint64_t found = 0;
  for (const UniqueChunk& c : rel.index->unique_chunks) found += old_chunks.contains(c.digest) ? 1 : 0;
  return found;
}

TEST_F(LongFile, LongFilesAreBuiltExactlyFromChunksFoundAnywhere) {
  // A long file cut as a publisher cuts it whose halves swap places in the update, with
  // new bytes in front: the scan finds the old chunks at other offsets, the build
  // writes them at their new ones.
  const Bytes pak = pseudo_random_bytes(41, 12 * 1024 * 1024 + 123);
  const std::size_t half = pak.size() / 2;
  const Bytes moved = concat({pseudo_random_bytes(42, 300 * 1024), Bytes(pak.begin() + static_cast<std::ptrdiff_t>(half), pak.end()),
                              Bytes(pak.begin(), pak.begin() + static_cast<std::ptrdiff_t>(half))});
  struct Case {
    const char* name;
    Tree before;
    std::vector<test::FileSpec> after;
  };
  const std::vector<Case> cases{
      {"content moved within the file and to another, new bytes in front",
       {{"big.pak", pak}},
       {{"big.pak", moved}, {"copy/big2.pak", concat({Bytes(pak.begin(), pak.begin() + static_cast<std::ptrdiff_t>(half)), block(1)})}}},
      {"chunks shared across files and repeated in one",
       {{"x.pak", blocks({1, 2, 3})}},
       {spec("x.pak", blocks({1, 3, 1, 7})), spec("y.pak", blocks({3, 1, 8, 1, 2}))}},
      {"the file shrinks", {{"big.pak", blocks({1, 2, 3, 4, 5, 6})}}, {spec("big.pak", blocks({2, 3, 4}))}},
      {"the file grows", {{"big.pak", blocks({1})}}, {spec("big.pak", blocks({1, 2, 3, 4, 5, 6, 7}))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u(c.before, c.after);
    EXPECT_GE(u.store->reused_local(), chunks_found_in(c.before, u.rel));
    auto done = u.store->assemble_files({});
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    for (const test::FileSpec& f : c.after) {
      EXPECT_EQ(test::read_bytes(u.dir / f.path), f.content) << f.path;
      EXPECT_FALSE(fs::exists(u.dir / (f.path + ".part"))) << f.path;
    }
  }
}

// A bad chunk anywhere in a long file, first, middle or last, fails the file with the
// error that names it, and the old target stays as it was.
TEST_F(LongFile, ABadChunkAnywhereFailsTheFileAndLeavesItsTarget) {
  const Bytes old_content = blocks({1, 2, 3});
  const Bytes new_content = blocks({10, 11, 12, 13, 14});  // ten chunks
  const std::string other_bytes = to_hex(sha256(pseudo_random_bytes(5, 3072)));
  struct Damage {
    const char* name;
    std::function<void(const fs::path& cache_file, const Bytes& another_frame)> apply;
    std::string message;  // a trailing '*' means "starts with"
  };
  const std::vector<Damage> damages{
      {"cache file deleted", [](const fs::path& p, const Bytes&) { fs::remove(p); }, "Failed reading cached chunk *"},
      {"cache file corrupt", [](const fs::path& p, const Bytes&) { test::write_bytes(p, Bytes(40, 7)); },
       "Chunk verification error during assembly: Corrupt or tampered chunk rejected: Zstd decode failed: *"},
      {"cache file holds other bytes of the same length",
       [](const fs::path& p, const Bytes&) { test::write_bytes(p, test::zstd_level3(pseudo_random_bytes(5, 3072))); },
       "Chunk verification error during assembly: Corrupt or tampered chunk rejected: SHA-256 mismatch: got " +
           other_bytes + "*"},
      {"cache file holds another chunk of the file",
       [](const fs::path& p, const Bytes& another) { test::write_bytes(p, another); },
       "Chunk verification error during assembly: Corrupt or tampered chunk rejected: SHA-256 mismatch: *"},
  };
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{4}, std::size_t{9}}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + ", chunk " + std::to_string(chunk));
      Update u({{"big.pak", old_content}}, {spec("big.pak", new_content)});
      const UniqueChunk& damaged = u.rel.chunk_of(u.rel.ref_digest(0, chunk));
      const Bytes& another = u.rel.compressed.at(u.rel.ref_digest(0, (chunk + 1) % 10));
      d.apply(u.store->chunk_path(damaged.hash_hex()), another);
      auto done = u.store->assemble_files({});
      ASSERT_FALSE(done.has_value());
      const std::string& msg = done.error().message();
      if (d.message.back() == '*') {
        EXPECT_TRUE(msg.starts_with(d.message.substr(0, d.message.size() - 1))) << msg;
      } else {
        EXPECT_EQ(msg, d.message);
      }
      EXPECT_EQ(test::read_bytes(u.dir / "big.pak"), old_content);
    }
  }
}

// The check just before the rename, when the staging file's stamp proves nothing: a long
// file is read back range by range, each chunk against its own digest, and a change in
// any one range keeps it out of place.
TEST_F(LongFile, ARacyLongStagingFileIsReadBackChunkByChunk) {
  const test::TestRelease rel = test::make_release({spec("big.pak", blocks({1, 2, 3, 4, 5}))});
  const ManifestFile& file = rel.index->manifest.files[0];
  const Bytes& good = rel.files[0].content;
  const Digest32 expected = sha256(good);
  const auto flipped_at = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  struct Case {
    const char* name;
    Bytes content;
    bool trusted;
  };
  const std::vector<Case> cases{
      {"right bytes", good, true},
      {"a byte changed in the first range", flipped_at(10), false},
      {"a byte changed in a middle range", flipped_at(good.size() / 2), false},
      {"a byte changed in the last range", flipped_at(good.size() - 1), false},
      {"two chunks swapped", concat({Bytes(good.begin() + 3072, good.begin() + 6144), Bytes(good.begin(), good.begin() + 3072),
                                     Bytes(good.begin() + 6144, good.end())}),
       false},
      {"one byte short", Bytes(good.begin(), good.end() - 1), false},
  };
  test::TempDir dir;
  auto root = platform::InstallRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_bytes(dir / "big.pak.part", c.content);
    platform::NativeFile native = platform::kNoFile;
    ASSERT_FALSE(platform::open_file_read(dir / "big.pak.part", native));
    Staged staged{"big.pak.part", "big.pak", {}, true};
    ASSERT_FALSE(platform::file_stamp(native, staged.stamp));
    (void)platform::file_close(native);
    EXPECT_EQ(still_as_checked(*root, staged, file, expected), c.trusted);
  }
}

}  // namespace
}  // namespace orv
