// How the webseeds of a swarm split the chunks that no peer holds yet.
//
// Launchers that start together would otherwise all fetch from the server the chunks
// nobody has, each in its own order but unaware of what the others are fetching (a
// chunk being fetched is invisible until it is stored and the next refresh sees it),
// and near the end of the first phase every one of them converges on the same last
// chunks. Instead each chunk has an owner among the launchers one knows (ourselves and
// the usable peers): the one whose key scores highest for the chunk. A launcher's
// webseed fetches the chunks it owns first; a chunk owned by a launcher ranked r-th
// above us is due only a while after our own share ran out: r times (capped at
// kShareRanksWaited) the webseed's time for the chunk plus the lag of our view of the
// peers (longer while the peers are busy answering us). Its owner, which started its
// share at the same time, has usually stored it and offers it by then, and it is left
// to the peers. Launchers that know different
// peers disagree now and then on an owner; that costs a copy, never a chunk.
//
// The wait is bounded whatever the peers do: a chunk nobody holds waits at most
// kShareRanksWaited times (its webseed time plus the view lag, which the worker takes
// as kPeerViewLag plus the peers' reply time, capped in sync_state/webseed_pace.h)
// after our own share has run out, and only chunks nobody holds wait at all.
//
// Pure functions, no I/O; safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orv {

// Ranks above this many wait no longer than this many.
inline constexpr std::uint32_t kShareRanksWaited = 3;
// How old our view of a peer's chunks may be when nothing delays it: the peers are
// refreshed every 300 ms. A peer answering our requests answers the refresh only
// after the requests ahead of it on the connection, so a busy swarm's view lags by
// the peers' reply time more (share_due's `view_lag`).
inline constexpr std::chrono::milliseconds kPeerViewLag{300};

// A launcher's key: the first 8 bytes, big-endian, of SHA-256 of its peer id.
[[nodiscard]] std::uint64_t share_key(std::string_view peer_id);

// How many of `others` score higher than `self` for chunk `index` (0: the chunk is
// ours). A key equal to `self` is not counted.
[[nodiscard]] std::uint32_t share_rank(std::uint64_t self, std::span<const std::uint64_t> others, std::size_t index);

// A launcher's webseed order with its shares.
struct ShareOrder {
  std::vector<std::size_t> order;  // `fetch_order`, stably sorted by capped rank
  std::vector<std::uint8_t> rank;  // per chunk index: min(share_rank, kShareRanksWaited)
};

// `fetch_order` (a permutation of 0 .. n-1) stably sorted by each chunk's rank, ranks
// from kShareRanksWaited on counting as one, our own share (rank 0) ordered by our
// score, highest first: launchers learn of each other over the first seconds, and of
// the chunks that are ours among the peers we know, those we score highest for are
// likeliest to stay ours among all of them, so they are fetched first. Without `others`
// every rank is 0 and the order is `fetch_order`.
[[nodiscard]] ShareOrder share_order(const std::vector<std::size_t>& fetch_order, std::uint64_t self,
                                     std::span<const std::uint64_t> others);

// Whether a chunk of capped `rank` that no peer holds is due for our webseed, when our
// own share ran out `since_share_done` ago (none: it has not), the webseed takes
// `chunk_time` for the chunk and our view of the peers' chunks is up to `view_lag` old
// (at least kPeerViewLag is assumed): rank times their sum. Rank 0 is always due.
[[nodiscard]] bool share_due(std::uint32_t rank, std::optional<std::chrono::steady_clock::duration> since_share_done,
                             std::chrono::steady_clock::duration chunk_time,
                             std::chrono::steady_clock::duration view_lag = kPeerViewLag);

}  // namespace orv
