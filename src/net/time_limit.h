// Sleeping and time limits for coroutines.
//
// `with_timeout` races an awaitable against a timer on the current coroutine's
// executor; whichever ends first wins and the other is cancelled and awaited, so
// when it returns nothing of the loser is still running. An operation that cannot be
// cancelled (run_blocking) therefore holds the limit up until it ends.
//
// Must be awaited from a task of the Runtime (or another coroutine on a strand).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orv::net {

using Clock = std::chrono::steady_clock;

// Suspends the current coroutine for `d` (at once when `d` <= 0).
inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

template <typename T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

inline asio::awaitable<bool> true_of(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// Races `op` (an awaitable<std::optional<T>>) against a timer of `limit`. Returns the
// operation's value, or none when the limit passed first.
template <typename T>
asio::awaitable<std::optional<T>> race_timer(asio::awaitable<std::optional<T>> op, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred));
  auto [order, error, value, timer_ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
  }
  // The timer ended first: either the limit passed, or this coroutine was cancelled
  // (then the timer reports the cancellation and the task must unwind).
  if (timer_ec) throw std::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

}  // namespace detail

// Runs `op` for at most `limit`. Returns its value, or none when the limit passed
// first (the operation has been cancelled). An exception of `op` (its cancellation
// included) propagates.
template <typename T>
[[nodiscard]] asio::awaitable<std::optional<T>> with_timeout(Clock::duration limit, asio::awaitable<T> op) {
  co_return co_await detail::race_timer<T>(detail::optional_of(std::move(op)), limit);
}

// The same for an operation without a value: true when it ended within `limit`.
[[nodiscard]] inline asio::awaitable<bool> with_timeout(Clock::duration limit, asio::awaitable<void> op) {
  std::optional<bool> done =
      co_await detail::race_timer<bool>(detail::optional_of(detail::true_of(std::move(op))), limit);
  co_return done.has_value();
}

}  // namespace orv::net
