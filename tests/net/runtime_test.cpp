/*
 * Runs tasks on a multi-threaded Runtime and checks what their handles report. Each test starts
 * coroutines with spawn, block_on, run_blocking or with_timeout, then watches them from the test
 * thread through atomics the tasks set and FrameProbe destructors, or through the messages of
 * failed results ("task panicked: …", "task was cancelled"). Handles are waited on either
 * synchronously with wait() or from another coroutine with co_await join(). The last three tests
 * drive AsyncMutex and AsyncRwLock with overlapping tasks so that any loss of exclusion shows up
 * as a wrong count or a wrong order of events.
 */
#include "net/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "net/async_lock.h"
#include "net/time_limit.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;

// Sets a flag when destroyed: shows that a task's frame was torn down.
struct FrameProbe {
  // Points at an atomic that must outlive the frame holding the probe; it is atomic because a
  // worker thread sets it while the test thread reads it.
  std::atomic<bool>* destroyed;
  ~FrameProbe() { *destroyed = true; }
};

TEST(RuntimeTest, SpawnJoinAndBlockOn) {
  Runtime rt(4);
  // The child is spawned before the parent exists, so it may finish before or after the parent
  // starts joining it; either order must give 41.
  auto child = rt.spawn([]() -> asio::awaitable<int> {
    co_await sleep_for(5ms);
    co_return 41;
  }());
  auto parent = [](JoinHandle<int> c) -> asio::awaitable<int> {
    Result<int> v = co_await c.join();
    // value_or(0) turns a failed join into 1 rather than 42, so the equality check below also
    // catches a join error.
    co_return v.value_or(0) + 1;
  };
  Result<int> r = rt.block_on(parent(child));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  // `parent` received a copy of the handle, yet the original still reports the finished task, so
  // copies track the same task.
  EXPECT_TRUE(child.is_finished());
}

TEST(RuntimeTest, TaskOutcomes) {
  Runtime rt(2);
  auto panicking = rt.spawn([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    // An exception escaping a task becomes an error whose message is "task panicked: " followed by
    // what().
    throw std::runtime_error("boom");
  }());
  auto aborted = rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(60s); }());
  // Aborted right after spawn; without the abort, wait() below would block for the whole 60 s
  // sleep.
  aborted.abort();

  Result<int> p = panicking.wait();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "task panicked: boom");
  Status a = aborted.wait();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "task was cancelled");
}

TEST(RuntimeTest, AbortBeforeTheTaskFirstRuns) {
  Runtime rt(1);
  // Occupy the only worker so the task below cannot start before it is aborted.
  std::promise<void> release;
  // Shared so the coroutine holds its own copy; released.wait() blocks the one worker thread
  // synchronously instead of suspending.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  auto hold = [&holding, released]() -> asio::awaitable<void> {
    holding.set_value();
    released.wait();
    co_return;
  };
  auto blocker = rt.spawn(hold());
  // Waits until the blocker is really running on the worker, so `h` is sure to be queued behind it
  // when aborted.
  holding.get_future().wait();

  std::atomic<bool> reached{false};
  auto body = [&]() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    reached = true;
  };
  auto h = rt.spawn(body());
  // The abort lands while `h` is still queued; releasing the worker afterwards lets the queue
  // drain.
  h.abort();
  release.set_value();
  EXPECT_TRUE(blocker.wait().has_value());
  EXPECT_FALSE(h.wait().has_value());
  // The flag is set only after the body's first suspension, so it staying false shows the body
  // never got that far.
  EXPECT_FALSE(reached);
}

TEST(RuntimeTest, RunBlockingResultsAndPanics) {
  Runtime rt(2);
  auto r = rt.block_on([]() -> asio::awaitable<std::pair<Result<int>, Result<int>>> {
    Result<int> ok = co_await run_blocking([] { return 7; });
    // run_blocking reports a thrown exception with the same "task panicked: " prefix that spawned
    // tasks use.
    Result<int> bad = co_await run_blocking([]() -> int { throw std::logic_error("index out of range"); });
    co_return std::pair{ok, bad};
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.value_or(0), 7);
  ASSERT_FALSE(r->second.has_value());
  EXPECT_EQ(r->second.error().message(), "task panicked: index out of range");
}

TEST(RuntimeTest, AbortDuringBlockingWorkLetsItFinishThenStops) {
  Runtime rt(2);
  std::atomic<bool> started{false};
  std::atomic<bool> work_done{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> after_next_wait{false};
  // `local` lives in the coroutine frame and the blocking closure writes it by reference, so the
  // frame must survive until the closure returns.
  auto body = [&]() -> asio::awaitable<void> {
    int local = 0;
    Result<void> r = co_await run_blocking([&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      local = 1;  // the frame must still exist here
      work_done = true;
    });
    (void)r;
    resumed = local == 1;
    co_await sleep_for(30s);
    after_next_wait = true;
  };
  auto h = rt.spawn(body());
  // Bounded spin of about 1 s, so the abort arrives during the closure's 100 ms sleep.
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(1ms);
  h.abort();
  Status s = h.wait();
  EXPECT_FALSE(s.has_value());
  EXPECT_TRUE(work_done);
  EXPECT_TRUE(resumed);
  // The abort does not cut the blocking work short: the closure completes and the coroutine
  // resumes once, and only the next wait, the 30 s sleep, is cancelled.
  EXPECT_FALSE(after_next_wait);
}

TEST(RuntimeTest, DroppingTheRuntimeCancelsTasksAndWaitsForRunningBlockingWork) {
  std::atomic<bool> frame_destroyed{false};
  std::atomic<bool> blocking_started{false};
  std::atomic<bool> blocking_finished{false};
  auto sleeping = [&]() -> asio::awaitable<void> {
    FrameProbe probe{&frame_destroyed};
    co_await sleep_for(60s);
  };
  auto blocking = [&]() -> asio::awaitable<void> {
    Result<void> r = co_await run_blocking([&] {
      blocking_started = true;
      std::this_thread::sleep_for(150ms);
      blocking_finished = true;
    });
    (void)r;
  };
  auto joining = [](JoinHandle<void> other) -> asio::awaitable<void> {
    Status s = co_await other.join();
    (void)s;
  };
  // Declared outside the Runtime's scope so they can still be waited on after it is destroyed.
  JoinHandle<void> sleeper;
  JoinHandle<void> joiner;
  {
    Runtime rt(2);
    sleeper = rt.spawn(sleeping());
    joiner = rt.spawn(joining(sleeper));
    // Its handle is discarded; the Runtime must still wait for its running closure.
    rt.spawn(blocking());
    // Ensures the destructor below meets blocking work that is already running.
    for (int i = 0; i < 1000 && !blocking_started; ++i) std::this_thread::sleep_for(1ms);
  }
  // Both flags are already set when the scope ends: the destructor tore down the sleeping frame
  // and waited out the 150 ms closure.
  EXPECT_TRUE(frame_destroyed);
  EXPECT_TRUE(blocking_finished);
  for (const auto& h : {sleeper, joiner}) {
    Status s = h.wait();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "task was cancelled");
  }
}

// The network context (where the HTTP clients' transfers run): its tasks use the same
// blocking pool, and a Runtime dropped while tasks of both contexts wait on each other
// (a task joining one of the other context, a task holding a timer of the other
// context) ends them all as cancelled without touching what was freed.
TEST(RuntimeTest, NetworkContextSharesThePoolAndEndsWithTheRuntime) {
  asio::io_context bare;
  // For an io_context that belongs to no Runtime, network_executor gives back the same executor.
  EXPECT_TRUE(network_executor(bare.get_executor()) == bare.get_executor());

  std::atomic<bool> net_frame_destroyed{false};
  auto joining = [](JoinHandle<void> other) -> asio::awaitable<void> {
    Status s = co_await other.join();
    (void)s;
  };
  auto holding_timer_of = [](asio::any_io_executor other) -> asio::awaitable<void> {
    // The timer is never awaited; it only ties the frame to the other context, so destroying the
    // frame destroys a timer of that context.
    asio::steady_timer timer(other, 60s);
    co_await sleep_for(60s);
  };
  std::vector<JoinHandle<void>> handles;
  {
    Runtime rt(2);
    const asio::any_io_executor net = network_executor(rt.executor());
    // Under a Runtime the network context is a separate executor.
    EXPECT_FALSE(net == rt.executor());
    auto blocking = []() -> asio::awaitable<int> {
      Result<int> r = co_await run_blocking([] { return 7; });
      co_return r.value_or(0);
    };
    // A task on the network context reaches the blocking pool and gets 7 back.
    EXPECT_EQ(spawn(net, blocking()).wait().value_or(0), 7);

    auto sleeping = [&]() -> asio::awaitable<void> {
      FrameProbe probe{&net_frame_destroyed};
      co_await sleep_for(60s);
    };
    JoinHandle<void> net_sleeper = spawn(net, sleeping());
    // Four cross-context waits: the network sleeper itself, a Runtime task joining it, a Runtime
    // task holding a network timer, and a network task holding a Runtime timer.
    handles = {net_sleeper, rt.spawn(joining(net_sleeper)), rt.spawn(holding_timer_of(net)),
               spawn(net, holding_timer_of(rt.executor()))};
    // Gives the tasks time to start and reach their 60 s waits before the Runtime is dropped.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(net_frame_destroyed);
  for (const auto& h : handles) {
    Status s = h.wait();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "task was cancelled");
  }
}

TEST(TimeLimitTest, ValueWithinTheLimitOrNoneAfterIt) {
  Runtime rt(2);
  std::atomic<bool> slow_finished{false};
  auto fast_op = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return 5;
  };
  auto slow_op = [&]() -> asio::awaitable<int> {
    co_await sleep_for(30s);
    slow_finished = true;
    co_return 6;
  };
  auto both = [&]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    // with_timeout yields an optional: the value if the operation finishes in time, nullopt after
    // the limit.
    auto fast = co_await with_timeout(2s, fast_op());
    auto slow = co_await with_timeout(20ms, slow_op());
    co_return std::pair{fast, slow};
  };
  auto r = rt.block_on(both());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, std::optional<int>(5));
  EXPECT_EQ(r->second, std::nullopt);
  EXPECT_FALSE(slow_finished);  // the loser was cancelled, not left running

  auto v = rt.block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    // For a void operation it yields a bool: true in time, false once the limit passes.
    bool in_time = co_await with_timeout(2s, sleep_for(1ms));
    bool late = co_await with_timeout(10ms, sleep_for(30s));
    co_return std::pair{in_time, late};
  }());
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->first);
  EXPECT_FALSE(v->second);
}

TEST(TimeLimitTest, AbortInsideATimeLimitCancelsTheTask) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> asio::awaitable<void> {
    auto r = co_await with_timeout(30s, sleep_for(30s));
    (void)r;
  }());
  // Lets the task enter with_timeout before the abort, so the cancellation has to pass through it.
  std::this_thread::sleep_for(10ms);
  h.abort();
  Status s = h.wait();
  ASSERT_FALSE(s.has_value());
  // The abort is reported as a cancellation, not as a timeout inside the task.
  EXPECT_EQ(s.error().message(), "task was cancelled");
}

TEST(AsyncLockTest, MutexIsHeldAcrossWaits) {
  Runtime rt(4);
  AsyncMutex<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  // Eight workers times five increments must reach 40; each increment reads, suspends and writes,
  // so any overlap would lose updates.
  auto worker = [&]() -> asio::awaitable<void> {
    for (int k = 0; k < 5; ++k) {
      auto guard = co_await counter.lock();
      int now = ++inside;
      max_inside = std::max(max_inside.load(), now);
      int before = *guard;
      // Suspends while holding the guard; if the lock were let go here, max_inside would exceed 1.
      co_await sleep_for(100us);
      *guard = before + 1;
      --inside;
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn(worker()));
  for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
  EXPECT_EQ(max_inside, 1);
  // Succeeds because every worker has finished; **g dereferences the optional and then the guard.
  auto g = counter.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 40);
}

TEST(AsyncLockTest, TryLockAndCancelledWaiterLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex<int> m(0);
  auto waiter = [&]() -> asio::awaitable<int> {
    auto g = co_await m.lock();
    co_return 1;
  };
  auto body = [&]() -> asio::awaitable<bool> {
    auto held = co_await m.lock();
    bool try_failed = !m.try_lock().has_value();
    // A waiter that gives up must not keep the lock after it is released.
    auto gave_up = co_await with_timeout(20ms, waiter());
    held.unlock();
    // Fails if the cancelled waiter stayed queued and took the lock at the unlock.
    bool free_again = m.try_lock().has_value();
    co_return try_failed && !gave_up && free_again;
  };
  auto r = rt.block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(AsyncLockTest, ReadersShareWritersExcludeAndQueuedWriterBlocksNewReaders) {
  Runtime rt(4);
  AsyncRwLock<int> lock(0);
  auto write_one = [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    *w = 1;
  };
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> events;
    auto r1 = co_await lock.read();
    // Read access is shared while only readers hold the lock, but a writer cannot enter.
    auto r2 = lock.try_read();
    events.push_back(r2 ? "second reader in" : "second reader refused");
    events.push_back(lock.try_write() ? "writer in" : "writer refused");
    r2.reset();
    auto ex = co_await asio::this_coro::executor;
    auto writer = spawn(ex, write_one());
    // The writer has been waiting 10 ms on the read held by r1.
    co_await sleep_for(10ms);  // the writer is queued now
    // A queued writer makes new readers wait, even though only a reader holds the lock.
    events.push_back(lock.try_read() ? "late reader in" : "late reader refused");
    // Releasing the last reader lets the queued writer in; it stores 1, which r3 then reads.
    r1.unlock();
    Status ws = co_await writer.join();
    events.push_back(ws ? "writer done" : "writer failed");
    auto r3 = co_await lock.read();
    events.push_back("value " + std::to_string(*r3));
    co_return events;
  };
  auto r = rt.block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"second reader in", "writer refused", "late reader refused", "writer done",
                                          "value 1"}));
}

}  // namespace
}  // namespace orv::net
