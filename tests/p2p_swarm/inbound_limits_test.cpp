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

// Session k of a table comes from addr(address_of(k)).
using Layout = std::function<int(std::size_t)>;
const Layout kFourAddresses = [](std::size_t k) { return 1 + static_cast<int>(k % 4); };
// Address 1 at its cap, the rest from address 2.
const Layout kOneAtItsCap = [](std::size_t k) { return k < kMaxInboundSessionsPerAddress ? 1 : 2; };

// A table filled with kMaxInboundSessions sessions (from four addresses unless told
// otherwise), each idle since its admission (session k admitted k seconds after t0),
// each with an evictor that notes its eviction.
struct FullTable {
  explicit FullTable(const Layout& address_of = kFourAddresses) {
    for (std::size_t k = 0; k < kMaxInboundSessions; ++k) {
      auto lease = limits.admit_session(addr(address_of(k)), t0 + std::chrono::seconds(k));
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
  // The next newcomer takes the place of the next idle longest.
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
    Layout layout = kFourAddresses;
  };
  const std::vector<Case> cases = {
      {"address at its cap", [](FullTable&) {}, 1, kOneAtItsCap},
      {"every session busy", [](FullTable& t) { for (auto id : t.ids) t.limits.mark_busy(id); }, 9},
      {"no evictor registered", [](FullTable& t) { for (auto id : t.ids) t.limits.set_evictor(id, nullptr); }, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullTable t(c.layout);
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

// A crowd behind one address gets most of the table, never all of it: the sessions
// past its cap go to other addresses. Refusals are bounded too and come back.
TEST(InboundLimitsTest, OneAddressGetsMostOfTheTableAndRefusalsAreBounded) {
  InboundLimits limits;
  std::vector<InboundLimits::Lease> held;
  for (std::size_t k = 0; k < kMaxInboundSessionsPerAddress; ++k) {
    auto lease = limits.admit_session(addr(1));
    ASSERT_TRUE(lease) << k;
    held.push_back(std::move(*lease));
  }
  EXPECT_GT(kMaxInboundSessionsPerAddress, kMaxInboundSessions / 2) << "players behind one address";
  EXPECT_FALSE(limits.admit_session(addr(1)));
  for (std::size_t k = kMaxInboundSessionsPerAddress; k < kMaxInboundSessions; ++k) {
    auto lease = limits.admit_session(addr(2));
    ASSERT_TRUE(lease) << "room for others " << k;
    held.push_back(std::move(*lease));
  }
  std::vector<InboundLimits::Lease> refusals;
  for (std::size_t k = 0; k < kMaxInboundRefusals; ++k) {
    auto refusal = limits.admit_refusal();
    ASSERT_TRUE(refusal) << k;
    refusals.push_back(std::move(*refusal));
  }
  EXPECT_FALSE(limits.admit_refusal());
  refusals.pop_back();
  EXPECT_TRUE(limits.admit_refusal());
  EXPECT_EQ(limits.open_sessions(), kMaxInboundSessions) << "refusals hold no session";
}

}  // namespace
}  // namespace orv
