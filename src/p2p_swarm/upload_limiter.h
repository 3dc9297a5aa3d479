// Pacing of the chunks a swarm uploads: a token bucket in bytes.
//
// The rate is the upload cap in KiB per second (`cap_kbps` x 1024 bytes/s; 0 means no
// limit) and the bucket holds at most max(rate, UPLOAD_BURST_FLOOR) bytes. A new
// limiter starts full. `acquire(n)` returns once the bucket has granted n bytes, taking
// them in parts as they refill (a partial grant stays with its caller) and sleeping
// 5 to 50 ms between refills; the rate and capacity of one call are fixed when it
// starts, so a changed cap applies from the next call, and tokens above a lowered
// capacity are cut at the next refill.
//
// Thread-safety: shared by every upload of a swarm (std::shared_ptr) and by the UI
// thread. `tokens` and `last_refill` are guarded by a mutex held only for one refill
// step, never across a sleep; the cap is an atomic read and written without it. The
// clock is injected so that the bucket can be driven without sleeping; `acquire` must
// run in a task of the Runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

namespace orv {

inline constexpr double UPLOAD_BURST_FLOOR = 262144.0;  // bytes (256 KiB)

class UploadLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // One `acquire` in progress: its rate and capacity, fixed at its start, and the bytes
  // still to be granted.
  struct Acquisition {
    double rate = 0;   // bytes per second
    double burst = 0;  // bucket capacity in bytes
    double need = 0;   // bytes not yet granted
  };

  // (`UploadLimiter::new`) A full limiter for `cap_kbps`; `now` reads the monotonic clock.
  explicit UploadLimiter(std::uint32_t cap_kbps, Now now = Clock::now);
  [[nodiscard]] static std::shared_ptr<UploadLimiter> create(std::uint32_t cap_kbps, Now now = Clock::now);

  // Returns when `bytes` have been granted; at once for 0 bytes or a cap of 0 (then
  // nothing is locked). Never fails; cancellation ends it at a sleep.
  [[nodiscard]] asio::awaitable<void> acquire(std::uint64_t bytes);

  // `acquire`, but only when the bytes other calls of this one are still waiting for,
  // with `bytes`, would be granted within `max_wait` at the current cap; false at once
  // otherwise, with nothing taken. A call that finds nobody waiting is always admitted,
  // so that a chunk larger than `max_wait` of the cap is still served alone. True at once
  // without a cap.
  [[nodiscard]] asio::awaitable<bool> acquire_within(std::uint64_t bytes, Clock::duration max_wait);

  // Stores a new cap; the tokens and the last refill stay as they are.
  void set_cap_kbps(std::uint32_t cap_kbps) { cap_kbps_.store(cap_kbps); }
  [[nodiscard]] std::uint32_t cap_kbps() const { return cap_kbps_.load(); }

  // The steps of `acquire`, for driving the bucket with an injected clock:
  // `begin` reads the cap once and gives the call's parameters, none when the call has
  // nothing to wait for (0 bytes or no cap); `refill_step` refills the bucket, takes
  // what it can and gives none when the whole request is granted, else the time to
  // sleep before the next step.
  [[nodiscard]] std::optional<Acquisition> begin(std::uint64_t bytes) const;
  [[nodiscard]] std::optional<Clock::duration> refill_step(Acquisition& acquisition);

  // Current level of the bucket (bytes, possibly fractional), without a refill.
  [[nodiscard]] double tokens() const;

 private:
  Now now_;
  std::atomic<std::uint32_t> cap_kbps_;
  mutable std::mutex mu_;
  double tokens_;                  // guarded by mu_
  Clock::time_point last_refill_;  // guarded by mu_
  std::atomic<std::uint64_t> queued_{0};  // bytes admitted by acquire_within, not yet granted
};

}  // namespace orv
