// The client side of a running swarm as the sync uses it.
//
// `swarm_outbound_context` turns a started `Swarm` into the OutboundContext of its
// connections (our HELLO, the release, introduction requests to its relay from its UDP
// socket); the overloads below run connect, handshake, refresh and request for that
// swarm. `SwarmDownloadOf` is the SwarmDownload the download stage and the webseed
// workers talk to: it starts the download announce loop and the eight peer workers and
// answers the webseed workers' questions about usable peers.
//
// Ownership: every object here holds the swarm by std::shared_ptr, so tasks it starts
// keep the swarm alive. Thread-safety: SwarmDownloadOf may be used from any task; its
// queries take the peer table's read locks in the table's lock order, so the caller
// must hold no lock of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "p2p_swarm/outbound.h"
#include "p2p_swarm/p2p_worker.h"
#include "p2p_swarm/swarm.h"
#include "sync_state/download_shared.h"
#include "sync_state/status.h"

namespace orv {

// Peer download workers per sync.
inline constexpr std::size_t kP2pWorkerCount = 8;

// HELLO = (swarm version, peer id, TCP port); the release of the swarm's store; the
// relay hook resolves `relay_addr` (resolve_peer_addr) and sends RELAY_PUNCH_REQUEST
// with the swarm's short id from its UDP socket, ignoring every failure.
[[nodiscard]] OutboundContext swarm_outbound_context(const std::shared_ptr<Swarm>& swarm);

[[nodiscard]] asio::awaitable<Result<asio::ip::tcp::socket>> connect_to_peer(std::shared_ptr<Swarm> swarm,
                                                                             TrackerPeerDescriptor peer);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> peer_handshake(std::shared_ptr<Swarm> swarm,
                                                                                asio::ip::tcp::socket& stream);
[[nodiscard]] asio::awaitable<void> refresh_all_peers(std::shared_ptr<Swarm> swarm);
[[nodiscard]] asio::awaitable<ChunkRequestOutcome> request_chunk(std::shared_ptr<Swarm> swarm, std::string peer_id,
                                                                 std::uint64_t index);

class SwarmDownloadOf final : public SwarmDownload {
 public:
  // `executor` is the runtime's executor (each started task gets a strand of its own).
  SwarmDownloadOf(std::shared_ptr<Swarm> swarm, std::shared_ptr<UiSharedState> state, asio::any_io_executor executor);

  // The swarm's peer id.
  [[nodiscard]] std::string fetch_order_label() const override;
  // The download announce loop (refreshing through refresh_all_peers), then the eight
  // peer workers with the seeds p2p_worker_seed(short_id, 0..7).
  [[nodiscard]] std::vector<net::JoinHandle<void>> start_download_tasks(
      std::shared_ptr<DownloadShared> shared) override;
  // Peers not banned with fewer than 4 strikes (waits for the table's read locks).
  [[nodiscard]] asio::awaitable<std::size_t> usable_peer_count_lenient() override;
  // Whether such a peer offers chunk `index` (waits for the table's and the peers'
  // read locks, so a refresh in progress never makes the answer a false no).
  [[nodiscard]] asio::awaitable<bool> any_usable_peer_has(std::uint64_t index) override;
  // Whether such a peer offers it that could take a request now (any_free_peer_has of
  // the table, with room for kPeerRequests).
  [[nodiscard]] asio::awaitable<bool> any_free_peer_has(std::uint64_t index) override;
  // The ids of the peers not banned with fewer than 4 strikes (waits for the table's
  // read locks).
  [[nodiscard]] asio::awaitable<std::vector<std::string>> usable_peer_ids() override;
  [[nodiscard]] asio::awaitable<void> refresh_all_peers() override;

 private:
  std::shared_ptr<Swarm> swarm_;
  std::shared_ptr<UiSharedState> state_;
  asio::any_io_executor executor_;
};

}  // namespace orv
