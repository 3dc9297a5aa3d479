#include "p2p_swarm/reply_turns.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/runtime.h"
#include "net/time_limit.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// What the answering tasks did, in the order they wrote.
struct Written {
  std::mutex mu;
  std::vector<std::uint64_t> order;
  void add(std::uint64_t ticket) {
    std::lock_guard lock(mu);
    order.push_back(ticket);
  }
};

// A stand-in for a task that answers one request: prepares for `prepare`, waits for its
// turn, "writes" and passes the turn on.
asio::awaitable<void> answer(std::shared_ptr<ReplyTurns> turns, std::shared_ptr<Written> written,
                             std::uint64_t ticket, net::Clock::duration prepare) {
  co_await net::sleep_for(prepare);
  const bool turn = co_await turns->wait_turn(ticket);
  if (turn) written->add(ticket);
  turns->finish(ticket);
}

// Replies prepared side by side leave in the order of their requests, whichever is
// ready first.
TEST(ReplyTurnsTest, RepliesGoOutInRequestOrderWhateverIsReadyFirst) {
  struct Case {
    const char* name;
    std::vector<int> prepare_ms;  // per request, in request order
  };
  const std::array cases = {
      Case{"later ones ready first", {120, 90, 60, 30, 0}},
      Case{"the first ready last, the rest at once", {100, 0, 0, 0}},
      Case{"mixed", {40, 0, 80, 10, 60, 0}},
      Case{"all at once", {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  net::Runtime rt{4};
  for (const Case& c : cases) {
    auto turns = std::make_shared<ReplyTurns>(c.prepare_ms.size());
    auto written = std::make_shared<Written>();
    std::vector<net::JoinHandle<void>> tasks;
    for (int ms : c.prepare_ms) {
      const std::uint64_t ticket = turns->take_ticket();
      const net::Clock::duration prepare = std::chrono::milliseconds(ms);
      tasks.push_back(rt.spawn(answer(turns, written, ticket, prepare)));
    }
    for (const auto& t : tasks) ASSERT_TRUE(t.wait()) << c.name;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < c.prepare_ms.size(); ++i) expected.push_back(i);
    EXPECT_EQ(written->order, expected) << c.name;
    EXPECT_EQ(turns->under_way(), 0u) << c.name;
  }
}

// Whether `wait_room` returns within `limit`.
bool room_within(net::Runtime& rt, ReplyTurns& turns, std::chrono::milliseconds limit) {
  Result<bool> r = rt.block_on(net::with_timeout(limit, turns.wait_room()));
  return r && *r;
}

// Whether the drain ends within `limit`.
bool drained_within(net::Runtime& rt, ReplyTurns& turns, std::chrono::milliseconds limit) {
  Result<bool> r = rt.block_on(net::with_timeout(limit, turns.wait_drained()));
  return r && *r;
}

// What `wait_turn` says within `limit`; none when it is still waiting.
std::optional<bool> turn_within(net::Runtime& rt, ReplyTurns& turns, std::uint64_t ticket,
                                std::chrono::milliseconds limit) {
  Result<std::optional<bool>> r = rt.block_on(net::with_timeout(limit, turns.wait_turn(ticket)));
  return r ? *r : std::nullopt;
}

// The reader takes no more than `bound` tickets: room comes back with each finished
// reply, also with one that finished before its turn (a task that gave up), and the
// drain waits for the last.
TEST(ReplyTurnsTest, RoomFollowsTheBoundAndTheDrainWaitsForTheLastReply) {
  constexpr std::size_t kBound = 3;
  net::Runtime rt{2};
  ReplyTurns turns(kBound);
  for (std::size_t i = 0; i < kBound; ++i) {
    EXPECT_TRUE(room_within(rt, turns, 200ms)) << i;
    EXPECT_EQ(turns.take_ticket(), i);
  }
  EXPECT_FALSE(room_within(rt, turns, 150ms)) << "past the bound";
  turns.finish(1);  // gave up before its turn: makes room, but not the turn of 2
  EXPECT_TRUE(room_within(rt, turns, 200ms));
  const std::uint64_t fourth = turns.take_ticket();
  EXPECT_FALSE(room_within(rt, turns, 150ms));
  EXPECT_EQ(turn_within(rt, turns, 2, 150ms), std::nullopt) << "ticket 0 has not finished";
  turns.finish(0);  // the turn passes 1 by
  EXPECT_EQ(turn_within(rt, turns, 2, 200ms), true);
  turns.finish(2);
  EXPECT_FALSE(drained_within(rt, turns, 150ms)) << "one under way";
  EXPECT_EQ(turn_within(rt, turns, fourth, 200ms), true);
  turns.finish(fourth);
  EXPECT_TRUE(drained_within(rt, turns, 200ms));
  EXPECT_EQ(turns.under_way(), 0u);
}

// A failed write: the replies waiting for their turn, and any later one, are told that
// nothing more is written; the reader waiting for room is woken too.
TEST(ReplyTurnsTest, ABreakTellsEveryWaiterAtOnce) {
  net::Runtime rt{4};
  auto turns = std::make_shared<ReplyTurns>(2);
  (void)turns->take_ticket();
  const std::uint64_t second = turns->take_ticket();
  auto waiting = rt.spawn([](std::shared_ptr<ReplyTurns> t, std::uint64_t ticket) -> asio::awaitable<bool> {
    co_return co_await t->wait_turn(ticket);
  }(turns, second));
  auto reader = rt.spawn([](std::shared_ptr<ReplyTurns> t) -> asio::awaitable<bool> {
    co_return co_await net::with_timeout(5s, t->wait_room());
  }(turns));
  std::this_thread::sleep_for(50ms);
  turns->break_all();
  Result<bool> told = waiting.wait();
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told);
  Result<bool> woken = reader.wait();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
  EXPECT_EQ(turn_within(rt, *turns, 0, 200ms), false) << "even the ticket whose turn it was";
}

// Busy from the first reply under way to the end of the last, reported in that order.
TEST(ReplyTurnsTest, BusyFromTheFirstTicketToTheLastReply) {
  std::vector<bool> changes;
  ReplyTurns turns(4, [&](bool busy, ReplyTurns::Clock::time_point) { changes.push_back(busy); });
  EXPECT_TRUE(turns.idle_since());
  const std::uint64_t a = turns.take_ticket();
  const std::uint64_t b = turns.take_ticket();
  EXPECT_FALSE(turns.idle_since());
  turns.finish(a);
  turns.finish(a);  // a second finish changes nothing
  EXPECT_EQ(changes, (std::vector<bool>{true}));
  turns.finish(b);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(turns.idle_since());
  (void)turns.take_ticket();
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace orv
