#include "sync_state/rate_meter.h"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1u << 20;

// A meter on a clock the test moves by hand; it starts well after the clock's epoch.
class ManualClockMeter {
 public:
  ManualClockMeter() : meter_([this] { return now_; }) {}
  void at(std::chrono::milliseconds t) { now_ = RateMeter::Clock::time_point(100s + t); }
  RateMeter& meter() { return meter_; }

 private:
  RateMeter::Clock::time_point now_{100s};
  RateMeter meter_;
};

struct Sample {
  std::chrono::milliseconds at;
  std::uint64_t bytes;
};

struct RateCase {
  const char* name;
  std::vector<Sample> samples;
  std::chrono::milliseconds read_at;
  double expected;
};

TEST(RateMeterTest, RateOverTheRecentWindow) {
  const std::array cases = {
      RateCase{"empty meter", {}, 0ms, 0.0},
      RateCase{"zero bytes are not a sample", {{0ms, 0}}, 0ms, 0.0},
      RateCase{"one MiB just now uses the 0.25 s floor", {{0ms, kMiB}}, 0ms, 4.0},
      RateCase{"age of the oldest sample divides the sum", {{0ms, kMiB}, {500ms, kMiB}}, 500ms, 4.0},
      RateCase{"one second of samples", {{0ms, kMiB}, {400ms, kMiB}, {1000ms, 2 * kMiB}}, 1000ms, 4.0},
      RateCase{"samples older than 1.6 s are not counted", {{0ms, 8 * kMiB}, {1800ms, kMiB}}, 1800ms, 4.0},
      RateCase{"all samples too old", {{0ms, kMiB}, {100ms, kMiB}}, 1701ms, 0.0},
      RateCase{"exactly 1.6 s old still counts", {{0ms, kMiB}}, 1600ms, 1.0 / 1.6},
  };
  for (const auto& c : cases) {
    ManualClockMeter m;
    for (const auto& s : c.samples) {
      m.at(s.at);
      m.meter().record(s.bytes);
    }
    m.at(c.read_at);
    EXPECT_DOUBLE_EQ(m.meter().rate(), c.expected) << c.name;
  }
}

TEST(RateMeterTest, ReadingTheRateDropsOldSamplesForGood) {
  ManualClockMeter m;
  m.meter().record(kMiB);
  m.at(1700ms);
  EXPECT_EQ(m.meter().rate(), 0.0);
  // Moving the clock back cannot bring the dropped sample back.
  m.at(100ms);
  EXPECT_EQ(m.meter().rate(), 0.0);
}

TEST(RateMeterTest, RecordKeepsSamplesYoungerThanTwoSeconds) {
  ManualClockMeter m;
  m.meter().record(kMiB);
  m.at(1800ms);
  m.meter().record(kMiB);  // the first sample (1.8 s old) stays ...
  m.at(100ms);             // ... as a read from an earlier instant shows
  EXPECT_DOUBLE_EQ(m.meter().rate(), 2.0 * 4.0);

  ManualClockMeter n;
  n.meter().record(kMiB);
  n.at(2100ms);
  n.meter().record(kMiB);  // 2.1 s old: gone
  n.at(100ms);
  EXPECT_DOUBLE_EQ(n.meter().rate(), 4.0);
}

}  // namespace
}  // namespace orv
