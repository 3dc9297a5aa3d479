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

asio::execution_context::id ContextLink::id;

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<ContextLink>(ctx)) {
    if (BlockingPool* pool = asio::use_service<ContextLink>(ctx).pool) return *pool;
  }
  return asio::use_service<BlockingPool>(ctx);
}

}  // namespace detail

asio::any_io_executor network_executor(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<detail::ContextLink>(ctx)) {
    if (asio::io_context* network = asio::use_service<detail::ContextLink>(ctx).network) {
      return network->get_executor();
    }
  }
  return ex;
}

namespace {

// A thread's run of `io`. A handler that throws is a bug elsewhere; keep the thread
// serving the others.
void serve(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads, std::size_t max_blocking_threads)
    : pool_(asio::use_service<BlockingPool>(io_)) {
  pool_.set_max_threads(max_blocking_threads);
  asio::make_service<detail::ContextLink>(io_, &net_io_, nullptr);
  asio::make_service<detail::ContextLink>(net_io_, nullptr, &pool_);
  work_.emplace(io_.get_executor());
  net_work_.emplace(net_io_.get_executor());
  try {
    net_thread_ = std::thread([this] { serve(net_io_); });
    const std::size_t n = std::max<std::size_t>(worker_threads, 1);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { serve(io_); });
  } catch (...) {
    // No thread may outlive a Runtime that failed to start.
    stop_threads();
    throw;
  }
}

void Runtime::stop_threads() {
  work_.reset();
  net_work_.reset();
  io_.stop();
  net_io_.stop();
  for (auto& t : threads_) t.join();
  if (net_thread_.joinable()) net_thread_.join();
}

Runtime::~Runtime() {
  stop_threads();
  // Blocking work already running may refer to the frames of waiting tasks: let it
  // end before the io_contexts destroy those frames.
  pool_.stop_and_join();
  // The network context's tasks go first: their ends are posted to the main context's
  // waiters, which are still there to take them. The main context's tasks then let go
  // of the clients, whose transfers' objects belong to the network context: shut down,
  // not yet destroyed.
  net_io_.shut_down();
  io_.shut_down();
}

}  // namespace orv::net
