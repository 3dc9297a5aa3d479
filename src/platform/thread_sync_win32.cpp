#include "platform/thread_sync.h"

#include <windows.h>

namespace orv::platform {

// The members are stored as one pointer each so that the header need not include the
// system's; both system objects are one pointer wide and all zero when initialised.
static_assert(sizeof(SRWLOCK) == sizeof(void*));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*));

namespace {
SRWLOCK* srw(void*& state) { return reinterpret_cast<SRWLOCK*>(&state); }
CONDITION_VARIABLE* cv(void*& state) { return reinterpret_cast<CONDITION_VARIABLE*>(&state); }
}  // namespace

void Mutex::lock() noexcept { ::AcquireSRWLockExclusive(srw(state_)); }

void Mutex::unlock() noexcept { ::ReleaseSRWLockExclusive(srw(state_)); }

void CondVar::wait(std::unique_lock<Mutex>& lock) noexcept {
  // An infinite wait ends only when woken; the lock is held again either way.
  ::SleepConditionVariableSRW(cv(state_), srw(lock.mutex()->state_), INFINITE, 0);
}

void CondVar::notify_one() noexcept { ::WakeConditionVariable(cv(state_)); }

void CondVar::notify_all() noexcept { ::WakeAllConditionVariable(cv(state_)); }

}  // namespace orv::platform
