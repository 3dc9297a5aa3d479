#include "net/runtime.h"

#include <algorithm>

namespace orv::net {

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

BlockingPool::~BlockingPool() {
  stop_and_join();
}

void BlockingPool::shutdown() {
  stop_and_join();
}

void BlockingPool::set_max_threads(std::size_t n) {
  std::lock_guard lock(mu_);
  max_threads_ = std::max<std::size_t>(n, 1);
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    job.reset();  // destroyed outside the lock: it may own a waiting task's state
    return;
  }
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker_loop(); });
  }
  lock.unlock();
  cv_.notify_one();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::stop_and_join() {
  std::deque<std::unique_ptr<Job>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads) t.join();
}

namespace detail {

Error panic_error(std::string_view what) {
  return Error("task panicked: " + std::string(what));
}

Error cancelled_error() {
  return Error("task was cancelled");
}

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

}  // namespace detail

Runtime::Runtime(std::size_t worker_threads, std::size_t max_blocking_threads)
    : pool_(asio::use_service<BlockingPool>(io_)) {
  pool_.set_max_threads(max_blocking_threads);
  work_.emplace(io_.get_executor());
  const std::size_t n = std::max<std::size_t>(worker_threads, 1);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws is a bug elsewhere; keep the worker serving the others.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // Blocking work already running may refer to the frames of waiting tasks: let it
  // end before the io_context destroys those frames.
  pool_.stop_and_join();
}

}  // namespace orv::net
