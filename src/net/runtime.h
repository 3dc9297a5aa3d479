// The process's asynchronous runtime: worker threads running one asio::io_context, one
// more thread running the network context (HTTP transfers and the tasks that wait on
// them, see Runtime), tasks with abort handles, and a separate pool of threads for
// blocking work.
//
// Tasks are C++20 coroutines (asio::awaitable). Every task started by `spawn` runs on
// its own strand, so one task never runs on two threads at once and the primitives of
// this library (locks, the HTTP client, time limits) may rely on that. Blocking work
// (file and chunk-store operations) goes to `run_blocking`, which runs it on the pool
// and resumes the awaiting task with its result.
//
// Cancellation: `JoinHandle::abort` asks the task to stop; it takes effect at the
// task's next wait, where the wait throws std::system_error(operation_aborted) and the
// task unwinds. That exception is the runtime's cancellation signal, not an error:
// tasks must not swallow it (catch it only to tidy up and rethrow).
//
// Shutdown: destroying the Runtime stops every task where it waits (its frame is
// destroyed with its io_context), drops blocking work not yet started, and waits for
// blocking work already running. Objects bound to the runtime's executor (HTTP
// clients, sockets, timers) must be destroyed before the Runtime or by that shutdown.
//
// Thread-safety: a Runtime may be used from any thread; it is not copyable or movable.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/error.h"
#include "net/oneshot.h"
#include "platform/thread_sync.h"

namespace orv::net {

// ---------------------------------------------------------------------------------
// Blocking pool

// Threads for synchronous work (one hand-off per chunk stored, so the queue waits with
// platform::Mutex and CondVar), attached to an execution context as an Asio service
// so that coroutines find it from their executor. Threads are started on demand up
// to a ceiling and then kept. Thread-safe.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit BlockingPool(asio::execution_context& ctx);
  ~BlockingPool() override;

  // A unit of work; run exactly once, or destroyed unrun when the pool stops.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  // Queues `job`. After `stop_and_join` the job is destroyed without running.
  void submit(std::unique_ptr<Job> job);
  // Sets the thread ceiling (at least 1). Threads already started are kept.
  void set_max_threads(std::size_t n);
  // Drops queued jobs, waits for running jobs and joins every thread. Idempotent.
  void stop_and_join();

 private:
  void shutdown() override;
  void worker_loop();

  platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_ = kDefaultMaxThreads;
  bool stopping_ = false;
};

namespace detail {

[[nodiscard]] Error panic_error(std::string_view what);
[[nodiscard]] Error cancelled_error();

// Runs `f`, turning an escaping exception into the "task panicked" error.
template <typename F>
auto invoke_catching(F& f) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return tl::unexpected(panic_error(e.what()));
  } catch (...) {
    return tl::unexpected(panic_error("unknown exception"));
  }
}

template <typename F, typename R>
class BlockingJob final : public BlockingPool::Job {
 public:
  BlockingJob(F f, std::shared_ptr<Oneshot<Result<R>>> done) : f_(std::move(f)), done_(std::move(done)) {}
  void run() override { done_->set(invoke_catching(f_)); }

 private:
  F f_;
  std::shared_ptr<Oneshot<Result<R>>> done_;
};

[[nodiscard]] BlockingPool& blocking_pool_of(const asio::any_io_executor& ex);

// Ties a Runtime's network context to the rest of the Runtime: attached to the main
// io_context it names the network context, attached to the network context it names
// the blocking pool (which belongs to the main one).
class ContextLink : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  ContextLink(asio::execution_context& ctx, asio::io_context* network, BlockingPool* pool)
      : asio::execution_context::service(ctx), network(network), pool(pool) {}
  explicit ContextLink(asio::execution_context& ctx) : ContextLink(ctx, nullptr, nullptr) {}
  asio::io_context* const network;
  BlockingPool* const pool;

 private:
  void shutdown() override {}
};

// An io_context whose services can be shut down before it is destroyed, so that two
// contexts holding each other's objects are both shut down before either goes away.
class OwnedContext : public asio::io_context {
 public:
  explicit OwnedContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  void shut_down() { shutdown(); }
};

}  // namespace detail

// Runs `f()` on the blocking pool of the current coroutine's execution context and
// resumes with its result. An exception escaping `f` becomes the error
// "task panicked: {what}". The wait cannot be cut short: a task aborted while
// `f` runs resumes when `f` returns and stops at its next wait, so `f` may safely
// refer to the caller's locals. If the runtime shuts down before `f` starts, `f` is
// dropped together with the waiting task.
template <typename F>
[[nodiscard]] auto run_blocking(F f) -> asio::awaitable<Result<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<detail::Oneshot<Result<R>>>(ex);
  detail::blocking_pool_of(ex).submit(std::make_unique<detail::BlockingJob<F, R>>(std::move(f), done));
  std::optional<Result<R>> result = co_await done->wait(/*cancellable=*/false);
  co_return std::move(*result);
}

// ---------------------------------------------------------------------------------
// Tasks

namespace detail {

template <typename T>
struct TaskState {
  explicit TaskState(asio::any_io_executor s) : strand(std::move(s)) {}

  // Records the outcome once; wakes a joiner and blocked waiters. Drops the strand,
  // so a handle may outlive the runtime.
  void finish(Result<T> outcome) {
    std::shared_ptr<Oneshot<bool>> joiner;
    asio::any_io_executor dropped;
    {
      std::lock_guard lock(mu);
      if (result) return;
      result.emplace(std::move(outcome));
      joiner = std::move(join_waiter);
      dropped = std::move(strand);
    }
    cv.notify_all();
    if (joiner) joiner->set(true);
  }

  // The task's strand while it runs; empty once it has finished.
  asio::any_io_executor running_strand() {
    std::lock_guard lock(mu);
    return result ? asio::any_io_executor() : strand;
  }

  asio::any_io_executor strand;      // guarded by `mu`
  asio::cancellation_signal signal;  // touched on `strand` only
  bool done_on_strand = false;       // touched on `strand` only
  std::atomic<bool> abort_requested{false};

  platform::Mutex mu;
  platform::CondVar cv;
  std::optional<Result<T>> result;
  std::shared_ptr<Oneshot<bool>> join_waiter;
};

// Completion handler of a spawned task. If the runtime is destroyed before the task
// ends, the handler is destroyed unrun and records the task as cancelled.
template <typename T>
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskState<T>> s) : state_(std::move(s)) {}
  TaskCompletion(TaskCompletion&& o) noexcept : state_(std::move(o.state_)) {}
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(tl::unexpected(cancelled_error()));
  }

  // Completion of a task without a value.
  void operator()(std::exception_ptr e) {
    auto state = take_state();
    if (e) return state->finish(tl::unexpected(exception_error(e, state->abort_requested.load())));
    state->finish(Result<T>{});
  }

  // Completion of a task with a value (wrapped in an optional, empty on an exception).
  template <typename U = T>
  requires(!std::is_void_v<U>) void operator()(std::exception_ptr e, std::optional<U> value) {
    auto state = take_state();
    if (e || !value) {
      return state->finish(tl::unexpected(exception_error(e, state->abort_requested.load())));
    }
    state->finish(Result<T>(std::move(*value)));
  }

 private:
  std::shared_ptr<TaskState<T>> take_state() {
    auto state = std::move(state_);
    state->done_on_strand = true;
    return state;
  }

  static Error exception_error(const std::exception_ptr& e, bool aborted) {
    if (aborted || !e) return cancelled_error();
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& se) {
      if (se.code() == std::errc::operation_canceled) return cancelled_error();
      return panic_error(se.what());
    } catch (const std::exception& ex) {
      return panic_error(ex.what());
    } catch (...) {
      return panic_error("unknown exception");
    }
  }

  std::shared_ptr<TaskState<T>> state_;
};

// The spawned coroutine: honours an abort that came before the task first ran.
template <typename T>
asio::awaitable<std::optional<T>> guarded_value(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  if (state->abort_requested) throw std::system_error(asio::error::operation_aborted);
  state.reset();
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

inline asio::awaitable<void> guarded_void(std::shared_ptr<TaskState<void>> state, asio::awaitable<void> task) {
  if (state->abort_requested) throw std::system_error(asio::error::operation_aborted);
  state.reset();
  co_await std::move(task);
}

}  // namespace detail

// Handle of a spawned task. Copies refer to the same task; dropping every handle does
// not stop the task. Thread-safe.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Asks the task to stop at its next wait. No effect on a finished task.
  void abort() const {
    if (!state_) return;
    state_->abort_requested = true;
    asio::any_io_executor strand = state_->running_strand();
    if (!strand) return;
    auto emit = [s = state_] {
      if (!s->done_on_strand) s->signal.emit(asio::cancellation_type::all);
    };
    asio::post(strand, std::move(emit));
  }

  // Whether the task has ended (normally, by abort, or by an escaping exception).
  [[nodiscard]] bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->result.has_value();
  }

  // Waits for the task and takes its outcome: the task's value, or the error "task was
  // cancelled" (aborted, or the runtime shut down), or "task panicked: {what}" (an
  // exception escaped it). Call at most once per task, by `join` or `wait`.
  // Being cancelled while joining throws operation_aborted; the task runs on.
  [[nodiscard]] asio::awaitable<Result<T>> join() const {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<detail::Oneshot<bool>>(ex);
    {
      std::lock_guard lock(state_->mu);
      if (state_->result) co_return take_locked();
      state_->join_waiter = waiter;
    }
    if (!co_await waiter->wait(/*cancellable=*/true)) {
      throw std::system_error(asio::error::operation_aborted);
    }
    std::lock_guard lock(state_->mu);
    co_return take_locked();
  }

  // Blocks the calling thread until the task ends; same outcome as `join`. Never call
  // it from a runtime thread.
  [[nodiscard]] Result<T> wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return take_locked();
  }

 private:
  Result<T> take_locked() const {
    Result<T> out = std::move(*state_->result);
    state_->result.emplace(tl::unexpected(Error("task result already taken")));
    return out;
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of `ex` and returns its handle.
template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  asio::any_io_executor strand = asio::make_strand(ex);
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  detail::TaskCompletion<T> done(state);
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, detail::guarded_void(state, std::move(task)),
                   asio::bind_cancellation_slot(slot, std::move(done)));
  } else {
    asio::co_spawn(strand, detail::guarded_value<T>(state, std::move(task)),
                   asio::bind_cancellation_slot(slot, std::move(done)));
  }
  return JoinHandle<T>(std::move(state));
}

// The io_context's own executor behind `ex` (for instance a task's strand), so that
// what is started on it is not tied to the strand of the task that started it.
// Precondition: `ex` belongs to an asio::io_context, as every executor of the Runtime
// does.
[[nodiscard]] inline asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
}

// The executor the network's work runs on: the network context of the Runtime that
// `ex` belongs to, or `ex` itself when it belongs to no Runtime (a bare io_context).
[[nodiscard]] asio::any_io_executor network_executor(const asio::any_io_executor& ex);

// ---------------------------------------------------------------------------------
// Runtime

// Besides the worker threads, one thread runs the network context: the HTTP clients'
// transfers (network_executor) and the tasks that do little else than wait for them.
// Work handed between the tasks and the transfers then stays on one thread instead of
// waking another worker for each step (each wake-up of a sleeping processor costs tens
// of microseconds, several times per request). Tasks there use the same blocking pool.
class Runtime {
 public:
  // `worker_threads` threads (at least 1) run the io_context; the blocking pool grows
  // on demand up to `max_blocking_threads`.
  explicit Runtime(std::size_t worker_threads, std::size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& context() { return io_; }
  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] std::size_t worker_threads() const { return threads_.size(); }

  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return net::spawn(executor(), std::move(task));
  }

  // Runs `task` to completion and blocks the calling thread meanwhile; the outcome as
  // JoinHandle::wait. Never call it from a runtime thread.
  template <typename T>
  [[nodiscard]] Result<T> block_on(asio::awaitable<T> task) {
    return spawn(std::move(task)).wait();
  }

 private:
  // Stops both contexts and joins every thread started so far.
  void stop_threads();

  // Declared first, destroyed last: the main context's tasks hold clients whose
  // transfers belong to it (both are shut down before either is destroyed).
  detail::OwnedContext net_io_{1};
  detail::OwnedContext io_{ASIO_CONCURRENCY_HINT_DEFAULT};
  BlockingPool& pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> net_work_;
  std::vector<std::thread> threads_;
  std::thread net_thread_;
};

}  // namespace orv::net
