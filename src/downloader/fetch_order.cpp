/*
 * Gives a fixed permutation of chunk indices for each label by sorting the indices on a
 * hash-derived key.
 */
#include "downloader/fetch_order.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "core/sha256.h"

namespace orv {
namespace {

std::uint64_t fetch_key(std::string_view label, std::size_t i) {
  std::string text(label);
  text += ':';
  text += std::to_string(i);
  const Sha256Digest digest = sha256(std::string_view(text));
  std::uint64_t key = 0;
  // Reads the digest's first 8 bytes big-endian: bytes 01 02 03 04 05 06 07 08 give
  // 0x0102030405060708.
  for (int b = 0; b < 8; ++b) key = (key << 8) | digest[static_cast<std::size_t>(b)];
  return key;
}

}  // namespace

std::vector<std::size_t> chunk_fetch_order(std::string_view label, std::size_t n) {
  // Keys are computed once per index; the sort then compares plain integers.
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keyed.emplace_back(fetch_key(label, i), i);
  // Stable sort keeps equal keys in ascending index order, so the result depends only on label and
  // n; n = 0 yields an empty order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(n);
  for (const auto& [key, index] : keyed) order.push_back(index);
  return order;
}

}  // namespace orv
