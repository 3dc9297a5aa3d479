// One-shot hand-over of a value to one waiting coroutine.
//
// A producer on any thread calls `set` once; the consumer coroutine awaits `wait`.
// The consumer parks on a steady_timer that never expires on its own and `set`
// cancels it, so a parked consumer is an ordinary pending timer operation: when the
// runtime shuts down, Asio destroys it with every other pending operation and no
// reference cycle through a stored handler can keep a coroutine frame alive.
//
// Thread-safety: `set` and `wait` may run on different threads at once; the timer is
// only touched under the internal mutex. One consumer only. Owned through
// std::shared_ptr by the producer and the consumer.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/thread_sync.h"

namespace orv::net::detail {

template <typename T>
class Oneshot {
 public:
  // `ex` is the executor of the coroutine that will wait.
  explicit Oneshot(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Oneshot(const Oneshot&) = delete;
  Oneshot& operator=(const Oneshot&) = delete;

  // Stores the value and wakes the consumer. Returns false (and drops `value`) when a
  // value was already stored.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    timer_.cancel();
    return true;
  }

  // Whether a value has been stored.
  [[nodiscard]] bool is_set() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  // Takes the value if there is one (used by a consumer that gave up waiting, to see
  // whether a value arrived in the meantime).
  [[nodiscard]] std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

  // Waits for the value and takes it.
  //  - cancellable: a cancellation of the waiting coroutine (task abort, the loser of a
  //    time limit) ends the wait with none, unless the value arrived first. The caller
  //    decides what a later `set` means.
  //  - not cancellable: the wait ends only with the value; cancellation is noticed at
  //    the coroutine's next wait after this one.
  [[nodiscard]] asio::awaitable<std::optional<T>> wait(bool cancellable) {
    if (cancellable) {
      try {
        co_await park(asio::experimental::as_tuple(asio::use_awaitable));
      } catch (const std::system_error&) {
        // Cancelled before parking: fall through to whatever value is there.
      }
      co_return take();
    }
    // Keep a pending cancellation from throwing at the park, and park without a
    // cancellation slot, so only `set` can end this wait.
    const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!is_set()) {
      co_await park(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    }
    co_await asio::this_coro::throw_if_cancelled(throw_before);
    co_return take();
  }

 private:
  // Parks until the timer is cancelled: by `set`, or by the coroutine's cancellation
  // when `token` carries the coroutine's slot.
  template <typename Token>
  asio::awaitable<void> park(Token token) {
    auto init = [this](auto handler) { start_wait(std::move(handler)); };
    co_await asio::async_initiate<Token, void(std::error_code)>(std::move(init), token);
  }

  template <typename Handler>
  void start_wait(Handler&& handler) {
    std::lock_guard lock(mu_);
    timer_.async_wait(std::forward<Handler>(handler));
    if (value_) timer_.cancel();  // already set: complete at once
  }

  mutable platform::Mutex mu_;
  std::optional<T> value_;
  asio::steady_timer timer_;
};

}  // namespace orv::net::detail
