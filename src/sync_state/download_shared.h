// The state a sync's download workers share, and the interface through which the
// download stage drives a swarm download.
//
// The webseed workers (in the downloader) and the peer workers (in the swarm) both work
// on one DownloadShared; the stage reaches the swarm only through SwarmDownload, so
// neither library needs the other.
//
// Thread-safety: DownloadShared is shared (std::shared_ptr) by the stage and every
// worker task; its members carry their own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/async_lock.h"
#include "net/runtime.h"
#include "sync_state/webseed_pace.h"

namespace orv {

// The per-sync state the download workers share. Created fresh by every download
// stage; the peer items exist (empty or zero) also without a swarm.
struct DownloadShared {
  explicit DownloadShared(std::size_t chunk_count, std::vector<std::size_t> order = {})
      : p2p_failures(std::vector<std::uint64_t>(chunk_count, 0)), fetch_order(std::move(order)) {}

  // Chunks a peer worker is fetching (peer workers add and remove; webseed workers test).
  // A peer worker also notes when it took each one (p2p_claimed / p2p_released), so
  // that the webseed can tell a chunk stuck with a slow peer.
  net::AsyncMutex<std::unordered_set<std::size_t>> p2p_in_flight;
  // Chunks a webseed worker is fetching (webseed workers only).
  net::AsyncMutex<std::unordered_set<std::size_t>> webseed_in_flight;
  // Per chunk: failed peer fetches (peer workers increment; webseed workers read).
  net::AsyncMutex<std::vector<std::uint64_t>> p2p_failures;
  // The order in which webseed workers walk the chunks. Set by the stage after the
  // peer workers started and before any webseed worker starts (peer workers never read
  // it); read only from then on.
  std::vector<std::size_t> fetch_order;

  // Stores under way whose chunk may already be marked present but is not counted yet
  // (a store marks its chunk present a moment before its worker counts it). The stage
  // ends only when none is left, so that the counters are whole when it returns.
  std::atomic<std::uint64_t> stores_under_way{0};
  // Holds one of those for its lifetime.
  class StoreUnderWay {
   public:
    explicit StoreUnderWay(DownloadShared& shared) : shared_(&shared) { shared_->stores_under_way.fetch_add(1); }
    ~StoreUnderWay() { shared_->stores_under_way.fetch_sub(1); }
    StoreUnderWay(const StoreUnderWay&) = delete;
    StoreUnderWay& operator=(const StoreUnderWay&) = delete;

   private:
    DownloadShared* shared_;
  };

  // The webseed's recent speed (webseed workers record; both sides read).
  WebseedPace webseed_pace;
  // Each peer's recent reply pace (peer workers record and read).
  PeerPaces peer_paces;

  // When a peer worker took chunk `index` / let it go.
  void p2p_claimed(std::size_t index, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  void p2p_released(std::size_t index);
  // Every chunk a peer worker holds, with how long it has held it as of `now`.
  [[nodiscard]] std::vector<std::pair<std::size_t, std::chrono::steady_clock::duration>> p2p_claim_ages(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  // How long a peer worker has held chunk `index` as of `now`; none when none holds it.
  [[nodiscard]] std::optional<std::chrono::steady_clock::duration> p2p_claim_age(
      std::size_t index, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  // The give-up text of a webseed worker; a later text replaces an earlier one.
  void set_download_error(std::string text);
  [[nodiscard]] std::optional<std::string> download_error() const;

 private:
  mutable std::mutex claims_mutex_;
  std::unordered_map<std::size_t, std::chrono::steady_clock::time_point> p2p_claimed_at_;  // guarded by claims_mutex_
  mutable std::mutex download_error_mutex_;
  std::optional<std::string> download_error_;
};

// What the download stage and its webseed workers need from the sync's running swarm.
// Implemented by the swarm; the stage gets none when the sync has no swarm.
class SwarmDownload {
 public:
  virtual ~SwarmDownload() = default;
  // The label of the webseed fetch order (the swarm's peer id).
  [[nodiscard]] virtual std::string fetch_order_label() const = 0;
  // Starts the download announce loop and the peer download workers; returns their
  // handles in start order.
  [[nodiscard]] virtual std::vector<net::JoinHandle<void>> start_download_tasks(
      std::shared_ptr<DownloadShared> shared) = 0;
  // Peers that are not banned and have fewer than 4 strikes.
  [[nodiscard]] virtual asio::awaitable<std::size_t> usable_peer_count_lenient() = 0;
  // Whether such a peer announces chunk `index`.
  [[nodiscard]] virtual asio::awaitable<bool> any_usable_peer_has(std::uint64_t index) = 0;
  // Whether such a peer announces it that could take one more request of ours now (not
  // pausing after a refusal, not at its request allowance). By default any holder.
  [[nodiscard]] virtual asio::awaitable<bool> any_free_peer_has(std::uint64_t index) {
    co_return co_await any_usable_peer_has(index);
  }
  // The peer ids of such peers, in any order (the webseeds split their shares among
  // them and us). None by default.
  [[nodiscard]] virtual asio::awaitable<std::vector<std::string>> usable_peer_ids() { co_return std::vector<std::string>{}; }
  // Asks every peer for its current have vector.
  [[nodiscard]] virtual asio::awaitable<void> refresh_all_peers() = 0;
};

}  // namespace orv
