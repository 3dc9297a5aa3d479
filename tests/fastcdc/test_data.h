// Test data for chunking: deterministic pseudo-random bytes and the chunk lengths a
// publisher would cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fastcdc/fastcdc.h"

namespace orv::test {

// splitmix64, each output stored as 8 little-endian bytes (easy to reproduce in any
// language for reference values).
inline std::vector<std::uint8_t> pseudo_random_bytes(std::uint64_t seed, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t s = seed;
  for (std::size_t pos = 0; pos < n; pos += 8) {
    s += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && pos + b < n; ++b) out[pos + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return out;
}

// The lengths of the successive FastCDC chunks of `data`.
inline std::vector<std::size_t> cut_sizes(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> sizes;
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t len = fastcdc_cut(data.subspan(pos));
    sizes.push_back(len);
    pos += len;
  }
  return sizes;
}

}  // namespace orv::test
