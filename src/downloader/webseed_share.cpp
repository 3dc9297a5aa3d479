#include "downloader/webseed_share.h"

#include <algorithm>
#include <utility>

#include "core/sha256.h"

namespace orv {
namespace {

constexpr std::uint64_t mix(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A launcher's score for a chunk; ties (all but impossible) go to the larger key.
std::pair<std::uint64_t, std::uint64_t> score(std::uint64_t key, std::uint64_t chunk_mix) {
  return {mix(key ^ chunk_mix), key};
}

}  // namespace

std::uint64_t share_key(std::string_view peer_id) {
  const Sha256Digest digest = sha256(peer_id);
  std::uint64_t key = 0;
  for (std::size_t b = 0; b < 8; ++b) key = (key << 8) | digest[b];
  return key;
}

std::uint32_t share_rank(std::uint64_t self, std::span<const std::uint64_t> others, std::size_t index) {
  const std::uint64_t chunk_mix = mix(index);
  const auto ours = score(self, chunk_mix);
  std::uint32_t rank = 0;
  for (const std::uint64_t key : others) {
    if (key != self && score(key, chunk_mix) > ours) ++rank;
  }
  return rank;
}

ShareOrder share_order(const std::vector<std::size_t>& fetch_order, std::uint64_t self,
                       std::span<const std::uint64_t> others) {
  ShareOrder out;
  out.rank.assign(fetch_order.size(), 0);
  out.order = fetch_order;
  if (others.empty()) return out;
  for (const std::size_t i : fetch_order) {
    out.rank[i] = static_cast<std::uint8_t>(std::min(share_rank(self, others, i), kShareRanksWaited));
  }
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&out](std::size_t a, std::size_t b) { return out.rank[a] < out.rank[b]; });
  // Our own share, best score first: while we know only some of the swarm, the chunks
  // we score highest for are the likeliest to stay ours once we know all of it.
  const auto own_end = std::partition_point(out.order.begin(), out.order.end(),
                                            [&out](std::size_t i) { return out.rank[i] == 0; });
  std::stable_sort(out.order.begin(), own_end, [self](std::size_t a, std::size_t b) {
    return score(self, mix(a)) > score(self, mix(b));
  });
  return out;
}

bool share_due(std::uint32_t rank, std::optional<std::chrono::steady_clock::duration> since_share_done,
               std::chrono::steady_clock::duration chunk_time, std::chrono::steady_clock::duration view_lag) {
  if (rank == 0) return true;
  if (!since_share_done) return false;
  const std::uint32_t waited = std::min(rank, kShareRanksWaited);
  const std::chrono::steady_clock::duration lag = std::max<std::chrono::steady_clock::duration>(view_lag, kPeerViewLag);
  return *since_share_done >= waited * (chunk_time + lag);
}

}  // namespace orv
