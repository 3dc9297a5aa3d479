/*
 * Implements DownloadShared's two lock-guarded records: when a peer worker claimed each chunk, and
 * the last webseed give-up text. Each method holds its own mutex for the whole call, so the list
 * of claim ages comes from one consistent view of the claim map.
 */
#include "sync_state/download_shared.h"

#include <utility>

namespace orv {

void DownloadShared::p2p_claimed(std::size_t index, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(claims_mutex_);
  // A second claim of the same index overwrites the earlier time, so its age starts again.
  p2p_claimed_at_[index] = at;
}

void DownloadShared::p2p_released(std::size_t index) {
  std::lock_guard lock(claims_mutex_);
  p2p_claimed_at_.erase(index);
}

std::vector<std::pair<std::size_t, std::chrono::steady_clock::duration>> DownloadShared::p2p_claim_ages(
    std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(claims_mutex_);
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::duration>> ages;
  ages.reserve(p2p_claimed_at_.size());
  for (const auto& [index, at] : p2p_claimed_at_) {
    // A claim time later than the given `now` yields a zero age instead of a negative one.
    ages.emplace_back(index, now > at ? now - at : std::chrono::steady_clock::duration::zero());
  }
  return ages;
}

std::optional<std::chrono::steady_clock::duration> DownloadShared::p2p_claim_age(
    std::size_t index, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(claims_mutex_);
  const auto it = p2p_claimed_at_.find(index);
  if (it == p2p_claimed_at_.end()) return std::nullopt;
  return now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
}

void DownloadShared::set_download_error(std::string text) {
  std::lock_guard lock(download_error_mutex_);
  download_error_ = std::move(text);
}

std::optional<std::string> DownloadShared::download_error() const {
  std::lock_guard lock(download_error_mutex_);
  return download_error_;
}

}  // namespace orv
