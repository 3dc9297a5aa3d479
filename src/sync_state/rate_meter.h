// Throughput of one source of chunks over the last moments.
//
// A sliding window of (instant, bytes) samples: `record` adds one sample per newly
// stored chunk and forgets samples older than 2 s; `rate` forgets samples older than
// 1.6 s and divides the bytes left by their age (at least 0.25 s), in MiB/s.
//
// The clock is injected so tests can drive time; by default it is the monotonic
// clock. Thread-safe: `record` runs on worker threads while the UI thread calls
// `rate`; a plain mutex is held only for the queue operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace orv {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // An empty meter reading the monotonic clock.
  RateMeter();
  // An empty meter reading `now` (called under the meter's lock; must not block).
  explicit RateMeter(NowFn now);
  RateMeter(const RateMeter&) = delete;
  RateMeter& operator=(const RateMeter&) = delete;

  // Adds a sample of `bytes` (nothing for 0) and drops samples older than 2 s.
  void record(std::uint64_t bytes);
  // Current throughput in MiB/s; 0.0 without recent samples. Also drops samples older
  // than 1.6 s.
  [[nodiscard]] double rate() const;

 private:
  // Drops front samples earlier than `now` - `window` (or than `now` when that
  // instant lies before the clock's epoch).
  void drop_older_than(Clock::time_point now, Clock::duration window) const;

  NowFn now_;
  mutable std::mutex mu_;
  mutable std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace orv
