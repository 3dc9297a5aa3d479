// Peer refresh: brings the swarm's knowledge of every peer's chunks up to date.
//
// For each peer of the table that is not banned, still usable (fewer than
// kUsableStrikeLimit strikes) and not backing off, the refresh makes sure a connection exists, runs the
// handshake and stores the peer's have vector. It uses the peer's cached connection
// when that is free (opening and caching one when there is none) and a separate
// short-lived connection when a download worker is using it, or when the handshake
// failed on the cached one. A failed connect or a handshake that failed both ways adds
// a strike; a successful handshake leaves strikes as they are: only delivered data
// clears them, so a peer that answers handshakes and never delivers runs out of
// strikes (they are forgiven with time, p2p_swarm/peer_table.h). A peer that answers
// that it has no free session for us gets no strike: it keeps its have vector and is
// left alone for kBusyBackoff. At most kMaxConcurrentRefreshes peers are refreshed at
// once.
//
// Thread-safety: refreshes may overlap each other and the download workers; a peer's
// `connection` is only try-locked. Lock order: `banned`, `peers` (both read, only for
// the snapshot), then per peer `connection`, `info` (read) and `have` (write). Must be
// awaited from a task of the Runtime. Never fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "p2p_swarm/outbound.h"
#include "p2p_swarm/peer_table.h"

namespace orv {

// The next entry from `it` on whose id is not in `banned` (a copy of the id and the
// peer), advancing `it` past it; none at `end`.
[[nodiscard]] std::optional<std::pair<std::string, std::shared_ptr<Peer>>> first_key_missing_from(
    PeerMap::const_iterator& it, PeerMap::const_iterator end, const BannedSet& banned);

// Refreshes one peer (see above). Never fails; cancellation propagates.
[[nodiscard]] asio::awaitable<void> refresh_one_peer(const OutboundContext& ctx, std::shared_ptr<Peer> peer);

inline constexpr std::size_t kMaxConcurrentRefreshes = 16;

// Refreshes every usable peer not banned, kMaxConcurrentRefreshes at a time, and
// returns when all have finished.
// The context and table must outlive the call.
[[nodiscard]] asio::awaitable<void> refresh_all_peers(PeerTable& table, const OutboundContext& ctx);

}  // namespace orv
