/*
 * Counts the tickets under way and remembers those that finished before their turn, while
 * TurnQueue holds whose turn it is. The busy callback fires when the count moves from 0 to 1 and
 * back. finish and break_all wake the single parked reader through a one-shot, and wait_until then
 * checks its condition again. All state is guarded by mu_, which is also handed to TurnQueue's
 * wait.
 */
#include "p2p_swarm/reply_turns.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

namespace orv {

// A bound of 0 is raised to 1, since otherwise wait_room could never see room.
ReplyTurns::ReplyTurns(std::size_t bound, BusyChange on_busy)
    : bound_(std::max<std::size_t>(bound, 1)), on_busy_(std::move(on_busy)), idle_since_(Clock::now()) {}

template <typename Ready>
asio::awaitable<void> ReplyTurns::wait_until(Ready ready) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A fresh one-shot is made on every round, because a wake only says that something changed,
    // and the condition is checked again under the lock.
    auto wake = std::make_shared<net::detail::Oneshot<bool>>(ex);
    {
      std::lock_guard lock(mu_);
      if (ready()) co_return;
      // reader_ holds one waiter, so only one reader may wait at a time.
      reader_ = wake;
    }
    // A false result from the wait ends it with operation_aborted.
    if (!co_await wake->wait(/*cancellable=*/true)) throw std::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> ReplyTurns::wait_room() {
  co_await wait_until([this] { return turns_.broken() || under_way_ < bound_; });
}

asio::awaitable<void> ReplyTurns::wait_drained() {
  co_await wait_until([this] { return under_way_ == 0; });
}

std::uint64_t ReplyTurns::take_ticket() {
  std::lock_guard lock(mu_);
  // The post-increment makes the first ticket of an idle session report busy.
  if (under_way_++ == 0 && on_busy_) on_busy_(true, Clock::now());
  return turns_.take();
}

// TurnQueue waits under mu_, the same lock that finish holds when it moves the turn.
asio::awaitable<bool> ReplyTurns::wait_turn(std::uint64_t ticket) { return turns_.wait_turn(mu_, ticket); }

void ReplyTurns::finish(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  // A ticket that was never taken, has already been passed, or has already finished early is
  // ignored, so a repeated finish never lowers under_way_ twice.
  if (ticket >= turns_.taken() || ticket < turns_.turn() || finished_.contains(ticket)) return;  // not under way
  --under_way_;
  if (ticket == turns_.turn()) {
    // Example: with the turn at 3 and tickets 4 and 5 finished early, finishing 3 erases 4 and 5
    // and sets the turn to 6.
    std::uint64_t next = ticket + 1;
    while (finished_.erase(next) != 0) ++next;
    turns_.set_turn(next);
  } else {
    finished_.insert(ticket);
  }
  if (under_way_ == 0) {
    idle_since_ = Clock::now();
    if (on_busy_) on_busy_(false, idle_since_);
  }
  wake_reader_locked();
}

void ReplyTurns::break_all() {
  std::optional<std::vector<Wake>> woken;
  {
    std::lock_guard lock(mu_);
    // An empty result returns without waking anyone.
    woken = turns_.break_all();
    if (!woken) return;
    wake_reader_locked();
  }
  // The waiting tickets are told only after mu_ is released.
  tell_broken(*woken);
}

std::size_t ReplyTurns::under_way() const {
  std::lock_guard lock(mu_);
  return under_way_;
}

bool ReplyTurns::broken() const {
  std::lock_guard lock(mu_);
  return turns_.broken();
}

std::optional<ReplyTurns::Clock::time_point> ReplyTurns::idle_since() const {
  std::lock_guard lock(mu_);
  if (under_way_ != 0) return std::nullopt;
  return idle_since_;
}

void ReplyTurns::wake_reader_locked() {
  // The exchange clears the slot before set, so a later wake never fires the same one-shot twice.
  if (reader_) std::exchange(reader_, nullptr)->set(true);
}

}  // namespace orv
