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

asio::awaitable<Result<asio::ip::tcp::socket>> connect_by_info(const OutboundContext& ctx, Peer& peer) {
  const TrackerPeerDescriptor info = *(co_await peer.info.read());
  co_return co_await connect_to_peer(ctx, info);
}

enum class Handshake { Done, Unreachable, Failed };

// Opens a new connection into the empty `link` and runs the handshake on it, keeping
// the peer's have vector; Unreachable (and a strike) when nothing answers. A refusal
// for want of a session backs off from the peer and counts as done: it is no fault.
asio::awaitable<Handshake> open_and_handshake(const OutboundContext& ctx, Peer& peer, PeerLinkPtr& link) {
  auto opened = co_await connect_by_info(ctx, peer);
  if (!opened) {
    add_strike(peer);
    co_return Handshake::Unreachable;
  }
  auto have = co_await peer_handshake(ctx, *opened);
  if (!have && is_peer_busy(have.error())) {
    back_off_busy(peer);
    co_return Handshake::Done;
  }
  if (!have) co_return Handshake::Failed;  // the stream closes with `opened`
  link = std::make_shared<PeerLink>(std::move(*opened));
  co_await replace_have(peer, std::move(*have));
  co_return Handshake::Done;
}

// A handshake on a fresh connection, tried once more when it fails, since the peer may
// have been slow once; failing there too is a strike.
asio::awaitable<void> handshake_twice(const OutboundContext& ctx, Peer& peer, PeerLinkPtr& link) {
  const Handshake first = co_await open_and_handshake(ctx, peer, link);
  if (first != Handshake::Failed) co_return;
  const Handshake second = co_await open_and_handshake(ctx, peer, link);
  if (second == Handshake::Failed) add_strike(peer);
}

// A HELLO behind the requests under way on the open `link`; true when it brought the
// peer's have vector. On failure the link is broken (the reply may still come).
asio::awaitable<bool> hello_on_link(const OutboundContext& ctx, Peer& peer, PeerLinkPtr link, LinkSlot::Guard turn) {
  const std::string hello = write_hello_payload(ctx.hello);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hello.data());
  LinkReply reply =
      co_await exchange_on_link(link, std::move(turn), kMsgHello, {bytes, hello.size()}, kHandshakeReplyTimeout);
  Result<std::vector<std::uint8_t>> have = fail(link_broke_error());
  if (reply.reply) have = hello_reply_have(ctx, *reply.reply);
  if (!have) {
    link->break_link();
    co_return false;
  }
  co_await replace_have(peer, std::move(*have));
  co_return true;
}

// Refreshes over the peer's one connection: a HELLO behind the requests on it when it
// is open, else a handshake on a new one. A HELLO that fails on the open connection is
// followed by one on a new connection, as a failed handshake would be.
asio::awaitable<void> refresh_on_slot(const OutboundContext& ctx, Peer& peer, LinkSlot::Guard turn) {
  if (*turn && (*turn)->broken()) turn->reset();
  if (!*turn) co_return co_await handshake_twice(ctx, peer, *turn);
  // Full: the peer is answering our requests; its chunks are looked at next pass.
  if (!(*turn)->has_room()) co_return;
  PeerLinkPtr link = *turn;
  const bool refreshed = co_await hello_on_link(ctx, peer, std::move(link), std::move(turn));
  if (refreshed) co_return;
  auto again = peer.connection.try_lock();
  if (!again) again = co_await net::with_timeout(kRefreshConnectionWait, peer.connection.lock());
  if (!again) co_return;
  if (**again && !(**again)->broken()) co_return;  // another task has opened a new one
  (*again)->reset();
  const Handshake retried = co_await open_and_handshake(ctx, peer, **again);
  if (retried == Handshake::Failed) add_strike(peer);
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
  auto turn = peer->connection.try_lock();
  if (!turn) turn = co_await net::with_timeout(kRefreshConnectionWait, peer->connection.lock());
  // Still busy: the connection is being opened; the peer is looked at next pass.
  if (!turn) co_return;
  co_await refresh_on_slot(ctx, *peer, std::move(*turn));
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
