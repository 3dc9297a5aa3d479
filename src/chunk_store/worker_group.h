// Threads of the store's own parallel passes (the reuse scan's cache check, the
// assembly). The store stays free of the asynchronous runtime: these passes already
// run as one blocking task each and fan out from there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace orv {

// At most this many threads per pass, however many processors the machine reports.
inline constexpr std::size_t kMaxStoreThreads = 16;

// Threads for one pass over `items` independent items: one per processor, no more
// than the items and kMaxStoreThreads, at least 1.
[[nodiscard]] inline std::size_t store_threads_for(std::size_t items) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({cores, kMaxStoreThreads, items}));
}

// Up to `count` threads each running `body` once; fewer when the system refuses more
// (`started` tells how many run). Joined by `join` or the destructor.
class WorkerGroup {
 public:
  WorkerGroup(std::size_t count, const std::function<void()>& body) {
    threads_.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      try {
        threads_.emplace_back(body);
      } catch (const std::system_error&) {
        break;  // run with the threads there are
      }
    }
  }
  ~WorkerGroup() { join(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  [[nodiscard]] std::size_t started() const { return threads_.size(); }

  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace orv
