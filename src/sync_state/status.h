// The status record the sync engine shares with the window and the headless modes.
//
// One `UiSharedState` per process, created by `UiSharedState::create` and shared by
// std::shared_ptr with every sync. The engine writes it; the window reads it once per
// frame. There are no message channels between them.
//
// Concurrency:
//  - each text field, the `swarm` slot and the `phase` sit in their own `SharedSlot`
//    (a reader-writer lock held only to copy or replace the whole value, never across
//    a wait, never two at once);
//  - counters are atomics: workers add, other writers store whole values, readers load
//    without a lock, and nobody relies on an order between different counters;
//  - the two meters lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync_state/rate_meter.h"

namespace orv {

class Swarm;

// Progress of a sync as the window shows it (one byte).
enum class SyncPhase : std::uint8_t {
  Verifying = 0,    // verifying the manifest; also while the launcher updates itself
  Scanning = 1,     // scanning local files
  Syncing = 2,      // syncing chunks
  Assembling = 3,   // verifying and assembling files
  Ready = 4,        // ready to launch
  Interrupted = 5,  // the last sync failed
};

// One value behind its own reader-writer lock. Thread-safe.
template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(T value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  // A copy of the value (read lock).
  [[nodiscard]] T get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // Replaces the value (write lock).
  void set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }
  // Runs `fn` on the value under the read lock; `fn` must not write to this slot.
  template <typename F>
  void read(F&& fn) const {
    std::shared_lock lock(mu_);
    std::forward<F>(fn)(std::as_const(value_));
  }
  // Runs `fn` on the value under the write lock; `fn` must not use this slot.
  template <typename F>
  void update(F&& fn) {
    std::unique_lock lock(mu_);
    std::forward<F>(fn)(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

struct UiSharedState {
  using Counter = std::atomic<std::uint64_t>;

  // A fresh record: the connecting text, version "2.2.0", "UEHalvorn.exe", the four
  // feature lines, counters 0, empty meters, no swarm, phase Verifying.
  [[nodiscard]] static std::shared_ptr<UiSharedState> create();
  UiSharedState();
  UiSharedState(const UiSharedState&) = delete;
  UiSharedState& operator=(const UiSharedState&) = delete;

  // Stores `phase`, then replaces the status text (each under its own lock, in that
  // order: a reader may briefly see the new phase with the old text).
  void set_status(SyncPhase phase, std::string text);

  SharedSlot<std::string> status_text;
  SharedSlot<std::optional<std::string>> last_error;
  SharedSlot<std::string> version_text;
  SharedSlot<std::string> game_exe;
  SharedSlot<std::vector<std::string>> release_notes;
  Counter server_online{0};
  Counter operators{0};
  Counter seeders{0};
  Counter peers{0};
  Counter lan_fastpath{0};
  Counter total_chunks{0};
  Counter done_chunks{0};
  Counter reused_chunks{0};
  Counter chunks_from_p2p{0};
  Counter chunks_from_webseed{0};
  Counter bytes_from_p2p{0};
  Counter bytes_from_webseed{0};
  Counter zstd_bytes_from_p2p{0};
  Counter zstd_bytes_from_webseed{0};
  Counter rejected_corrupt{0};
  Counter verified_files{0};
  Counter file_count{0};
  Counter total_bytes{0};
  RateMeter p2p_meter;
  RateMeter webseed_meter;
  SharedSlot<std::shared_ptr<Swarm>> swarm;
  SharedSlot<SyncPhase> phase{SyncPhase::Verifying};
};

// Per-file progress of the assembly: stores `done` into `verified_files` and replaces
// the status text with "VERIFIED {done}/{total}: {path}", leaving the phase alone.
// Runs on the assembly's blocking thread.
void verified_file_progress(UiSharedState& state, std::uint64_t done, std::uint64_t total, const std::string& path);

}  // namespace orv
