#include "p2p_swarm/upload_limiter.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/runtime.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using Clock = UploadLimiter::Clock;

// A hand-moved monotonic clock shared with the limiter.
struct FakeClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point(100s));
  UploadLimiter::Now reader() const {
    return [t = now] { return *t; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

// Drives one acquisition to its end, advancing the clock by each requested wait.
// Returns the waits it was told to sleep.
std::vector<Clock::duration> drive(UploadLimiter& limiter, const FakeClock& clock, std::uint64_t bytes) {
  std::vector<Clock::duration> waits;
  auto a = limiter.begin(bytes);
  if (!a) return waits;
  while (auto wait = limiter.refill_step(*a)) {
    waits.push_back(*wait);
    clock.advance(*wait);
    if (waits.size() > 100000) break;  // bound the loop whatever the bucket does
  }
  return waits;
}

TEST(UploadLimiterTest, NewLimiterIsFullToTheLargerOfRateAndFloor) {
  struct Case {
    std::uint32_t cap_kbps;
    double capacity;
  };
  const std::array cases{
      Case{0, 262144.0},   Case{1, 262144.0},     Case{256, 262144.0},
      Case{257, 263168.0}, Case{2048, 2097152.0}, Case{10240, 10485760.0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    UploadLimiter limiter(c.cap_kbps, clock.reader());
    EXPECT_EQ(limiter.tokens(), c.capacity) << c.cap_kbps;
    EXPECT_EQ(limiter.cap_kbps(), c.cap_kbps);
  }
}

TEST(UploadLimiterTest, NothingToWaitForWithoutCapOrBytes) {
  FakeClock clock;
  UploadLimiter unlimited(0, clock.reader());
  EXPECT_FALSE(unlimited.begin(100'000'000));
  UploadLimiter capped(1, clock.reader());
  EXPECT_FALSE(capped.begin(0));
  EXPECT_EQ(capped.tokens(), 262144.0);
}

TEST(UploadLimiterTest, FullBucketGrantsAtOnceAndFallsByTheGrant) {
  FakeClock clock;
  UploadLimiter limiter(10240, clock.reader());
  EXPECT_TRUE(drive(limiter, clock, 1048576).empty());
  EXPECT_EQ(limiter.tokens(), 10485760.0 - 1048576.0);

  UploadLimiter slow(1, clock.reader());
  EXPECT_TRUE(drive(slow, clock, 262144).empty());
  EXPECT_EQ(slow.tokens(), 0.0);
}

TEST(UploadLimiterTest, LargerFirstChunkTakesTheBurstThenWaitsAtTheRate) {
  FakeClock clock;
  UploadLimiter limiter(1, clock.reader());  // 1024 bytes per second
  const Clock::time_point start = *clock.now;
  const auto waits = drive(limiter, clock, 262144 + 10240);
  // The remaining 10 KiB come at 1 KiB/s, in the longest sleeps of 50 ms.
  // 51.2 bytes per 50 ms step; rounding may leave a last step for a few bytes.
  ASSERT_GE(waits.size(), 200u);
  EXPECT_LE(waits.size(), 201u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(waits[i], Clock::duration(50ms)) << i;
  EXPECT_GE(*clock.now - start, Clock::duration(10s));
  EXPECT_LT(limiter.tokens(), 51.2);
}

TEST(UploadLimiterTest, SleepsStayBetweenFiveAndFiftyMilliseconds) {
  struct Case {
    std::uint32_t cap_kbps;
    std::uint64_t overshoot;  // bytes beyond a full bucket
    double wait_ms;           // min(overshoot, 64 KiB) / rate, held to 5..50 ms
  };
  const std::array cases{
      Case{1, 1, 5.0},                                        // under 1 ms at 1 KiB/s: raised to 5 ms
      Case{64, 10, 5.0},        Case{10240, 10485760, 6.25},  // 64 KiB at 10 MiB/s
      Case{2048, 65536, 31.25}, Case{1, 100, 50.0},           // 97.7 ms at 1 KiB/s: cut to 50 ms
      Case{1, 65536, 50.0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    UploadLimiter limiter(c.cap_kbps, clock.reader());
    const double capacity = limiter.tokens();
    auto a = limiter.begin(static_cast<std::uint64_t>(capacity) + c.overshoot);
    ASSERT_TRUE(a);
    auto wait = limiter.refill_step(*a);
    ASSERT_TRUE(wait) << c.cap_kbps;
    const double wait_ms = std::chrono::duration<double, std::milli>(*wait).count();
    EXPECT_NEAR(wait_ms, c.wait_ms, 1e-3) << c.cap_kbps;
    // The partial grant stays with the caller: only the overshoot is still needed.
    EXPECT_EQ(a->need, static_cast<double>(c.overshoot));
    EXPECT_EQ(limiter.tokens(), 0.0);
  }
}

TEST(UploadLimiterTest, RefillIsCappedAndABackwardClockAddsNothing) {
  FakeClock clock;
  UploadLimiter limiter(1, clock.reader());
  ASSERT_TRUE(drive(limiter, clock, 262144).empty());
  clock.advance(-5s);
  auto a = limiter.begin(1);
  ASSERT_TRUE(a);
  EXPECT_TRUE(limiter.refill_step(*a));  // nothing refilled: still waiting
  clock.advance(1h);
  EXPECT_FALSE(limiter.refill_step(*a));
  EXPECT_EQ(limiter.tokens(), 262144.0 - 1.0);  // refilled up to the capacity only
}

TEST(UploadLimiterTest, ChangedCapAppliesFromTheNextAcquisition) {
  FakeClock clock;
  UploadLimiter limiter(2048, clock.reader());
  auto waiting = limiter.begin(2097152 + 1048576);  // 1 MiB beyond a full bucket
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(limiter.refill_step(*waiting));

  limiter.set_cap_kbps(10240);
  EXPECT_EQ(limiter.cap_kbps(), 10240u);
  EXPECT_EQ(limiter.tokens(), 0.0);  // tokens untouched by the change
  // The waiting chunk keeps its rate: 1 MiB at 2 MiB/s takes half a second.
  Clock::duration waited{};
  while (auto wait = limiter.refill_step(*waiting)) {
    waited += *wait;
    clock.advance(*wait);
  }
  EXPECT_EQ(waited, Clock::duration(500ms));
  // The next chunk refills at the new rate up to the new capacity.
  clock.advance(10s);
  ASSERT_TRUE(drive(limiter, clock, 1).empty());
  EXPECT_EQ(limiter.tokens(), 10485760.0 - 1.0);

  // Lowered again: the tokens above the smaller capacity go at the next refill.
  limiter.set_cap_kbps(1);
  ASSERT_TRUE(drive(limiter, clock, 1).empty());
  EXPECT_EQ(limiter.tokens(), 262144.0 - 1.0);
}

TEST(UploadLimiterTest, TwoAcquisitionsTakeTurnsThroughTheBucket) {
  FakeClock clock;
  UploadLimiter limiter(1, clock.reader());
  ASSERT_TRUE(drive(limiter, clock, 262144).empty());  // empty the bucket
  auto first = limiter.begin(1024);
  auto second = limiter.begin(1024);
  ASSERT_TRUE(first && second);
  // Alternate steps, as two waiting connections would: each refill goes to whoever
  // steps next, and the two share the one rate: 2 KiB at 1 KiB/s, about 40 steps.
  int steps = 0;
  bool first_done = false;
  bool second_done = false;
  while (!(first_done && second_done) && steps < 1000) {
    if (!first_done) first_done = !limiter.refill_step(*first);
    if (!second_done) second_done = !limiter.refill_step(*second);
    clock.advance(50ms);
    ++steps;
  }
  EXPECT_TRUE(first_done && second_done);
  EXPECT_GE(steps, 40);
  EXPECT_LE(steps, 42);
}

TEST(UploadLimiterTest, AcquireReturnsAtOnceWithoutCapAndSleepsOtherwise) {
  net::Runtime rt(1);
  auto limiter = UploadLimiter::create(0);
  EXPECT_TRUE(rt.block_on(limiter->acquire(50'000'000)));

  // 10 KiB/s on a real clock: a bucket plus 512 bytes needs one short sleep.
  auto capped = UploadLimiter::create(10);
  EXPECT_TRUE(rt.block_on(capped->acquire(262144 + 512)));
  EXPECT_LT(capped->tokens(), 262144.0);
}

// A call is queued only while the bytes already waiting, with its own, go out within
// the wait allowed; a lone call is always queued; the queue empties when a waiting call
// is given up (its task aborted).
TEST(UploadLimiterTest, AcquireWithinQueuesOnlyWhatGoesOutInTime) {
  net::Runtime rt(1);
  auto limiter = UploadLimiter::create(1);  // 1 KiB/s; the bucket starts with 256 KiB
  EXPECT_TRUE(rt.block_on(UploadLimiter::create(0)->acquire_within(50'000'000, 1s)).value_or(false));
  // Alone and far over a second of the cap: queued (it now waits about 44 s).
  auto first = rt.spawn(limiter->acquire_within(300 * 1024, 1s));
  std::this_thread::sleep_for(100ms);
  struct Case {
    std::uint64_t bytes;
    std::chrono::seconds max_wait;
    bool queued;
  };
  for (const Case& c : {Case{1024, 1s, false}, Case{1024, 600s, true}}) {
    if (c.queued) {
      // Queued for good: abort it from outside once it is known to be waiting.
      auto call = rt.spawn(limiter->acquire_within(c.bytes, c.max_wait));
      std::this_thread::sleep_for(100ms);
      call.abort();
      EXPECT_FALSE(call.wait()) << "it waited, behind the first call";
    } else {
      EXPECT_EQ(rt.block_on(limiter->acquire_within(c.bytes, c.max_wait)).value_or(true), false);
    }
  }
  first.abort();
  (void)first.wait();
  EXPECT_TRUE(rt.block_on(limiter->acquire_within(1, 1s)).value_or(false)) << "alone again once the others went";
}

}  // namespace
}  // namespace orv
