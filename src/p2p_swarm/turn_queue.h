// Tickets served one at a time in the order they were taken.
//
// Behind a stream on which several exchanges are under way at once but only one may
// use it at a time (the next reply to read on an outbound link, the next reply to write
// on an inbound session): each exchange takes a ticket, waits for its turn, uses the
// stream and hands the turn on. Breaking the queue tells every waiting ticket, and any
// later one, that its turn will not come.
//
// Not thread-safe by itself: the owner guards it with its own mutex (which also guards
// the owner's other state), holds that mutex around every call, and passes it to
// `wait_turn`, which takes it only around its bookkeeping. Waiting must happen in a
// task of the Runtime.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/oneshot.h"

namespace orv {

class TurnQueue {
 public:
  using Wake = std::shared_ptr<net::detail::Oneshot<bool>>;

  [[nodiscard]] std::uint64_t take() { return next_++; }
  // Tickets handed out so far, and the ticket whose turn it is.
  [[nodiscard]] std::uint64_t taken() const { return next_; }
  [[nodiscard]] std::uint64_t turn() const { return turn_; }
  [[nodiscard]] bool broken() const { return broken_; }

  // Makes it `ticket`'s turn and wakes it if it waits.
  void set_turn(std::uint64_t ticket);
  // Marks the queue broken and hands back the waiting tickets' wakes, to be told false
  // once `mu` is let go; none when it was broken already.
  [[nodiscard]] std::optional<std::vector<Wake>> break_all();

  // Waits until it is `ticket`'s turn: true then, false when the queue broke first or
  // the waiting task was cancelled. `mu` is the owner's mutex, not held by the caller.
  [[nodiscard]] asio::awaitable<bool> wait_turn(std::mutex& mu, std::uint64_t ticket);

 private:
  std::uint64_t next_ = 0;
  std::uint64_t turn_ = 0;
  bool broken_ = false;
  std::map<std::uint64_t, Wake> waiting_;
};

// Tells each of `woken` that its turn will not come.
void tell_broken(const std::vector<TurnQueue::Wake>& woken);

}  // namespace orv
