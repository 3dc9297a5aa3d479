/*
 * Implements the queue shared by the awaitable mutex and reader-writer lock: a reader count, a
 * writer flag and a first-come queue of waiters, all guarded by mu_. A request is granted at once
 * only when nobody is queued and the counts allow it. Otherwise the task waits on a Oneshot that
 * grant_locked sets to true after it has already counted that task as the holder. Both release and
 * cancellation end in grant_locked, which serves the queue from its head.
 */
#include "net/async_lock.h"

#include <algorithm>

namespace orv::net::detail {

bool LockCore::can_take_locked(bool shared) const {
  return shared ? !writer_ : (!writer_ && readers_ == 0);
}

bool LockCore::try_acquire(bool shared) {
  std::lock_guard lock(mu_);
  // A nonempty queue refuses even a request the counts would allow, so a new reader cannot
  // overtake a queued writer.
  if (!queue_.empty() || !can_take_locked(shared)) return false;
  if (shared) {
    ++readers_;
  } else {
    writer_ = true;
  }
  return true;
}

asio::awaitable<void> LockCore::acquire(bool shared) {
  if (try_acquire(shared)) co_return;
  // Made before mu_ is taken. The state is checked again under the lock, because it may have
  // changed since try_acquire let go of it.
  auto wake = std::make_shared<Oneshot<bool>>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && can_take_locked(shared)) {
      if (shared) {
        ++readers_;
      } else {
        writer_ = true;
      }
      co_return;
    }
    queue_.push_back(Waiter{shared, wake});
  }
  if (co_await wake->wait(/*cancellable=*/true)) co_return;

  // Cancelled. Either we are still queued (leave the queue, which may let others
  // through), or the lock was handed to us meanwhile (pass it on).
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.wake == wake; });
    if (it != queue_.end()) {
      queue_.erase(it);
      // The removed waiter may have been the head that blocked others, such as a writer ahead of
      // readers, so the queue is served again.
      grant_locked();
    } else {
      granted = true;
    }
  }
  // Called after mu_ is unlocked, because release locks mu_ itself.
  if (granted) release(shared);
  throw std::system_error(asio::error::operation_aborted);
}

void LockCore::release(bool shared) {
  std::lock_guard lock(mu_);
  if (shared) {
    --readers_;
  } else {
    writer_ = false;
  }
  grant_locked();
}

void LockCore::grant_locked() {
  // Serves strictly from the head. With the lock free and a queue of reader, reader, writer,
  // reader, both readers are granted, and the writer and the reader behind it wait.
  while (!queue_.empty() && can_take_locked(queue_.front().shared)) {
    Waiter w = std::move(queue_.front());
    queue_.pop_front();
    if (w.shared) {
      ++readers_;
    } else {
      writer_ = true;
    }
    w.wake->set(true);
  }
}

}  // namespace orv::net::detail
