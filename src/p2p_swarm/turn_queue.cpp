/*
 * Hands out a turn to one ticket at a time, in the order the tickets were taken; waiters park a
 * Oneshot under their ticket, and set_turn or break_all wakes them.
 */
#include "p2p_swarm/turn_queue.h"

#include <asio/this_coro.hpp>

namespace orv {

void TurnQueue::set_turn(std::uint64_t ticket) {
  turn_ = ticket;
  // Only the waiter holding exactly the new turn's ticket is woken; later tickets keep waiting.
  if (auto it = waiting_.find(turn_); it != waiting_.end()) it->second->set(true);
}

std::optional<std::vector<TurnQueue::Wake>> TurnQueue::break_all() {
  if (broken_) return std::nullopt;
  broken_ = true;
  std::vector<Wake> woken;
  woken.reserve(waiting_.size());
  // The wakes are copied out so the caller can tell them false with tell_broken after releasing
  // the mutex.
  for (auto& [ticket, wake] : waiting_) woken.push_back(wake);
  waiting_.clear();
  return woken;
}

asio::awaitable<bool> TurnQueue::wait_turn(std::mutex& mu, std::uint64_t ticket) {
  auto wake = std::make_shared<net::detail::Oneshot<bool>>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu);
    if (broken_) co_return false;
    if (turn_ == ticket) co_return true;
    waiting_[ticket] = wake;
  }
  const std::optional<bool> woken = co_await wake->wait(/*cancellable=*/true);
  // The lock is taken again because a wake may be stale; the result is checked against the queue's
  // current state.
  std::lock_guard lock(mu);
  waiting_.erase(ticket);
  // A cancelled wait gives no value, and value_or turns that into false.
  co_return woken.value_or(false) && !broken_ && turn_ == ticket;
}

void tell_broken(const std::vector<TurnQueue::Wake>& woken) {
  for (const TurnQueue::Wake& wake : woken) wake->set(false);
}

}  // namespace orv
