// Awaitable locks for state that is held across a wait.
//
// `AsyncMutex<T>` and `AsyncRwLock<T>` guard a value of type T (use std::monostate for
// none). Waiting tasks are served first come, first served; a writer waiting behind
// readers stops later readers from overtaking it. A waiting task that is cancelled
// leaves the queue (and gives the lock on if it was handed over at that moment).
// Guards are movable RAII objects; a lock must outlive its guards. `try_*` never waits.
//
// Locks that are never held across a co_await should be plain std::mutex /
// std::shared_mutex instead. Thread-safety: every member may be used from any thread;
// waiting must happen in a task of the Runtime (or a coroutine on a strand).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "net/oneshot.h"

namespace orv::net {

namespace detail {

// The queueing core shared by both locks: `shared` requests are readers.
class LockCore {
 public:
  // Acquires at once when possible; otherwise queues and waits. Throws
  // operation_aborted when the waiting task is cancelled before it got the lock.
  asio::awaitable<void> acquire(bool shared);
  [[nodiscard]] bool try_acquire(bool shared);
  void release(bool shared);

 private:
  struct Waiter {
    bool shared;
    std::shared_ptr<Oneshot<bool>> wake;
  };
  // Hands the lock to the waiters at the head of the queue that can have it now.
  void grant_locked();
  [[nodiscard]] bool can_take_locked(bool shared) const;

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

template <typename T, bool Shared>
class BasicGuard {
 public:
  BasicGuard(LockCore* core, T* value) : core_(core), value_(value) {}
  BasicGuard(BasicGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
  BasicGuard& operator=(BasicGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      core_ = std::exchange(o.core_, nullptr);
      value_ = o.value_;
    }
    return *this;
  }
  BasicGuard(const BasicGuard&) = delete;
  BasicGuard& operator=(const BasicGuard&) = delete;
  ~BasicGuard() { unlock(); }

  // Releases the lock early; the guard is then empty.
  void unlock() {
    if (core_) std::exchange(core_, nullptr)->release(Shared);
  }
  [[nodiscard]] bool owns_lock() const { return core_ != nullptr; }

  using Ref = std::conditional_t<Shared, const T&, T&>;
  using Ptr = std::conditional_t<Shared, const T*, T*>;
  [[nodiscard]] Ref operator*() const { return *value_; }
  [[nodiscard]] Ptr operator->() const { return value_; }

 private:
  LockCore* core_;
  T* value_;
};

}  // namespace detail

template <typename T>
class AsyncMutex {
 public:
  using Guard = detail::BasicGuard<T, false>;

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws operation_aborted when the task is cancelled first.
  [[nodiscard]] asio::awaitable<Guard> lock() {
    co_await core_.acquire(false);
    co_return Guard(&core_, &value_);
  }
  // The lock if it is free now, else none.
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return Guard(&core_, &value_);
  }

 private:
  detail::LockCore core_;
  T value_{};
};

template <typename T>
class AsyncRwLock {
 public:
  using ReadGuard = detail::BasicGuard<T, true>;
  using WriteGuard = detail::BasicGuard<T, false>;

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access; waits while a writer holds or waits for the lock.
  [[nodiscard]] asio::awaitable<ReadGuard> read() {
    co_await core_.acquire(true);
    co_return ReadGuard(&core_, &value_);
  }
  // Exclusive access.
  [[nodiscard]] asio::awaitable<WriteGuard> write() {
    co_await core_.acquire(false);
    co_return WriteGuard(&core_, &value_);
  }
  [[nodiscard]] std::optional<ReadGuard> try_read() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return ReadGuard(&core_, &value_);
  }
  [[nodiscard]] std::optional<WriteGuard> try_write() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return WriteGuard(&core_, &value_);
  }

 private:
  detail::LockCore core_;
  T value_{};
};

}  // namespace orv::net
