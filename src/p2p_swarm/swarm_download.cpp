/*
 * Adapts a started Swarm to the outbound connection helpers and to the SwarmDownload interface the
 * sync uses. Each free wrapper builds a fresh OutboundContext from the swarm and forwards to the
 * overload that takes a context, so no context is kept between calls. SwarmDownloadOf spawns the
 * announce loop and kP2pWorkerCount peer workers on its executor, and answers its peer queries by
 * reading the swarm's own peer table.
 */
#include "p2p_swarm/swarm_download.h"

#include <utility>

#include "p2p_swarm/announce_loops.h"
#include "p2p_swarm/refresh.h"
#include "p2p_swarm/relay_codec.h"
#include "p2p_swarm/udp_punch.h"
#include "sync_state/webseed_pace.h"

namespace orv {

namespace {

// Resolves the relay address again on every call; when it does not resolve, the request is
// dropped, and the send's result is discarded, so this hook never reports a failure to the caller.
asio::awaitable<void> ask_relay(std::shared_ptr<Swarm> swarm, std::uint32_t target_short_id) {
  const auto relay = co_await resolve_peer_addr(swarm->relay_addr);
  if (!relay) co_return;
  (void)swarm->send_udp(build_relay_punch_request(swarm->short_id, target_short_id), *relay);
}

}  // namespace

OutboundContext swarm_outbound_context(const std::shared_ptr<Swarm>& swarm) {
  OutboundContext ctx;
  ctx.hello = HelloPayload{swarm->version, swarm->peer_id, swarm->tcp_port};
  ctx.index = swarm->store->index_ptr();
  // The lambda captures the shared_ptr by value, so every copy of the context keeps the swarm
  // alive while a relay request may still be made.
  ctx.relay = [swarm](std::uint32_t target) { return ask_relay(swarm, target); };
  return ctx;
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_to_peer(std::shared_ptr<Swarm> swarm,
                                                               TrackerPeerDescriptor peer) {
  const OutboundContext ctx = swarm_outbound_context(swarm);
  co_return co_await connect_to_peer(ctx, peer);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> peer_handshake(std::shared_ptr<Swarm> swarm,
                                                                  asio::ip::tcp::socket& stream) {
  const OutboundContext ctx = swarm_outbound_context(swarm);
  co_return co_await peer_handshake(ctx, stream);
}

asio::awaitable<void> refresh_all_peers(std::shared_ptr<Swarm> swarm) {
  const OutboundContext ctx = swarm_outbound_context(swarm);
  co_await refresh_all_peers(swarm->table, ctx);
}

// peer_id is taken by value so the string outlives the coroutine's suspensions even when the
// caller's copy goes away.
asio::awaitable<ChunkRequestOutcome> request_chunk(std::shared_ptr<Swarm> swarm, std::string peer_id,
                                                   std::uint64_t index) {
  const OutboundContext ctx = swarm_outbound_context(swarm);
  co_return co_await request_chunk(swarm->table, ctx, peer_id, index);
}

SwarmDownloadOf::SwarmDownloadOf(std::shared_ptr<Swarm> swarm, std::shared_ptr<UiSharedState> state,
                                 asio::any_io_executor executor)
    : swarm_(std::move(swarm)), state_(std::move(state)), executor_(std::move(executor)) {}

std::string SwarmDownloadOf::fetch_order_label() const {
  return swarm_->peer_id;
}

std::vector<net::JoinHandle<void>> SwarmDownloadOf::start_download_tasks(std::shared_ptr<DownloadShared> shared) {
  std::vector<net::JoinHandle<void>> handles;
  // The callback holds its own copy of the swarm pointer and calls the free function, not the
  // member, so it does not depend on this object outliving the announce loop.
  RefreshPeers refresh = [swarm = swarm_] { return orv::refresh_all_peers(swarm); };
  // The announce loop is spawned first, so its handle is the first in the returned vector,
  // followed by one handle per worker.
  handles.push_back(net::spawn(executor_, download_announce_loop(swarm_->store, swarm_, state_, std::move(refresh))));
  const OutboundContext ctx = swarm_outbound_context(swarm_);
  // The table lives in the swarm; the aliasing pointer keeps the swarm alive.
  const std::shared_ptr<PeerTable> table(swarm_, &swarm_->table);
  for (std::size_t i = 0; i < kP2pWorkerCount; ++i) {
    // Each worker gets its own seed from the swarm's short id and its index i, running from 0 up
    // to kP2pWorkerCount - 1.
    P2pWorkerInputs in{swarm_->store, shared, table, ctx, state_, p2p_worker_seed(swarm_->short_id, i)};
    handles.push_back(net::spawn(executor_, p2p_worker(std::move(in))));
  }
  return handles;
}

asio::awaitable<std::size_t> SwarmDownloadOf::usable_peer_count_lenient() {
  // The cast turns whatever count type the table's function returns into the size_t the interface
  // expects.
  co_return static_cast<std::size_t>(co_await orv::usable_peer_count_lenient(swarm_->table));
}

asio::awaitable<bool> SwarmDownloadOf::any_usable_peer_has(std::uint64_t index) {
  co_return co_await orv::any_usable_peer_has(swarm_->table, index);
}

asio::awaitable<bool> SwarmDownloadOf::any_free_peer_has(std::uint64_t index) {
  // kPeerRequests is passed as the room a peer must have left to count as free.
  co_return co_await orv::any_free_peer_has(swarm_->table, index, kPeerRequests);
}

asio::awaitable<std::vector<std::string>> SwarmDownloadOf::usable_peer_ids() {
  std::vector<std::string> ids;
  PeerTable& table = swarm_->table;
  // banned is locked before peers, in the table's lock order; both stay held over the loop, so the
  // ids come from one consistent view.
  auto banned = co_await table.banned.read();
  auto peers = co_await table.peers.read();
  for (const auto& [id, peer] : *peers) {
    // A peer counts when it is not banned and its atomic strike count is below kUsableStrikeLimit;
    // the strikes are read without any lock of the peer.
    if (!banned->contains(id) && peer->strikes.load() < kUsableStrikeLimit) ids.push_back(id);
  }
  co_return ids;  // `peers` is released before `banned`
}

asio::awaitable<void> SwarmDownloadOf::refresh_all_peers() {
  co_await orv::refresh_all_peers(swarm_);
}

}  // namespace orv
