// The order in which an inbound session writes its replies.
//
// A caller may send several requests on one connection before it reads a reply, and
// it matches the replies to its requests by position: the n-th reply answers the n-th
// request. The session therefore prepares the replies of several requests side by side
// (each in a task of its own: the chunk read from disk while an earlier reply is still
// being written) but writes them strictly one after another, in the order their
// requests came in.
//
// `ReplyTurns` keeps that order and bounds how much a session has under way. The
// session's reader takes a ticket per request (`take_ticket`, after `wait_room`); the
// task that answers the request waits for its ticket's turn (`wait_turn`), writes, and
// passes the turn on (`finish`). At most `bound` tickets are under way at once: the
// reader reads no further request until a reply has gone, so a caller that sends
// requests and never reads the replies makes the session hold no more than `bound`
// replies. A failed write leaves the stream off a frame boundary: `break_all` then
// tells every waiting ticket, and nothing more is written.
//
// The session is busy from the first ticket under way to the end of the last reply;
// `on_busy` is called with true and false at those moments, under the internal lock,
// so that busy and idle reach the inbound limits in the order they happened. It must
// not wait or call back into this object.
//
// Thread-safety: every member may be called from any thread; the waits belong to tasks
// of the Runtime (one reader waits in `wait_room`/`wait_drained`, each ticket's task in
// its own `wait_turn`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <asio/awaitable.hpp>

#include "net/oneshot.h"
#include "p2p_swarm/turn_queue.h"

namespace orv {

class ReplyTurns {
 public:
  using Clock = std::chrono::steady_clock;
  using BusyChange = std::function<void(bool busy, Clock::time_point now)>;

  // `bound` (at least 1) tickets may be under way at once.
  explicit ReplyTurns(std::size_t bound, BusyChange on_busy = {});
  ReplyTurns(const ReplyTurns&) = delete;
  ReplyTurns& operator=(const ReplyTurns&) = delete;

  // Waits until fewer than `bound` tickets are under way (or the turns are broken).
  // Cancellable: a cancellation of the waiting task propagates.
  [[nodiscard]] asio::awaitable<void> wait_room();
  // The next ticket (the reader calls it once per request, after `wait_room`; it may
  // go past the bound only if the caller skipped that wait).
  [[nodiscard]] std::uint64_t take_ticket();
  // Waits until every earlier ticket has finished: true then, false when the turns
  // broke first. Cancellable.
  [[nodiscard]] asio::awaitable<bool> wait_turn(std::uint64_t ticket);
  // The ticket's reply has been written, or given up: the next ticket's turn, and room
  // for one more. A ticket may finish before its turn (a task that unwinds): the
  // turn then passes it by when it comes.
  void finish(std::uint64_t ticket);
  // Nothing more is written: every ticket waiting for its turn, and any later one, is
  // told so. Room and the drain still follow `finish`.
  void break_all();
  // Waits until every ticket handed out has finished. Cancellable.
  [[nodiscard]] asio::awaitable<void> wait_drained();

  [[nodiscard]] std::size_t under_way() const;
  [[nodiscard]] bool broken() const;
  // When the last reply ended (or the turns were made); none while tickets are under way.
  [[nodiscard]] std::optional<Clock::time_point> idle_since() const;

 private:
  using Wake = std::shared_ptr<net::detail::Oneshot<bool>>;
  // Parks the reader until `ready()` holds (checked under the lock).
  template <typename Ready>
  asio::awaitable<void> wait_until(Ready ready);
  void wake_reader_locked();

  const std::size_t bound_;
  const BusyChange on_busy_;
  mutable std::mutex mu_;
  TurnQueue turns_;                   // the ticket that writes next
  std::set<std::uint64_t> finished_;  // tickets finished before their turn
  std::size_t under_way_ = 0;
  Clock::time_point idle_since_;
  Wake reader_;  // the one reader waiting for room or the drain
};

}  // namespace orv
