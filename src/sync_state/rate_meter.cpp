/*
 * Keeps timestamped byte samples in a deque under one mutex. `record` appends and trims to the
 * longer window, which keeps the deque bounded. `rate` trims to the shorter window before summing,
 * so a reading never counts samples older than that window.
 */
#include "sync_state/rate_meter.h"

#include <algorithm>

namespace orv {

namespace {

constexpr std::chrono::milliseconds kRecordWindow{2000};
constexpr std::chrono::milliseconds kRateWindow{1600};
constexpr double kMinAgeSeconds = 0.25;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

}  // namespace

RateMeter::RateMeter() : RateMeter([] { return Clock::now(); }) {}

RateMeter::RateMeter(NowFn now) : now_(std::move(now)) {}

void RateMeter::drop_older_than(Clock::time_point now, Clock::duration window) const {
  // Subtracting a window larger than the time since the clock's epoch would step before the epoch.
  // The cutoff then falls back to `now`, which drops every sample taken earlier than `now`.
  const Clock::time_point cutoff = now.time_since_epoch() >= window ? now - window : now;
  while (!samples_.empty() && samples_.front().first < cutoff) samples_.pop_front();
}

void RateMeter::record(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  samples_.emplace_back(now, bytes);
  // Trimming here bounds the deque even if `rate` is never called.
  drop_older_than(now, kRecordWindow);
}

double RateMeter::rate() const {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  drop_older_than(now, kRateWindow);
  if (samples_.empty()) return 0.0;
  std::uint64_t sum = 0;
  for (const auto& s : samples_) sum += s.second;
  const Clock::time_point oldest = samples_.front().first;
  // If the injected clock has gone backwards, the age counts as 0. Example: 3 MiB summed with the
  // oldest sample 1.5 s old gives 2 MiB/s. A lone 1 MiB sample taken just now divides by the 0.25
  // s floor and gives 4 MiB/s rather than an unbounded rate.
  const double age = oldest < now ? std::chrono::duration<double>(now - oldest).count() : 0.0;
  return static_cast<double>(sum) / kBytesPerMiB / std::max(age, kMinAgeSeconds);
}

}  // namespace orv
