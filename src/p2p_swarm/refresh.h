// Peer refresh: brings the swarm's knowledge of every peer's chunks up to date.
//
// For each peer of the table that is not banned, still usable (fewer than
// kUsableStrikeLimit strikes) and not backing off, the refresh makes sure a connection
// exists, runs the handshake and stores the peer's have vector. It uses the one
// connection this launcher keeps to the peer (opening and caching one when there is
// none), waiting up to kRefreshConnectionWait for its turn when a download worker is
// using it; a peer still busy then is left for the next pass (no strike, no second
// connection: a second one would cost the peer a session and leave a socket in
// TIME-WAIT). A failed handshake is tried once more on a new connection. A failed
// connect or a handshake that failed both ways adds a strike; a successful handshake
// leaves strikes as they are: only delivered data clears them, so a peer that answers
// handshakes and never delivers runs out of strikes (they are forgiven with time,
// p2p_swarm/peer_table.h). A peer that answers that it has no free session for us gets
// no strike: it keeps its have vector and is left alone for kBusyBackoff. At most
// kMaxConcurrentRefreshes peers are refreshed at once.
//
// Thread-safety: refreshes may overlap each other and the download workers; a peer's
// `connection` is waited for only with a time limit and no other lock held. Lock
// order: `banned`, `peers` (both read, only for the snapshot), then per peer
// `connection`, `info` (read) and `have` (write). Must be awaited from a task of the
// Runtime. Never fails.
#pragma once

#include <chrono>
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
// Longest wait for the turn on a peer's connection: about one chunk reply on a good
// link, so that a pass is not held up by a peer busy serving this launcher.
inline constexpr std::chrono::milliseconds kRefreshConnectionWait{500};

// Refreshes every usable peer not banned, kMaxConcurrentRefreshes at a time, and
// returns when all have finished.
// The context and table must outlive the call.
[[nodiscard]] asio::awaitable<void> refresh_all_peers(PeerTable& table, const OutboundContext& ctx);

}  // namespace orv
