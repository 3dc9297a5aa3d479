/*
 * Exercises the chunk store's building blocks one at a time: chunk decoding and verification
 * against a digest and a size ceiling, capped file reads through one reused buffer, the presence
 * map with its bitfield and counters, the cache path layout, and store_chunk under bad input,
 * failing I/O, planted obstacles and concurrent writers. StoreFixture builds a small release with
 * test::make_release and opens a ChunkStore over a fresh temporary folder, with its cache in
 * ".hv_chunks". Most tests go through store_chunk, which verifies a payload before writing it, and
 * then check presence, the counters and the cache file on disk.
 */
#include "chunk_store/chunk_store.h"

#include <gtest/gtest.h>
#include <zstd.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "chunk_store/file_io.h"
#include "chunk_store/release_fixture.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::pseudo_random_bytes;
using test::zstd_level3;

// A frame whose header asks for a 2^25-byte window (no content size, so the decoder
// cannot shrink it): more than the largest chunk may ever need.
Bytes frame_with_large_window(std::span<const std::uint8_t> raw) {
  // The window log of 25 and the missing content size together make the header demand a 2^25-byte
  // window, which the decoder must refuse because it exceeds the chunk ceiling.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 25);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(raw.size()) + 64);
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  // Feeding the first half with ZSTD_e_continue keeps the whole input from being known at once, so
  // the encoder has no total size to shrink the window to.
  const std::size_t half = raw.size() / 2;
  ZSTD_inBuffer first{raw.data(), half, 0};
  ZSTD_compressStream2(cctx, &dst, &first, ZSTD_e_continue);
  ZSTD_inBuffer second{raw.data() + half, raw.size() - half, 0};
  // ZSTD_compressStream2 returns 0 only when the frame is fully flushed; the output was sized at
  // compressBound plus slack so that it fits.
  while (ZSTD_compressStream2(cctx, &dst, &second, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(dst.pos);
  return out;
}

TEST(DecodeVerifyChunk, FailuresAndCeilings) {
  const Bytes raw = pseudo_random_bytes(1, 100000);
  const Digest32 digest = sha256(raw);
  const Bytes good = zstd_level3(raw);
  // The "longer" case relies on this frame decoding to more than raw.size() bytes.
  const Bytes longer = zstd_level3(pseudo_random_bytes(1, 900000));  // same first 100000 bytes + more
  Bytes truncated(good.begin(), good.end() - 10);
  Bytes flipped = good;
  // Flips bit 0x40 of the middle byte, which is checked after the table because it may fail in
  // either of two ways.
  flipped[flipped.size() / 2] ^= 0x40;
  const Bytes trailing_garbage = test::concat({good, Bytes{1, 2, 3, 4, 5, 6, 7, 8}});

  struct Case {
    const char* name;
    Bytes payload;
    Digest32 digest;
    std::uint64_t raw_size;
    std::string expected_error;  // empty: success; a trailing ':' means "starts with"
  };
  // The ceiling case shows the size check comes before decoding: kMaxChunkRawSize + 1 is reported
  // as 16777217 even for a good frame. "One byte short" expects 100001 and gets 100000, while
  // "longer" shows that decoding stops at expected + 1 = 100001 instead of decoding the whole
  // 900000 bytes.
  const std::vector<Case> cases{
      {"valid", good, digest, raw.size(), ""},
      {"empty payload", {}, digest, raw.size(), "Empty Zstd payload"},
      {"ceiling checked before decoding", good, digest, kMaxChunkRawSize + 1,
       "Expected raw size 16777217 exceeds safety ceiling"},
      {"one byte short", good, digest, raw.size() + 1, "Decompressed length mismatch: got 100000, expected 100001"},
      {"longer frame stops at expected+1", longer, digest, raw.size(),
       "Decompressed length mismatch: got 100001, expected 100000"},
      {"truncated frame", truncated, digest, raw.size(), "Zstd decode failed:"},
      {"not zstd", Bytes(64, 0x55), digest, raw.size(), "Zstd decode failed:"},
      {"trailing garbage", trailing_garbage, digest, raw.size(), "Zstd decode failed:"},
      {"window beyond the ceiling", frame_with_large_window(raw), digest, raw.size(), "Zstd decode failed:"},
      {"wrong digest", good, sha256(std::string_view("x")), raw.size(),
       "SHA-256 mismatch: got " + to_hex(digest) + ", expected " + to_hex(sha256(std::string_view("x")))},
  };
  // An empty expected error means success and a byte-exact result, a trailing ':' means a prefix
  // match because the decoder's text follows it, and any other text must match exactly.
  for (const Case& c : cases) {
    auto got = decode_verify_chunk(c.payload, c.digest, c.raw_size);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, raw) << c.name;
    } else if (c.expected_error.back() == ':') {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.expected_error)) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.expected_error) << c.name;
    }
  }
  // Flipping a byte either breaks the frame or the digest; it never passes.
  EXPECT_FALSE(decode_verify_chunk(flipped, digest, raw.size()).has_value());
}

// The ceiling itself, 16777216 bytes, passes, so the limit is inclusive; a single repeated byte
// keeps the frame small.
TEST(DecodeVerifyChunk, ExactlySixteenMibIsAccepted) {
  const Bytes raw(kMaxChunkRawSize, 0x5A);
  auto got = decode_verify_chunk(zstd_level3(raw), sha256(raw), raw.size());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), kMaxChunkRawSize);
}

// A store over a fresh directory for a release of small explicit chunks.
struct StoreFixture {
  // Members start in declaration order, so dir exists and rel.index is built before
  // ChunkStore::create uses both; upper makes the manifest carry uppercase hashes.
  explicit StoreFixture(std::vector<test::FileSpec> files, bool upper = false)
      : rel(test::make_release(std::move(files), upper)),
        store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {}
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
};

// One 9000-byte file cut into nine 1000-byte chunks, which the presence test counts as nine
// chunks.
std::vector<test::FileSpec> nine_chunk_files() {
  return {{"a.bin", pseudo_random_bytes(10, 9 * 1000), std::vector<std::size_t>(9, 1000)}};
}

// One buffer reads files one after another, longer and shorter ones in turn: each read
// gives exactly its file's bytes (none of an earlier, longer read), and a file longer
// than the cap is refused, whatever the buffer held before.
TEST(ReadCapped, OneBufferForFilesOfEveryLength) {
  struct Case {
    const char* name;
    std::size_t length;
    std::uint64_t cap;
    bool fits;
  };
  // Order matters: "short after long" catches stale bytes left by the 300000-byte read, and the
  // last case (900000 under a 1048576 cap) forces the buffer past any size it has held.
  const std::array<Case, 7> cases{{
      {"long", 300000, 400000, true},
      {"short after long", 10, 400000, true},
      {"empty", 0, 400000, true},
      {"exactly the cap", 65536, 65536, true},
      {"one byte over the cap", 65537, 65536, false},
      {"far over a small cap", 300000, 1000, false},
      {"longer than the buffer has been", 900000, 1 << 20, true},
  }};
  test::TempDir dir;
  ReadBuffer buffer;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // A seed per case gives each file its own content, so leftover bytes from an earlier read
    // would not match.
    const Bytes content = pseudo_random_bytes(static_cast<std::uint32_t>(70 + k), c.length);
    const fs::path path = dir / ("f" + std::to_string(k));
    test::write_bytes(path, content);
    auto file = File::open_read(path);
    ASSERT_TRUE(file.has_value()) << c.name;
    auto read = read_capped(*file, c.cap, buffer);
    // Whether the read succeeds must agree with fits, so an over-cap file is refused before its
    // bytes are compared.
    ASSERT_EQ(read.has_value(), c.fits) << c.name;
    if (c.fits) {
      EXPECT_TRUE(std::equal(read->begin(), read->end(), content.begin(), content.end())) << c.name;
    } else {
      EXPECT_EQ(read.error().message(), "file is longer than " + std::to_string(c.cap) + " bytes") << c.name;
    }
  }
}

TEST(ChunkStore, PresenceMapBitfieldAndCounters) {
  StoreFixture f(nine_chunk_files());
  ChunkStore& store = *f.store;
  EXPECT_EQ(store.chunk_count(), 9u);
  EXPECT_EQ(store.missing_indices().size(), 9u);
  // Index 9 is one past the last of nine chunks: it reads as absent, and marking it returns false.
  EXPECT_FALSE(store.is_present(8));
  EXPECT_FALSE(store.is_present(9));
  EXPECT_FALSE(store.mark_present(9, false));  // out of range
  // mark_present returns true only when the chunk becomes present; the second argument true also
  // counts it in reused_local.
  EXPECT_TRUE(store.mark_present(8, true));
  EXPECT_FALSE(store.mark_present(8, true));  // already present: counted once
  // Nine chunks take two bytes, least significant bit first: chunk 8 is bit 0 of byte 1, giving
  // {0x00, 0x01}.
  EXPECT_EQ(store.have_bitfield(), (Bytes{0x00, 0x01}));
  EXPECT_EQ(store.present_count(), 1u);
  EXPECT_EQ(store.reused_local(), 1u);
  EXPECT_TRUE(store.mark_present(0, false));
  EXPECT_TRUE(store.mark_present(3, false));
  // Chunks 0 and 3 set bits 0 and 3 of byte 0: 1 + 8 = 0x09; reused_local stays 1 because both
  // calls passed false.
  EXPECT_EQ(store.have_bitfield(), (Bytes{0x09, 0x01}));
  EXPECT_EQ(store.reused_local(), 1u);
  for (std::uint64_t k = 0; k < 9; ++k) store.mark_present(k, false);
  EXPECT_TRUE(store.missing_indices().empty());
  // All nine set: byte 0 is full (0xFF) and byte 1 keeps only bit 0.
  EXPECT_EQ(store.have_bitfield(), (Bytes{0xFF, 0x01}));
  EXPECT_EQ(store.present_count(), 9u);
}

TEST(ChunkStore, CachePathsUseLowercaseHashEvenForUppercaseManifest) {
  StoreFixture f(nine_chunk_files(), /*upper=*/true);
  const UniqueChunk& c = f.rel.index->unique_chunks[0];
  const DigestText& first_hash = f.rel.index->manifest.files[0].chunks[0].hash;
  // Confirms the fixture really produced an uppercase manifest hash before checking that the path
  // is lowercase.
  EXPECT_EQ(first_hash, test::upper(first_hash.text()));
  ASSERT_TRUE(f.store->store_chunk(0, f.rel.compressed.at(c.digest)).has_value());
  // The layout is cache / first two hex characters / full hex + ".zst", built from the lowercase
  // hash_hex.
  const fs::path expected = f.dir / ".hv_chunks" / c.hash_hex().substr(0, 2) / (c.hash_hex() + ".zst");
  EXPECT_EQ(f.store->chunk_path(c.hash_hex()), expected);
  EXPECT_TRUE(fs::is_regular_file(expected));
  // Worked example: "3fab" maps to 3f/3fab.zst below the cache.
  EXPECT_EQ(fs::path("3f") / "3fab.zst", f.store->chunk_path("3fab").lexically_relative(f.dir / ".hv_chunks"));
}

// The error_code form ends the walk quietly, so a folder that does not exist yields an empty list.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

TEST(ChunkStore, StoreChunkOutcomes) {
  StoreFixture f(nine_chunk_files());
  ChunkStore& store = *f.store;
  const UniqueChunk& c0 = f.rel.index->unique_chunks[0];
  const UniqueChunk& c1 = f.rel.index->unique_chunks[1];
  const Bytes& good0 = f.rel.compressed.at(c0.digest);

  // Index 9 is outside the release, so the payload is refused as unknown before its bytes matter.
  auto unknown = store.store_chunk(9, good0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is_unknown_chunk());
  EXPECT_EQ(unknown.error().message(), "Chunk hash does not belong to signed manifest");

  // Another chunk's valid frame is corrupt for this number; nothing is written.
  auto foreign = store.store_chunk(0, f.rel.compressed.at(c1.digest));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().is_corrupt());
  EXPECT_TRUE(foreign.error().message().starts_with("Corrupt or tampered chunk rejected: SHA-256 mismatch: got "));
  EXPECT_FALSE(store.is_present(0));
  EXPECT_TRUE(files_under(f.dir.path()).empty());

  auto first = store.store_chunk(0, good0);
  ASSERT_TRUE(first.has_value());
  // true means this call made the chunk present.
  EXPECT_TRUE(*first);
  const fs::path cached = store.chunk_path(c0.hash_hex());
  EXPECT_EQ(test::read_bytes(cached), good0);  // the received bytes, not a re-encoding
  // The file's number is recorded so that the repeated store can be shown to leave the same file
  // in place.
  const std::uint64_t before = test::file_number(cached);
  ASSERT_NE(before, 0u);

  auto again = store.store_chunk(0, good0);
  ASSERT_TRUE(again.has_value());
  // false means the chunk was already present; the store succeeds without rewriting.
  EXPECT_FALSE(*again);
  EXPECT_EQ(test::file_number(cached), before);  // untouched

  auto empty = store.store_chunk(0, {});  // checked even though present
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Corrupt or tampered chunk rejected: Empty Zstd payload");
  // A rejected payload does not unmark a present chunk, and store_chunk never counts toward
  // reused_local.
  EXPECT_EQ(store.present_count(), 1u);
  EXPECT_EQ(store.reused_local(), 0u);
  EXPECT_EQ(files_under(f.dir.path()).size(), 1u);  // no temporary files left
}

TEST(ChunkStore, StoreChunkIoFailureLeavesChunkAbsent) {
  test::TempDir dir;
  const test::TestRelease rel = test::make_release(nine_chunk_files());
  // The install directory is gone: nothing can be written.
  const ChunkStorePtr store = ChunkStore::create(dir / "gone", dir / "gone" / ".hv_chunks", rel.index);
  const UniqueChunk& c0 = rel.index->unique_chunks[0];
  auto stored = store->store_chunk(0, rel.compressed.at(c0.digest));
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().is_io());
  EXPECT_TRUE(stored.error().message().starts_with("Chunk store I/O error: ")) << stored.error().message();
  EXPECT_FALSE(store->is_present(0));
  EXPECT_EQ(store->present_count(), 0u);
}

// Whatever stands where the cache, one of its folders or a cache file belongs is
// replaced by what belongs there: the chunk is stored with its bytes, and nothing a
// planted link leads to changes.
TEST(ChunkStore, ObstaclesInTheCacheAreReplaced) {
  // victim and outside hold what planted links lead to; each case checks that none of it changes.
  const test::TempDir outside;
  const fs::path victim = outside / "victim.bin";
  const Bytes victim_bytes = pseudo_random_bytes(7, 500);
  struct Case {
    const char* name;
    // Plants the obstacle, given the cache folder and the chunk's cache file.
    std::function<std::string(const fs::path& cache, const fs::path& file)> plant;
  };
  const std::vector<Case> cases{
      {"folder holding files, folders and links where the cache file belongs",
       [&](const fs::path&, const fs::path& file) {
         fs::create_directories(file / "deeper" / "still");
         test::write_bytes(file / "deeper" / "still" / "x.zst", Bytes{1, 2, 3});
         test::write_bytes(file / "y", Bytes{4});
         // A non-empty string from plant_link is the reason the link cannot be made here, and the
         // case is skipped.
         if (std::string why = test::plant_link(outside.path(), file / "to-outside", true); !why.empty()) return why;
         return test::plant_link(victim, file / "deeper" / "to-victim", false);
       }},
      {"empty folder where the cache file belongs",
       [](const fs::path&, const fs::path& file) {
         fs::create_directories(file);
         return std::string();
       }},
      {"link to an outside file where the cache file belongs",
       [&](const fs::path&, const fs::path& file) {
         fs::create_directories(file.parent_path());
         return test::plant_link(victim, file, false);
       }},
      {"file where the cache sub-folder belongs",
       [](const fs::path&, const fs::path& file) {
         fs::create_directories(file.parent_path().parent_path());
         // Writes a file at the sub-folder's path, so the store must replace a file with a folder.
         test::write_bytes(file.parent_path(), Bytes{9});
         return std::string();
       }},
      {"link to an outside folder where the cache sub-folder belongs",
       [&](const fs::path&, const fs::path& file) {
         fs::create_directories(file.parent_path().parent_path());
         return test::plant_link(outside.path(), file.parent_path(), true);
       }},
      {"file where the cache folder belongs",
       [](const fs::path& cache, const fs::path&) {
         // A plain file stands where the whole cache folder belongs.
         test::write_bytes(cache, Bytes{9});
         return std::string();
       }},
#ifndef _WIN32
      {"pipe where the cache file belongs",
       [](const fs::path&, const fs::path& file) {
         fs::create_directories(file.parent_path());
         // A named pipe at the cache file's path: a blocking open for writing would wait for a
         // reader, so the store must replace it rather than write through it.
         return ::mkfifo(file.c_str(), 0600) == 0 ? std::string() : std::string("mkfifo failed");
       }},
      {"pipe where the cache sub-folder belongs",
       [](const fs::path&, const fs::path& file) {
         fs::create_directories(file.parent_path().parent_path());
         return ::mkfifo(file.parent_path().c_str(), 0600) == 0 ? std::string() : std::string("mkfifo failed");
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside state is reset for each case, so an earlier case cannot hide a change made by a
    // later one.
    fs::remove_all(outside / "inside");
    test::write_bytes(victim, victim_bytes);
    test::write_bytes(outside / "inside" / "keep.bin", Bytes{5});
    StoreFixture f(nine_chunk_files());
    const UniqueChunk& c0 = f.rel.index->unique_chunks[0];
    const fs::path file = f.store->chunk_path(c0.hash_hex());
    if (const std::string why = c.plant(f.dir / ".hv_chunks", file); !why.empty()) {
      std::printf("skipped: %s\n", why.c_str());
      continue;
    }
    const Bytes& frame = f.rel.compressed.at(c0.digest);
    auto stored = f.store->store_chunk(0, frame);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_TRUE(*stored);
    EXPECT_FALSE(test::is_link(file));
    EXPECT_FALSE(test::is_link(file.parent_path()));
    // symlink_status keeps a planted link from being followed and mistaken for a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(test::read_bytes(file), frame);
    // Reading back through the store must give the same frame that is on disk.
    EXPECT_EQ(f.store->read_chunk_for_upload(c0.digest), std::optional<Bytes>(frame));
    EXPECT_EQ(test::read_bytes(victim), victim_bytes);
    EXPECT_EQ(test::read_bytes(outside / "inside" / "keep.bin"), Bytes{5});
    std::vector<std::string> outside_now;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) {
      outside_now.push_back(e.path().lexically_relative(outside.path()).generic_string());
    }
    std::sort(outside_now.begin(), outside_now.end());
    // Exactly these three entries may exist outside, so anything the store wrote there would show
    // up here.
    EXPECT_EQ(outside_now, (std::vector<std::string>{"inside", "inside/keep.bin", "victim.bin"}));
  }
}

TEST(ChunkStore, ConcurrentStoresOfOneChunkCountOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  const Bytes raw = pseudo_random_bytes(20, 300000);
  for (int round = 0; round < kRounds; ++round) {
    StoreFixture f({{"a.bin", raw, {raw.size()}}});
    const UniqueChunk& c = f.rel.index->unique_chunks[0];
    // Each writer sends its own valid encoding of the same chunk.
    std::vector<Bytes> payloads;
    // compress_chunk gives each writer a valid frame; payload 1 is then replaced with a level-1
    // encoding, so writers race with different bytes for one chunk.
    for (int t = 0; t < kThreads; ++t) payloads.push_back(*compress_chunk(raw));
    payloads[1] = Bytes(ZSTD_compressBound(raw.size()));
    payloads[1].resize(ZSTD_compress(payloads[1].data(), payloads[1].size(), raw.data(), raw.size(), 1));
    std::atomic<int> newly{0};
    std::atomic<int> failures{0};
    // The barrier releases all eight threads together to make their stores overlap.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = f.store->store_chunk(0, payloads[static_cast<std::size_t>(t)]);
        // A failed result and a true result are counted apart; false means another thread got
        // there first.
        if (!r) failures++;
        else if (*r) newly++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Exactly one thread sees the chunk become present, over each of the 20 rounds.
    EXPECT_EQ(newly.load(), 1);
    EXPECT_EQ(f.store->present_count(), 1u);
    const auto files = files_under(f.dir.path());
    ASSERT_EQ(files.size(), 1u);  // one final file, no temporary leftovers
    const Bytes on_disk = test::read_bytes(files[0]);
    // Whichever encoding won, the one file on disk decodes and matches the chunk's digest and
    // size.
    EXPECT_TRUE(decode_verify_chunk(on_disk, c.digest, c.raw_size).has_value());
  }
}

// store_reused_local_chunk takes raw bytes, writes their level-3 encoding to the cache and counts
// the chunk once in reused_local; a repeat returns false and leaves both counters at 1.
TEST(ChunkStore, ReusedLocalChunkIsCompressedAndCounted) {
  StoreFixture f(nine_chunk_files());
  const UniqueChunk& c = f.rel.index->unique_chunks[4];
  const Bytes& raw = f.rel.raw.at(c.digest);
  auto first = store_reused_local_chunk(*f.store, 4, raw);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_EQ(test::read_bytes(f.store->chunk_path(c.hash_hex())), zstd_level3(raw));
  auto again = store_reused_local_chunk(*f.store, 4, raw);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(f.store->reused_local(), 1u);
  EXPECT_EQ(f.store->present_count(), 1u);
}

}  // namespace
}  // namespace orv
