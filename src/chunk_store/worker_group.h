// Threads of the store's own parallel passes (the reuse scan's cache check, the
// assembly). The store stays free of the asynchronous runtime: these passes already
// run as one blocking task each and fan out from there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

// Threads for a pass whose items spend much of their time waiting for the disk (files
// forced to stable storage): two per processor, so that the processors keep working
// while half of the threads wait, with the same bounds as store_threads_for.
[[nodiscard]] inline std::size_t disk_bound_threads_for(std::size_t items) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({2 * cores, kMaxStoreThreads, items}));
}

// Up to `count` threads each running `body` once; fewer when the system refuses more
// (`started` tells how many run). Joined by `join` or the destructor. An exception that
// escapes `body` ends only its thread; `rethrow` throws the first one again on the
// caller's thread after `join`.
class WorkerGroup {
 public:
  WorkerGroup(std::size_t count, std::function<void()> body) : body_(std::move(body)) {
    threads_.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      try {
        threads_.emplace_back([this] {
          try {
            body_();
          } catch (...) {
            const std::lock_guard lock(mu_);
            if (!thrown_) thrown_ = std::current_exception();
          }
        });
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

  // After join: throws the first exception that escaped a thread, if any.
  void rethrow() {
    const std::lock_guard lock(mu_);
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  std::function<void()> body_;
  std::mutex mu_;
  std::exception_ptr thrown_;
  std::vector<std::thread> threads_;  // last: started once everything they use exists
};

}  // namespace orv
