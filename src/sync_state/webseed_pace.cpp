/*
 * Derives the sync's holding policy from smoothed fetch measurements. One `WebseedPace` tracks the
 * webseed, and `PeerPaces` keeps one per peer id under its own mutex. The free functions are pure:
 * they combine a webseed rate, peer rates and reply times into stuck bounds and request
 * allowances, with the caller supplying each input.
 */
#include "sync_state/webseed_pace.h"

#include <algorithm>

namespace orv {

namespace {

// Weight of the newest fetch in the moving average: recent enough to follow a link
// that changes, smooth enough that one slow fetch does not swing it.
constexpr double kNewestWeight = 0.25;

}  // namespace

void WebseedPace::record(std::uint64_t bytes, Clock::duration took) {
  // A fetch shorter than a microsecond is a clock artefact, not a speed.
  const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-6);
  const auto size = static_cast<double>(bytes);
  std::lock_guard lock(mu_);
  // The first record seeds both averages with raw values; later ones blend. Example: an average of
  // 100000 bytes over 0.5 s plus a fetch of 20000 bytes in 1 s gives 80000 bytes over 0.625 s,
  // which is 128000 B/s.
  if (bytes_) {
    bytes_ = (1 - kNewestWeight) * *bytes_ + kNewestWeight * size;
    seconds_ = (1 - kNewestWeight) * seconds_ + kNewestWeight * seconds;
  } else {
    bytes_ = size;
    seconds_ = seconds;
  }
  // The total never decays, so once past kPaceMeasuredBytes the pace stays measured.
  total_bytes_ += bytes;
}

std::optional<double> WebseedPace::bytes_per_second() const {
  std::lock_guard lock(mu_);
  if (!bytes_ || total_bytes_ < kPaceMeasuredBytes) return std::nullopt;
  // `seconds_` is at least 1e-6 after any record, so this division never divides by zero.
  return *bytes_ / seconds_;
}

bool WebseedPace::peers_keep_pace(double peer_bytes_per_second) const {
  // Calls the locking getter without holding `mu_` itself, so the plain mutex is never taken
  // twice.
  const std::optional<double> rate = bytes_per_second();
  // A peer rate exactly equal to the webseed's counts as keeping pace.
  return rate && *rate > 0 && peer_bytes_per_second >= *rate;
}

WebseedPace::Clock::duration WebseedPace::stuck_bound(std::uint64_t bytes) const {
  const std::optional<double> rate = bytes_per_second();
  if (!rate || *rate <= 0) return kStuckChunkFloor;
  // Example: a 2 MiB chunk at 1 MiB/s takes 2 s, so the bound is 4 s; a 256 KiB chunk at that rate
  // gives 0.5 s, which the floor raises to 1 s.
  const auto twice = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(2.0 * static_cast<double>(bytes) / *rate));
  return std::max<Clock::duration>(twice, kStuckChunkFloor);
}

std::optional<std::chrono::steady_clock::duration> peer_reply_time(std::uint64_t bytes_under_way,
                                                                   double peer_bytes_per_second) {
  // Written as `!(x > 0)`, the test also rejects NaN. The estimate is the queued bytes divided by
  // the peer's rate, capped at kPeerReplyCeiling.
  if (!(peer_bytes_per_second > 0)) return std::nullopt;
  const double seconds = static_cast<double>(bytes_under_way) / peer_bytes_per_second;
  const double ceiling = std::chrono::duration<double>(kPeerReplyCeiling).count();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, ceiling)));
}

std::chrono::steady_clock::duration stuck_bound_beside_peers(
    std::chrono::steady_clock::duration stuck_bound, std::optional<std::chrono::steady_clock::duration> reply_time,
    bool peers_keep_pace) {
  if (!peers_keep_pace || !reply_time) return stuck_bound;
  const auto ceiling = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPeerReplyCeiling);
  // Because of `max`, the peer's reply time can only lengthen the bound, never shorten it, and it
  // counts only while the peers keep pace.
  return std::max(stuck_bound, kStuckReplyFactor * std::min(*reply_time, ceiling));
}

std::uint64_t peer_request_allowance(std::optional<double> peer_bytes_per_second,
                                     std::optional<double> webseed_bytes_per_second) {
  if (!peer_bytes_per_second) return kPeerRequests;
  if (!webseed_bytes_per_second) return kPeerRequestsFast;
  // A peer exactly as fast as the webseed gets the fast allowance.
  return *peer_bytes_per_second < *webseed_bytes_per_second ? kPeerRequestsSlow : kPeerRequestsFast;
}

void PeerPaces::record(std::string_view peer_id, std::uint64_t bytes, WebseedPace::Clock::duration took) {
  std::lock_guard lock(mu_);
  auto it = paces_.find(peer_id);
  if (it == paces_.end()) {
    // Peers come and go over a long sync: the table's bound keeps this one bounded too.
    if (paces_.size() >= kMaxPacedPeers) paces_.erase(paces_.begin());
    it = paces_.try_emplace(std::string(peer_id)).first;
  }
  it->second.record(bytes, took);
}

std::optional<double> PeerPaces::bytes_per_second(std::string_view peer_id) const {
  std::lock_guard lock(mu_);
  const auto it = paces_.find(peer_id);
  if (it == paces_.end()) return std::nullopt;
  // A known peer still yields none until its replies total kPaceMeasuredBytes, since its
  // `WebseedPace` applies the same threshold.
  return it->second.bytes_per_second();
}

}  // namespace orv
