/*
 * Implements the token bucket declared in the header. `begin` snapshots the cap into an
 * Acquisition, `refill_step` adds elapsed seconds times the rate under the mutex and grants what
 * it can, and `acquire` alternates `refill_step` with sleeps until nothing is owed.
 * `acquire_within` adds an admission check over `queued_`, the bytes other admitted callers still
 * wait for, then delegates to `acquire`.
 */
#include "p2p_swarm/upload_limiter.h"

#include <algorithm>
#include <utility>

#include "net/time_limit.h"

namespace orv {

namespace {

// Each wait is sized for at most this much of the remaining need, so a large request sleeps in
// short slices rather than once.
constexpr double kMaxWaitChunkBytes = 65536.0;
constexpr double kMinWaitSeconds = 0.005;
constexpr double kMaxWaitSeconds = 0.05;

double rate_of(std::uint32_t cap_kbps) {
  return static_cast<double>(cap_kbps) * 1024.0;
}
double burst_of(double rate) {
  return std::max(rate, UPLOAD_BURST_FLOOR);
}

}  // namespace

// The bucket starts at capacity; for example, cap 100 gives a rate of 102400 B/s, below the floor,
// so 262144 tokens.
UploadLimiter::UploadLimiter(std::uint32_t cap_kbps, Now now)
    : now_(std::move(now)), cap_kbps_(cap_kbps), tokens_(burst_of(rate_of(cap_kbps))), last_refill_(now_()) {}

std::shared_ptr<UploadLimiter> UploadLimiter::create(std::uint32_t cap_kbps, Now now) {
  return std::make_shared<UploadLimiter>(cap_kbps, std::move(now));
}

std::optional<UploadLimiter::Acquisition> UploadLimiter::begin(std::uint64_t bytes) const {
  const std::uint32_t cap = cap_kbps_.load();
  if (bytes == 0 || cap == 0) return std::nullopt;
  const double rate = rate_of(cap);
  return Acquisition{rate, burst_of(rate), static_cast<double>(bytes)};
}

std::optional<UploadLimiter::Clock::duration> UploadLimiter::refill_step(Acquisition& a) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  // A clock that reads earlier than the last refill adds nothing.
  const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  tokens_ = std::min(tokens_ + elapsed * a.rate, a.burst);
  last_refill_ = now;
  if (tokens_ >= a.need) {
    tokens_ -= a.need;
    a.need = 0;
    return std::nullopt;
  }
  // A partial grant is moved into the acquisition's own count, so a concurrent caller cannot take
  // those tokens back.
  if (tokens_ > 0) {
    a.need -= tokens_;
    tokens_ = 0;
  }
  // Example at cap 1024 (1048576 B/s): need 1 MiB gives 65536/1048576 = 0.0625 s, clamped to 0.05;
  // need 1000 bytes gives about 0.001 s, raised to 0.005.
  const double wait = std::clamp(std::min(a.need, kMaxWaitChunkBytes) / a.rate, kMinWaitSeconds, kMaxWaitSeconds);
  return std::chrono::round<Clock::duration>(std::chrono::duration<double>(wait));
}

double UploadLimiter::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

asio::awaitable<void> UploadLimiter::acquire(std::uint64_t bytes) {
  std::optional<Acquisition> a = begin(bytes);
  if (!a) co_return;
  while (auto wait = refill_step(*a)) {
    co_await net::sleep_for(*wait);
  }
}

asio::awaitable<bool> UploadLimiter::acquire_within(std::uint64_t bytes, Clock::duration max_wait) {
  const std::uint32_t cap = cap_kbps_.load();
  if (cap == 0 || bytes == 0) co_return true;
  const double rate = static_cast<double>(cap) * 1024.0;
  // `fetch_add` returns the bytes queued before this call, so adding `bytes` yields the total
  // including this one.
  const double waiting = static_cast<double>(queued_.fetch_add(bytes)) + static_cast<double>(bytes);
  // Tokens in the bucket shorten the queue; a lone call is admitted whatever its size.
  const double seconds = (waiting - tokens()) / rate;
  // `waiting > bytes` means another caller is already queued; only then can the time limit refuse.
  if (waiting > static_cast<double>(bytes) && seconds > std::chrono::duration<double>(max_wait).count()) {
    queued_.fetch_sub(bytes);
    co_return false;
  }
  // The destructor removes this call's bytes from the queue both on return and when the coroutine
  // is destroyed at a cancelled sleep.
  struct Dequeue {
    std::atomic<std::uint64_t>& queued;
    std::uint64_t bytes;
    ~Dequeue() { queued.fetch_sub(bytes); }
  } dequeue{queued_, bytes};
  co_await acquire(bytes);
  co_return true;
}

}  // namespace orv
