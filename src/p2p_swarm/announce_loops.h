// The swarm's announce loops: keeping the tracker informed and the peer table fresh.
//
// `download_announce_loop` runs while a sync downloads with a swarm: a pass every
// 300 ms ends the loop once every chunk is present, announces on a quickening-then-
// slowing schedule (first after 350 ms, then 650 ms, 1.2 s and every 4.5 s after the
// previous announce), refreshes the peers, and publishes the usable peer count and the
// LAN indicator. `seed_announce_loop` runs after a successful sync in the window and
// re-announces every 20 s while seeding is on. Both write `seeders` (on a successful
// announce) and `peers` into UiSharedState with plain atomic stores; announce failures
// are ignored.
//
// Both are coroutines for the Runtime. The pure schedule is separate so that it can be
// checked without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "chunk_store/chunk_store.h"
#include "sync_state/status.h"

namespace orv {

class Swarm;

inline constexpr std::chrono::milliseconds kDownloadAnnouncePass{300};
inline constexpr std::chrono::milliseconds kFirstDownloadAnnounce{350};
inline constexpr std::chrono::seconds kSeedAnnounceInterval{20};

// Time from the end of the n-th announce (n >= 1, failures counted) to the next one:
// 650 ms after the first, 1.2 s after the second, 4.5 s after every later one.
[[nodiscard]] std::chrono::milliseconds download_announce_gap(std::uint64_t announces_made);

// Asks every peer of the swarm for its current have vector (the peer refresh).
using RefreshPeers = std::function<asio::awaitable<void>()>;

// Announces and refreshes while `store` still lacks chunks (see above); ends at the
// first pass that finds every chunk present. `refresh` runs on every pass. Runs until
// then or until its task is aborted. Never fails.
[[nodiscard]] asio::awaitable<void> download_announce_loop(ChunkStorePtr store, std::shared_ptr<Swarm> swarm,
                                                           std::shared_ptr<UiSharedState> state, RefreshPeers refresh);

// Every kSeedAnnounceInterval: when the swarm's `seeding_enabled` is set, announces and
// on success stores the reply's seeders and the usable peer count. Ends at the first
// wake-up that finds the swarm's `stop` set, so a retired swarm is no longer announced.
// Never fails.
[[nodiscard]] asio::awaitable<void> seed_announce_loop(std::shared_ptr<Swarm> swarm,
                                                       std::shared_ptr<UiSharedState> state);

}  // namespace orv
