/*
 * Tests for the release index built from a validated manifest, where each distinct chunk digest
 * becomes one UniqueChunk numbered by digest order. index_of maps a digest back to that number.
 * index_of_manifest runs validate_manifest first and hands its table to build_chunk_index, so
 * every index here has passed validation. release() makes file i hold one chunk with the i-th
 * digest, which lets tests choose duplicates, case variants and listing order freely.
 */
#include "manifest/release_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/encoding.h"
#include "manifest/validation.h"

namespace orv {
namespace {

ReleaseIndexPtr index_of_manifest(const Manifest& m) {
  auto table = validate_manifest(m);
  EXPECT_TRUE(table) << table.error().chain();
  // "abc" and 12.5 come back as key_hex and webseed_max_mbps, as EmptyFilesGiveNoChunks checks.
  return build_chunk_index(m, *table, "abc", 12.5);
}

// A release whose files reference the given digests (one chunk of `size` bytes each).
Manifest release(const std::vector<std::string>& hashes, std::uint64_t size = 10) {
  Manifest m;
  m.version = "1";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    std::string path = "f";  // appended: "f" + std::to_string(i) trips GCC 12's -Wrestrict
    path += std::to_string(i);
    // The compressed size is 100 + i, so a test can tell which reference supplied a chunk's
    // zstd_size. Offset is 0 and the raw size is size.
    m.files.push_back(ManifestFile{path, size, std::string(64, '0'), {ManifestChunk{hashes[i], 0, size, 100 + i}}});
  }
  return m;
}

TEST(ReleaseIndexTest, EmptyFilesGiveNoChunks) {
  Manifest m;
  // Files with no chunks give an empty index, even though the two files have different hashes.
  m.files = {ManifestFile{"a", 0, std::string(64, '0'), {}}, ManifestFile{"b", 0, std::string(64, '1'), {}}};
  auto index = index_of_manifest(m);
  EXPECT_EQ(index->chunk_count(), 0u);
  EXPECT_TRUE(index->unique_chunks.empty());
  EXPECT_EQ(index->key_hex, "abc");
  EXPECT_DOUBLE_EQ(index->webseed_max_mbps, 12.5);
}

TEST(ReleaseIndexTest, NumbersFollowDigestOrderWhateverTheManifestOrder) {
  // Six references but four digests: 'f'x64 equals 'F'x64, and the two "80..." entries are equal,
  // because hex case is ignored.
  std::vector<std::string> hashes = {std::string(64, 'f'),        "80" + std::string(62, '0'), std::string(64, '0'),
                                     "7F" + std::string(62, 'F'), "80" + std::string(62, '0'), std::string(64, 'F')};
  auto first = index_of_manifest(release(hashes));
  // In byte order, 00.. comes first, then 7f.., then 80.. (0x7f sorts before 0x80), then ff..
  // last.
  ASSERT_EQ(first->chunk_count(), 4u);
  EXPECT_EQ(first->unique_chunks.front().hash_hex(), std::string(64, '0'));
  EXPECT_EQ(first->unique_chunks.back().hash_hex(), std::string(64, 'f'));
  EXPECT_EQ(first->unique_chunks[1].hash_hex(), "7f" + std::string(62, 'f'));  // lower case
  // The first reference's compressed size: 'f'x64 is listed first (100), 'F'x64 last.
  EXPECT_EQ(first->unique_chunks.back().zstd_size, 100u);

  // The fixed seed makes the shuffles repeat run to run. Because numbers are assigned by digest,
  // reordering the listing must not change any of them.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(hashes.begin(), hashes.end(), rng);
    auto other = index_of_manifest(release(hashes));
    ASSERT_EQ(other->chunk_count(), first->chunk_count());
    for (const UniqueChunk& c : first->unique_chunks) EXPECT_EQ(other->index_of(c.digest), c.index);
  }
}

TEST(ReleaseIndexTest, InvariantsHold) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 32> d{};
    // Byte j of digest i is (131 i + 17 j) mod 256. The first byte is 131 i mod 256, and since 131
    // is odd this differs for every i below 256, so all 50 digests are distinct.
    for (auto& b : d) b = static_cast<std::uint8_t>((i * 131 + (&b - d.data()) * 17) % 256);
    hashes.push_back(to_hex(d));
  }
  // 51 references yield 50 chunks, because the repeat adds nothing.
  hashes.push_back(hashes[3]);  // referenced again
  auto index = index_of_manifest(release(hashes));
  ASSERT_EQ(index->chunk_count(), 50u);
  for (std::size_t k = 0; k < index->chunk_count(); ++k) {
    const UniqueChunk& c = index->unique_chunks[k];
    EXPECT_EQ(c.index, k);
    EXPECT_EQ(index->index_of(c.digest), k);
    EXPECT_EQ(c.hash_hex(), to_hex(c.digest));
    EXPECT_EQ(c.raw_size, 10u);
    if (k > 0) {
      // A strict less-than proves both sorting and the absence of duplicates.
      EXPECT_LT(index->unique_chunks[k - 1].digest, c.digest);
    }
  }
}

TEST(ReleaseIndexTest, DigestReferencedByThreeFilesIsOneChunk) {
  // h ends in 'A' and the third digest ends in 'a'. All three are one digest, stored in lower
  // case.
  const std::string h = std::string(63, '5') + "A";
  auto index = index_of_manifest(release({h, h, std::string(63, '5') + "a"}));
  ASSERT_EQ(index->chunk_count(), 1u);
  EXPECT_EQ(index->unique_chunks[0].hash_hex(), std::string(63, '5') + "a");
  Digest32 absent{};
  // First byte 1 and the rest 0, which matches none of the '5' digests.
  absent[0] = 1;
  EXPECT_EQ(index->index_of(absent), std::nullopt);
  // The upper-case text parses to the same digest, which is number 0.
  EXPECT_EQ(index->index_of(*parse_hex_digest32(h)), 0u);
}

}  // namespace
}  // namespace orv
