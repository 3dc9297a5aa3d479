#include "p2p_swarm/inbound_limits.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Clock = InboundLimits::Clock;

asio::ip::address addr(int last_octet) {
  return asio::ip::make_address("10.0.0." + std::to_string(last_octet));
}

// A table filled with kMaxInboundSessions sessions from four addresses, each idle since
// its admission (session k admitted k seconds after t0), each with an evictor that
// notes its eviction.
struct FullTable {
  FullTable() {
    for (std::size_t k = 0; k < kMaxInboundSessions; ++k) {
      auto lease = limits.admit_session(addr(1 + static_cast<int>(k % 4)), t0 + std::chrono::seconds(k));
      EXPECT_TRUE(lease) << k;
      if (!lease) return;
      limits.set_evictor(lease->session(), [this, k] { evicted.push_back(k); });
      ids.push_back(lease->session());
      leases.push_back(std::move(*lease));
    }
  }

  Clock::time_point t0 = Clock::now();
  InboundLimits limits;
  std::vector<std::uint64_t> ids;
  std::vector<InboundLimits::Lease> leases;
  std::vector<std::size_t> evicted;
};

// A newcomer takes the place of the session idle longest; a session that handled a
// request since is younger, and a busy one is never taken.
TEST(InboundEvictionTest, NewcomerTakesThePlaceOfTheSessionIdleLongest) {
  FullTable t;
  ASSERT_EQ(t.limits.open_sessions(), kMaxInboundSessions);
  const auto later = t.t0 + 100s;
  t.limits.mark_idle(t.ids[0], later);  // asked for something: idle only from now
  t.limits.mark_busy(t.ids[1]);         // handling a request
  auto newcomer = t.limits.admit_session(addr(9), later);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(t.evicted, std::vector<std::size_t>{2});
  EXPECT_EQ(t.limits.open_sessions(), kMaxInboundSessions);

  // The evicted session's own lease gives back nothing more when it ends.
  t.leases[2] = InboundLimits::Lease();
  EXPECT_EQ(t.limits.open_sessions(), kMaxInboundSessions);
  // Its address has room for one more again (15 of its 16 are left): the next
  // newcomer takes the place of the next idle longest.
  EXPECT_TRUE(t.limits.admit_session(addr(3), later));
  EXPECT_EQ(t.evicted, (std::vector<std::size_t>{2, 3}));
}

// Eviction never breaks the per-address cap, and sessions that cannot be evicted (busy,
// or not yet able to be told to end) keep their slots: the newcomer is refused.
TEST(InboundEvictionTest, RefusedWhenNothingMayGiveWay) {
  struct Case {
    const char* name;
    std::function<void(FullTable&)> prepare;
    int from;
  };
  const std::vector<Case> cases = {
      {"address at its cap", [](FullTable&) {}, 1},
      {"every session busy", [](FullTable& t) { for (auto id : t.ids) t.limits.mark_busy(id); }, 9},
      {"no evictor registered", [](FullTable& t) { for (auto id : t.ids) t.limits.set_evictor(id, nullptr); }, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullTable t;
    c.prepare(t);
    EXPECT_FALSE(t.limits.admit_session(addr(c.from), t.t0 + 100s));
    EXPECT_TRUE(t.evicted.empty());
    EXPECT_EQ(t.limits.open_sessions(), kMaxInboundSessions);
  }
}

TEST(InboundLimitsTest, SessionsAndBytesComeBackWhenLeasesGo) {
  InboundLimits limits;
  {
    auto session = limits.admit_session(addr(1));
    auto bytes = limits.reserve_bytes(kInboundByteBudget);
    ASSERT_TRUE(session && bytes);
    EXPECT_FALSE(limits.reserve_bytes(1));
    EXPECT_EQ(limits.open_sessions(), 1u);
    EXPECT_EQ(bytes->session(), 0u);
  }
  EXPECT_EQ(limits.open_sessions(), 0u);
  EXPECT_EQ(limits.reserved_bytes(), 0u);
}

}  // namespace
}  // namespace orv
