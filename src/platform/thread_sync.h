// A mutex and a condition variable for hand-offs between threads that happen for every
// chunk or file (the blocking pool, the assembly's queue of files).
//
// On POSIX systems they are std::mutex and std::condition_variable. On Windows they are
// the system's slim reader/writer lock and condition variable: the standard ones of this
// toolchain wait on kernel objects (a semaphore per condition variable, an event per
// contended mutex), and under wine every wait and every wake on a kernel object is a
// round trip to its one server process, which all threads of the program share. The
// slim ones wait in the process itself.
//
// Mutex meets the standard's BasicLockable (std::lock_guard, std::unique_lock); CondVar
// waits with a std::unique_lock<Mutex> held, and may wake spuriously (wait with a
// predicate, or re-check in a loop). Neither is copyable or movable.
#pragma once

#include <mutex>

#ifndef _WIN32
#include <condition_variable>
#endif

namespace orv::platform {

#ifdef _WIN32

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept;
  void unlock() noexcept;

 private:
  friend class CondVar;
  void* state_ = nullptr;  // the system's lock: one pointer, all zero when unlocked
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases the lock, waits for a notify (or wakes spuriously) and takes it again.
  void wait(std::unique_lock<Mutex>& lock) noexcept;
  template <typename Pred>
  void wait(std::unique_lock<Mutex>& lock, Pred done) {
    while (!done()) wait(lock);
  }
  void notify_one() noexcept;
  void notify_all() noexcept;

 private:
  void* state_ = nullptr;  // the system's condition variable: one pointer, zero at rest
};

#else

using Mutex = std::mutex;
using CondVar = std::condition_variable;

#endif

}  // namespace orv::platform
