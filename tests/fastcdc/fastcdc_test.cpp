/*
 * Tests content-defined chunking at three levels: the shared gear table, the single-cut function
 * fastcdc_cut, and ChunkStream, which pulls bytes through a Reader and hands out chunks one at a
 * time. stream_all drives a ChunkStream over memory_reader with a chosen read size and checks that
 * the chunks tile the input in order. test::cut_sizes gives the expected lengths by calling
 * fastcdc_cut repeatedly over a span. Comparing the two for several read sizes shows that
 * buffering never moves a cut. Restarting onto a new source and reporting read errors are also
 * covered.
 */
#include "fastcdc/fastcdc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "fastcdc/test_data.h"

namespace orv {
namespace {

using Data = std::vector<std::uint8_t>;

// The independent reference that produced the expected cut lengths below used the
// same generator.
Data splitmix_bytes(std::uint64_t seed, std::size_t n) { return test::pseudo_random_bytes(seed, n); }

// A reader over `data` that hands out at most `piece` bytes per call.
ChunkStream::Reader memory_reader(const Data& data, std::size_t piece) {
  // The lambda holds `data` by reference, so the vector must outlive the reader; `pos` is the
  // reader's own cursor, kept across calls through `mutable`.
  return [&data, piece, pos = std::size_t{0}](std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
    // For example, with piece 1000, a 4096-byte buffer and 300 bytes left, n is 300; once pos
    // reaches data.size() every call returns 0.
    const std::size_t n = std::min({piece, buf.size(), data.size() - pos});
    // The guard skips the copy once nothing is left, so an empty `data` is never copied from.
    if (n > 0) std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  };
}

std::vector<std::size_t> stream_all(const Data& data, std::size_t piece) {
  ChunkStream stream(memory_reader(data, piece));
  std::vector<std::size_t> lengths;
  std::size_t pos = 0;
  for (;;) {
    // The value is a Result around an optional chunk: an error fails the EXPECT below and ends the
    // loop, and an empty chunk marks the end of the source.
    auto chunk = stream.next_chunk();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || !*chunk) break;
    // Chunks are contiguous and in order.
    EXPECT_TRUE(std::equal((*chunk)->begin(), (*chunk)->end(), data.begin() + static_cast<std::ptrdiff_t>(pos)));
    pos += (*chunk)->size();
    lengths.push_back((*chunk)->size());
  }
  // The chunk lengths must add up to the whole input.
  EXPECT_EQ(pos, data.size());
  return lengths;
}

// Runs first in this binary, so the threads race for the initialisation.
TEST(GearTable, ConcurrentFirstUseSeesOneTable) {
  std::array<const std::uint64_t*, 8> seen{};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of `seen`, so the threads share nothing but the table;
  // equal data() pointers show that every thread got the same instance.
  for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&seen, t] { seen[t] = init_gear_table().data(); });
  for (auto& th : threads) th.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(GearTable, EntriesAreLabelDigestPrefixesBigEndian) {
  // Expected values computed independently: first 8 bytes of SHA-256 of the label.
  struct Case {
    std::size_t i;
    std::uint64_t value;
  };
  constexpr std::array<Case, 7> kCases{{{0, 0xF216A7B8C89FEA0FULL},
                                       {1, 0xD3F41AB279BCC45AULL},
                                       {9, 0xD27783C6F401563BULL},
                                       {10, 0xE296E5AA6BF0C67CULL},
                                       {99, 0x5343E783891D15B2ULL},
                                       {100, 0xB67C845F67322448ULL},
                                       {255, 0x797A71DCFD5A5CF3ULL}}};
  const auto& gear = init_gear_table();
  // The streamed index names the failing entry.
  for (const Case& c : kCases) EXPECT_EQ(gear[c.i], c.value) << "GEAR[" << c.i << "]";
}

// 0x00 never matches either mask: neither during the first 64 bytes of a run nor in
// its steady state (the reference checked every byte value; 254 of 256 are "quiet").
constexpr std::uint8_t kQuietByte = 0x00;

TEST(FastcdcCut, LengthRulesAroundTheSizeLimits) {
  struct Case {
    const char* name;
    Data window;
    std::size_t expected;
  };
  const Data random = splitmix_bytes(3, 6 * 1024 * 1024);
  const auto prefix = [&](std::size_t n) { return Data(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(n)); };
  // For quiet data no boundary is ever found, so the cut grows up to the window length and is
  // clamped at FASTCDC_MAX_SIZE: 12345 bytes past max still give max, and an empty window gives 0.
  const std::vector<Case> cases{
      {"empty", {}, 0},
      {"one byte", Data(1, 7), 1},
      {"exactly min", prefix(FASTCDC_MIN_SIZE), FASTCDC_MIN_SIZE},
      {"min+1 random: only the last byte is hashed", prefix(FASTCDC_MIN_SIZE + 1), FASTCDC_MIN_SIZE + 1},
      {"min+1 zeros", Data(FASTCDC_MIN_SIZE + 1, 0), FASTCDC_MIN_SIZE + 1},
      {"min+1 ones", Data(FASTCDC_MIN_SIZE + 1, 0xFF), FASTCDC_MIN_SIZE + 1},
      {"quiet rest below avg", Data(1536 * 1024, kQuietByte), 1536 * 1024},
      {"quiet exactly avg", Data(FASTCDC_AVG_SIZE, kQuietByte), FASTCDC_AVG_SIZE},
      {"quiet between avg and max", Data(3 * 1024 * 1024, kQuietByte), 3 * 1024 * 1024},
      {"quiet exactly max", Data(FASTCDC_MAX_SIZE, kQuietByte), FASTCDC_MAX_SIZE},
      {"quiet beyond max", Data(FASTCDC_MAX_SIZE + 12345, kQuietByte), FASTCDC_MAX_SIZE},
  };
  for (const Case& c : cases) EXPECT_EQ(fastcdc_cut(c.window), c.expected) << c.name;
}

TEST(FastcdcCut, MatchesIndependentReferenceCuts) {
  struct Case {
    const char* name;
    Data data;
    std::vector<std::size_t> lengths;
  };
  // 2,200,000 quiet bytes followed by 6,000,000 random ones; the first expected cut, 2,205,974,
  // ends a little way into the random part.
  Data quiet_then_random(2200000, kQuietByte);
  const Data tail = splitmix_bytes(11, 6000000);
  quiet_then_random.insert(quiet_then_random.end(), tail.begin(), tail.end());
  const std::vector<Case> cases{
      {"random stream (cuts under the small mask)",
       splitmix_bytes(7, 25178203),
       {533084, 594166, 524669, 525660, 536701, 544843, 588036, 533939, 538348, 613827, 551534, 609222,
        524550, 562335, 530224, 555088, 567396, 558258, 571362, 530740, 564681, 695724, 535555, 525287,
        547198, 542362, 550842, 537832, 544805, 573451, 532755, 567195, 552069, 534081, 531832, 530471,
        572214, 565275, 527579, 553071, 621217, 606286, 561334, 590336, 553483, 67286}},
      {"quiet run past avg, then random (first cut under the large mask)",
       quiet_then_random,
       {2205974, 532484, 547165, 530492, 526320, 592080, 538418, 583228, 524787, 551572, 524526, 542954}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::cut_sizes(c.data), c.lengths) << c.name;
    // The stream's buffering must not change a single cut, whatever the read sizes.
    for (std::size_t piece : {kChunkStreamReadPiece, std::size_t{1000}, std::size_t{65537}}) {
      EXPECT_EQ(stream_all(c.data, piece), c.lengths) << c.name << ", read piece " << piece;
    }
  }
}

TEST(ChunkStream, SmallSourcesGiveAtMostOneChunk) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> lengths;
  };
  const std::array<Case, 5> cases{{{0, {}},
                                   {1, {1}},
                                   {FASTCDC_MIN_SIZE, {FASTCDC_MIN_SIZE}},
                                   {FASTCDC_MIN_SIZE + 1, {FASTCDC_MIN_SIZE + 1}},
                                   {FASTCDC_MAX_SIZE + 1, {FASTCDC_MAX_SIZE, 1}}}};
  for (const Case& c : cases) {
    EXPECT_EQ(stream_all(Data(c.size, kQuietByte), kChunkStreamReadPiece), c.lengths) << c.size;
  }
}

TEST(ChunkStream, EveryChunkButTheLastIsWithinTheLimits) {
  // A quiet run forces max-size cuts; random data cuts between min+1 and avg.
  Data data(9 * 1024 * 1024 + 77, kQuietByte);
  const Data random = splitmix_bytes(5, 12 * 1024 * 1024 + 3);
  data.insert(data.end(), random.begin(), random.end());
  const auto lengths = stream_all(data, 4096);
  ASSERT_GT(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], FASTCDC_MAX_SIZE);
  EXPECT_EQ(lengths[1], FASTCDC_MAX_SIZE);
  // The last chunk is left out because it holds whatever remains and may be shorter than the
  // minimum.
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], FASTCDC_MIN_SIZE + 1) << i;
    EXPECT_LE(lengths[i], FASTCDC_MAX_SIZE) << i;
  }
  EXPECT_GE(lengths.back(), 1u);
}

TEST(ChunkStream, RestartForgetsThePreviousSource) {
  const Data first = splitmix_bytes(21, 9 * 1024 * 1024);
  const Data second = splitmix_bytes(22, 5 * 1024 * 1024 + 5);
  ChunkStream stream(memory_reader(first, kChunkStreamReadPiece));
  auto chunk = stream.next_chunk();  // stop in the middle of the first source
  ASSERT_TRUE(chunk && *chunk);
  // Restarting mid-source with a new reader of another piece size must give exactly the cuts of
  // `second`, with nothing carried over from `first`.
  stream.restart(memory_reader(second, 777));
  std::vector<std::size_t> lengths;
  for (auto c = stream.next_chunk(); c && *c; c = stream.next_chunk()) lengths.push_back((*c)->size());
  EXPECT_EQ(lengths, test::cut_sizes(second));
}

TEST(ChunkStream, ReadErrorIsReturned) {
  const Data data = splitmix_bytes(9, 3 * 1024 * 1024);
  int calls = 0;
  ChunkStream stream([&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    // The third read fails, so the error must come out of this first next_chunk instead of a chunk
    // built from the 2000 bytes already read.
    if (++calls == 3) return fail("disk on fire");
    const std::size_t n = std::min<std::size_t>(buf.size(), 1000);
    std::memcpy(buf.data(), data.data(), n);
    return n;
  });
  auto chunk = stream.next_chunk();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().message(), "disk on fire");
}

}  // namespace
}  // namespace orv
