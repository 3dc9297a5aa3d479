// The light mutex and condition variable: mutual exclusion and hand-offs that lose no
// wake-up (on Windows they are the system's slim ones, not the standard library's).
#include "platform/thread_sync.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace orv::platform {
namespace {

// Producers hand items one at a time to consumers through a queue guarded by the mutex,
// each with notify_one, as the blocking pool does. Every item arrives exactly once, the
// plain counter kept under the mutex adds up (no two threads inside at once), and no
// consumer sleeps through its item (a lost wake-up would hang the test).
TEST(ThreadSync, HandOffsUnderTheMutexLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kItems = 20000;
  Mutex mu;
  CondVar cv;
  std::deque<std::uint64_t> queue;
  int producers_left = kProducers;
  std::uint64_t counted = 0;  // plain: only touched under `mu`
  std::uint64_t sum = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return !queue.empty() || producers_left == 0; });
        if (queue.empty()) return;
        sum += queue.front();
        queue.pop_front();
        ++counted;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kItems; ++i) {
        {
          const std::lock_guard lock(mu);
          queue.push_back(static_cast<std::uint64_t>(p) * kItems + static_cast<std::uint64_t>(i));
        }
        cv.notify_one();
      }
      {
        const std::lock_guard lock(mu);
        --producers_left;
      }
      cv.notify_all();
    });
  }
  for (std::thread& t : threads) t.join();
  const std::uint64_t n = std::uint64_t{kProducers} * kItems;
  EXPECT_EQ(counted, n);
  EXPECT_EQ(sum, n * (n + 1) / 2);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace orv::platform
