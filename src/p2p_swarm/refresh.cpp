#include "p2p_swarm/refresh.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include <asio/this_coro.hpp>

#include "net/runtime.h"
#include "net/time_limit.h"

namespace orv {

namespace {

using asio::ip::tcp;

asio::awaitable<Result<tcp::socket>> connect_by_info(const OutboundContext& ctx, Peer& peer) {
  const TrackerPeerDescriptor info = *(co_await peer.info.read());
  co_return co_await connect_to_peer(ctx, info);
}

asio::awaitable<void> keep_have(Peer& peer, std::vector<std::uint8_t> have) {
  co_await replace_have(peer, std::move(have));
}

// Opens the peer's connection into the empty slot; false (and a strike) when nothing
// answers.
asio::awaitable<bool> open_into(const OutboundContext& ctx, Peer& peer, std::optional<tcp::socket>& slot) {
  auto opened = co_await connect_by_info(ctx, peer);
  if (!opened) {
    add_strike(peer);
    co_return false;
  }
  slot.emplace(std::move(*opened));
  co_return true;
}

// One handshake on the slot's stream; the slot is emptied when it fails.
asio::awaitable<bool> handshake_on(const OutboundContext& ctx, Peer& peer, std::optional<tcp::socket>& slot) {
  DropSlotUnlessFinished drop(slot);
  auto have = co_await peer_handshake(ctx, *slot);
  if (!have && is_peer_busy(have.error())) {
    back_off_busy(peer);  // no slot for us there now: ask again later, no fault
    co_return true;
  }
  if (!have) co_return false;  // `drop` empties the slot
  drop.finish();
  co_await keep_have(peer, std::move(*have));
  co_return true;
}

// Refreshes over the peer's one connection (opened when there is none). A failed
// handshake is tried once more on a new connection, since the peer may simply have
// closed the old one or been slow once; failing there too is a strike.
asio::awaitable<void> refresh_on_slot(const OutboundContext& ctx, Peer& peer, std::optional<tcp::socket>& slot) {
  // Each co_await stands alone: g++ 12 miscompiles one inside `&&`.
  if (!slot) {
    const bool opened = co_await open_into(ctx, peer, slot);
    if (!opened) co_return;
  }
  const bool refreshed = co_await handshake_on(ctx, peer, slot);
  if (refreshed) co_return;
  const bool reopened = co_await open_into(ctx, peer, slot);
  if (!reopened) co_return;
  const bool retried = co_await handshake_on(ctx, peer, slot);
  if (!retried) add_strike(peer);
}

// Refreshes the targets from `next` on, one at a time, until none is left.
asio::awaitable<void> refresh_from_queue(OutboundContext ctx, std::shared_ptr<std::vector<std::shared_ptr<Peer>>> targets,
                                         std::shared_ptr<std::atomic<std::size_t>> next) {
  for (;;) {
    const std::size_t i = next->fetch_add(1);
    if (i >= targets->size()) co_return;
    co_await refresh_one_peer(ctx, (*targets)[i]);
  }
}

}  // namespace

std::optional<std::pair<std::string, std::shared_ptr<Peer>>> first_key_missing_from(PeerMap::const_iterator& it,
                                                                                    PeerMap::const_iterator end,
                                                                                    const BannedSet& banned) {
  for (; it != end; ++it) {
    if (banned.contains(it->first)) continue;
    auto entry = std::make_pair(it->first, it->second);
    ++it;
    return entry;
  }
  return std::nullopt;
}

asio::awaitable<void> refresh_one_peer(const OutboundContext& ctx, std::shared_ptr<Peer> peer) {
  auto slot = peer->connection.try_lock();
  if (!slot) slot = co_await net::with_timeout(kRefreshConnectionWait, peer->connection.lock());
  // Still busy: the peer is answering our requests; its chunks are looked at next pass.
  if (!slot) co_return;
  co_await refresh_on_slot(ctx, *peer, **slot);
}

asio::awaitable<void> refresh_all_peers(PeerTable& table, const OutboundContext& ctx) {
  std::vector<std::shared_ptr<Peer>> targets;
  {
    auto banned = co_await table.banned.read();
    auto peers = co_await table.peers.read();
    auto it = peers->cbegin();
    while (auto entry = first_key_missing_from(it, peers->cend(), *banned)) {
      // A peer out of every decision is not worth a connection until its strikes are
      // forgiven (only data clears them), nor one that had no free session a moment ago.
      const Peer& peer = *entry->second;
      if (current_strikes(peer) < kUsableStrikeLimit && !backing_off(peer)) targets.push_back(std::move(entry->second));
    }
  }
  auto queue = std::make_shared<std::vector<std::shared_ptr<Peer>>>(std::move(targets));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto ex = co_await asio::this_coro::executor;
  std::vector<net::JoinHandle<void>> running;
  const std::size_t tasks = std::min(queue->size(), kMaxConcurrentRefreshes);
  running.reserve(tasks);
  for (std::size_t t = 0; t < tasks; ++t) running.push_back(net::spawn(ex, refresh_from_queue(ctx, queue, next)));
  try {
    for (const auto& task : running) (void)co_await task.join();
  } catch (...) {
    // The caller was cancelled: stop the refreshes too (each holds its own copies).
    for (const auto& task : running) task.abort();
    throw;
  }
}

}  // namespace orv
