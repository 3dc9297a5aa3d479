#include "chunk_store/content_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "fastcdc/test_data.h"

namespace orv {
namespace {

using test::pseudo_random_bytes;
using Cut = std::map<std::uint64_t, std::uint64_t>;  // chunk offset -> length

// The chunks cutting the whole of `content` from its start makes.
Cut cut_from_start(const std::vector<std::uint8_t>& content) {
  Cut cuts;
  std::uint64_t pos = 0;
  while (pos < content.size()) {
    const std::size_t n = fastcdc_cut(std::span<const std::uint8_t>(content).subspan(pos));
    cuts[pos] = n;
    pos += n;
  }
  return cuts;
}

// A source over `content` that fails every read reaching past `readable` bytes.
ReadAt reader_of(const std::vector<std::uint8_t>& content, std::uint64_t readable) {
  return [&content, readable](std::uint64_t offset, std::span<std::uint8_t> buffer) -> Status {
    if (offset + buffer.size() > std::min<std::uint64_t>(readable, content.size())) {
      return tl::unexpected(Error("failed to fill whole buffer"));
    }
    std::memcpy(buffer.data(), content.data() + offset, buffer.size());
    return {};
  };
}

// Every range of `content` cut on one window, as the threads would (the window is
// reused, as a thread reuses it across ranges), every chunk wanted. Checks that every
// chunk handed over holds the source's bytes at its offset.
Cut cut_in_ranges(const std::vector<std::uint8_t>& content, std::uint64_t length, std::uint64_t readable,
                  std::uint64_t range_bytes, bool& all_read) {
  Cut cuts;
  CutWindow window;
  const ReadAt read = reader_of(content, readable);
  all_read = true;
  for (std::uint64_t range = 0; range * range_bytes < length; ++range) {
    const bool ok = cut_source_range(read, length, range_bytes, range, window, [](std::size_t) { return true; },
                                     [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) {
                                       EXPECT_LE(offset + chunk.size(), content.size());
                                       EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), content.begin() + offset));
                                       cuts[offset] = chunk.size();
                                     });
    all_read = all_read && ok;
  }
  return cuts;
}

// A stretch of zeros in random bytes: cut from anywhere inside it, the chunker makes
// chunks of one fixed length, so chains begun at different places there stay apart
// until the zeros end.
std::vector<std::uint8_t> with_zero_run(std::vector<std::uint8_t> content, std::size_t at, std::size_t n) {
  std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, std::uint8_t{0});
  return content;
}

TEST(CutSourceRange, RangesTogetherHandOverEveryChunkCutFromTheStart) {
  const std::vector<std::uint8_t> random = pseudo_random_bytes(71, (13 << 20) + 12345);
  const std::vector<std::uint8_t> zeros = with_zero_run(random, 3 << 20, 9 << 20);
  const Cut random_cuts = cut_from_start(random);
  ASSERT_GE(random_cuts.size(), 4u);
  const std::uint64_t first_cut = random_cuts.begin()->second;  // a range boundary on a cut
  struct Case {
    std::string name;
    const std::vector<std::uint8_t>& content;
    std::uint64_t range_bytes;
  };
  const std::vector<Case> cases = {
      {"ranges shorter than the shortest chunk", random, 300 << 10},
      {"ranges of a typical chunk", random, 2 << 20},
      {"ranges one byte longer than the longest chunk", random, FASTCDC_MAX_SIZE + 1},
      {"range boundaries on cuts", random, first_cut},
      {"one range for the whole source", random, 64 << 20},
      {"a zero run across several ranges", zeros, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool all_read = false;
    const Cut in_ranges = cut_in_ranges(c.content, c.content.size(), c.content.size(), c.range_bytes, all_read);
    EXPECT_TRUE(all_read);
    for (const auto& [offset, length] : cut_from_start(c.content)) {
      const auto found = in_ranges.find(offset);
      ASSERT_NE(found, in_ranges.end()) << "chunk at " << offset << " never handed over";
      EXPECT_EQ(found->second, length) << "chunk at " << offset;
    }
  }
}

// A file that shrank after it was listed: its ranges end at the first read that fails,
// and what they handed over before is the file's bytes.
TEST(CutSourceRange, ASourceShorterThanListedEndsItsRangesWithoutError) {
  const std::vector<std::uint8_t> content = pseudo_random_bytes(72, 9 << 20);
  bool all_read = true;
  const Cut cuts = cut_in_ranges(content, content.size(), 5 << 20, 2 << 20, all_read);
  EXPECT_FALSE(all_read);
  ASSERT_FALSE(cuts.empty());
  for (const auto& [offset, length] : cuts) EXPECT_LE(offset + length, std::uint64_t{5} << 20);
}

}  // namespace
}  // namespace orv
