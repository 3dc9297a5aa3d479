#include "p2p_swarm/peer_table.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "net/time_limit.h"

namespace orv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the three queries say about one table.
struct Answers {
  std::uint64_t shown = 0;
  std::uint64_t lenient = 0;
  bool has = false;
  bool operator==(const Answers&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answers& a) {
  return os << "{shown " << a.shown << ", lenient " << a.lenient << ", has " << a.has << "}";
}

class PeerTableTest : public ::testing::Test {
 protected:
  // Puts a peer under `id` with `have` and `strikes` (as announce or HELLO would).
  void add_peer(const std::string& id, Bytes have, std::uint64_t strikes = 0) {
    auto run = [](PeerTable& t, std::string peer_id, Bytes bits, std::uint64_t s) -> asio::awaitable<void> {
      TrackerPeerDescriptor d;
      d.peer_id = peer_id;
      d.tcp_port = 40000;
      auto peer = Peer::create(d, bits.size());
      co_await replace_have(*peer, std::move(bits));
      peer->strikes.store(s);
      auto peers = co_await t.peers.write();
      peers->insert_or_assign(peer_id, std::move(peer));
    };
    ASSERT_TRUE(rt.block_on(run(table, id, std::move(have), strikes)));
  }

  Answers ask(std::uint64_t chunk_index) {
    auto run = [](PeerTable& t, std::uint64_t k) -> asio::awaitable<Answers> {
      Answers a;
      a.shown = co_await usable_peer_count(t);
      a.lenient = co_await usable_peer_count_lenient(t);
      a.has = co_await any_usable_peer_has(t, k);
      co_return a;
    };
    auto r = rt.block_on(run(table, chunk_index));
    return r ? *r : Answers{999, 999, false};
  }

  void ban(const std::string& id) { ASSERT_TRUE(rt.block_on(ban_peer(table, id))); }

  std::pair<std::vector<std::string>, std::vector<std::string>> contents() {
    auto run = [](PeerTable& t) -> asio::awaitable<std::pair<std::vector<std::string>, std::vector<std::string>>> {
      std::vector<std::string> banned;
      std::vector<std::string> peers;
      {
        auto b = co_await t.banned.read();
        banned.assign(b->begin(), b->end());
      }
      auto p = co_await t.peers.read();
      for (const auto& [id, peer] : *p) peers.push_back(id);
      co_return std::pair{banned, peers};
    };
    auto r = rt.block_on(run(table));
    return r ? *r : decltype(contents()){};
  }

  net::Runtime rt{2};
  PeerTable table;
};

TEST_F(PeerTableTest, StrikeThresholdsOfTheThreeQueries) {
  struct Case {
    std::uint64_t strikes;
    Answers expected;
  };
  const std::array cases{
      Case{0, {1, 1, true}},  Case{2, {1, 1, true}},
      Case{3, {0, 1, true}},  // still asked for chunks, no longer shown
      Case{4, {0, 0, false}}, Case{1000, {0, 0, false}},
  };
  for (const auto& c : cases) {
    add_peer("peer-a", {1, 0}, c.strikes);
    EXPECT_EQ(ask(0), c.expected) << c.strikes << " strikes";
  }
  // Strikes back at 0 (a good reply or a refresh) bring the peer back.
  add_peer("peer-a", {1, 0}, 0);
  EXPECT_EQ(ask(0), (Answers{1, 1, true}));
}

TEST_F(PeerTableTest, ChunkLookupSkipsShortVectorsAndUnusablePeers) {
  EXPECT_EQ(ask(0), (Answers{0, 0, false}));  // empty table

  add_peer("a-short", {1});
  add_peer("b-struck", {1, 1, 1}, 4);
  add_peer("c-without", {1, 1, 0});
  EXPECT_FALSE(ask(2).has);  // beyond a's vector, b unusable, c's byte 0
  EXPECT_FALSE(ask(3).has);  // beyond every vector
  add_peer("d-with", {0, 0, 1});
  EXPECT_TRUE(ask(2).has);
  EXPECT_EQ(ask(2), (Answers{3, 3, true}));
}

TEST_F(PeerTableTest, BannedIdsAreIgnoredEvenWhenStillInTheMap) {
  add_peer("good", {0, 1});
  add_peer("bad", {1, 1});
  {
    // An announce that looked at `banned` just before the ban inserted "bad" anyway.
    auto run = [](PeerTable& t) -> asio::awaitable<void> {
      auto b = co_await t.banned.write();
      b->insert("bad");
    };
    ASSERT_TRUE(rt.block_on(run(table)));
  }
  EXPECT_EQ(ask(0), (Answers{1, 1, false}));
  EXPECT_TRUE(ask(1).has);
}

TEST_F(PeerTableTest, BanAddsTheIdOnceAndRemovesThePeer) {
  add_peer("p1", {1});
  add_peer("p2", {1});
  ban("unknown");  // not in the table: still banned
  ban("p1");
  ban("p1");
  auto [banned, peers] = contents();
  EXPECT_EQ(banned, (std::vector<std::string>{"p1", "unknown"}));
  EXPECT_EQ(peers, (std::vector<std::string>{"p2"}));
  EXPECT_EQ(ask(0), (Answers{1, 1, true}));
}

TEST_F(PeerTableTest, HaveReplacementCountsAndMissingClearsOneByte) {
  auto run = []() -> asio::awaitable<std::tuple<Bytes, std::uint64_t, Bytes, std::uint64_t>> {
    auto peer = Peer::create({}, 4);
    Bytes initial;
    {
      auto guard = co_await peer->have.read();
      initial = *guard;
    }
    Bytes bits{1, 0, 2, 1};
    co_await replace_have(*peer, std::move(bits));
    const std::uint64_t counted = peer->have_count.load();
    co_await clear_have(*peer, 2);
    co_await clear_have(*peer, 99);  // beyond the vector: nothing
    Bytes after;
    {
      auto guard = co_await peer->have.read();
      after = *guard;
    }
    const std::uint64_t count_after = peer->have_count.load();
    co_return std::tuple<Bytes, std::uint64_t, Bytes, std::uint64_t>(initial, counted, after, count_after);
  };
  auto r = rt.block_on(run());
  ASSERT_TRUE(r);
  auto [initial, counted, after, count_after] = *r;
  EXPECT_EQ(initial, Bytes(4, 0));
  EXPECT_EQ(counted, 3u);
  EXPECT_EQ(after, (Bytes{1, 0, 0, 1}));
  EXPECT_EQ(count_after, 3u);  // CHUNK_MISSING leaves the bitfield's count
}

// A ban waits for a request that is using the peer's connection, then closes it; a task
// holding the peer keeps the record alive meanwhile.
TEST_F(PeerTableTest, BanWaitsForTheConnectionInUseThenClosesIt) {
  add_peer("busy", {1});
  auto run = [](PeerTable& t) -> asio::awaitable<std::tuple<bool, bool, bool, bool>> {
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket remote = co_await acceptor.async_accept(asio::use_awaitable);

    std::shared_ptr<Peer> peer;
    {
      auto peers = co_await t.peers.read();
      peer = peers->at("busy");
    }
    auto request = peer->connection.try_lock();  // a request in progress
    if (!request) co_return std::tuple{false, false, false, false};
    **request = std::make_shared<PeerLink>(std::move(client));

    auto ban = net::spawn(ex, ban_peer(t, "busy"));
    // The ban reaches `peers` and stays there, holding it, while the request goes on.
    bool peers_held = false;
    for (int i = 0; i < 500 && !peers_held; ++i) {
      co_await net::sleep_for(std::chrono::milliseconds(10));
      peers_held = !t.peers.try_read();
    }
    const bool waited = peers_held && !ban.is_finished();
    request->unlock();
    const bool banned = (co_await net::with_timeout(std::chrono::seconds(5), ban.join())).has_value();

    // The cached stream was dropped: the remote end sees the connection close.
    std::uint8_t byte = 0;
    auto read = asio::async_read(remote, asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
    auto outcome = co_await net::with_timeout(std::chrono::seconds(5), std::move(read));
    const bool closed = outcome && std::get<0>(*outcome) == asio::error::eof;
    const bool slot_empty = !*peer->connection.try_lock().value();
    co_return std::tuple{waited, banned, closed, slot_empty};
  };
  auto r = rt.block_on(run(table));
  ASSERT_TRUE(r) << r.error().chain();
  auto [waited, banned, closed, slot_empty] = *r;
  EXPECT_TRUE(waited);
  EXPECT_TRUE(banned);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(slot_empty);
  EXPECT_EQ(contents().second, std::vector<std::string>{});
}

// A full table takes a newcomer only in place of a peer that never answered: one out
// of every decision first, else one with strikes that never served; never in place of
// a healthy or serving peer.
TEST(MakeRoomTest, EvictsOnlyPeersThatNeverAnswered) {
  struct Case {
    const char* name;
    std::uint64_t strikes;  // of the peer at "p-0"; every other peer is healthy
    std::uint64_t served;
    bool room;
  };
  const std::array cases{
      Case{"all healthy", 0, 0, false},
      Case{"one failed, never served", 1, 0, true},
      Case{"one out of every decision", kUsableStrikeLimit, 0, true},
      Case{"failed but served before", kUsableStrikeLimit, 1, false},
  };
  for (const Case& c : cases) {
    PeerMap peers;
    for (std::size_t i = 0; i < kMaxPeers; ++i) {
      TrackerPeerDescriptor d;
      d.peer_id = "p-" + std::to_string(i);
      peers.emplace(d.peer_id, Peer::create(d, 1));
    }
    peers.at("p-0")->strikes = c.strikes;
    peers.at("p-0")->served = c.served;
    EXPECT_EQ(make_room_for_peer(peers), c.room) << c.name;
    EXPECT_EQ(peers.size(), c.room ? kMaxPeers - 1 : kMaxPeers) << c.name;
    EXPECT_EQ(peers.contains("p-0"), !c.room) << c.name;
  }
  // The worst peer goes first: one out of every decision before one with a strike.
  PeerMap peers;
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    TrackerPeerDescriptor d;
    d.peer_id = "p-" + std::to_string(i);
    peers.emplace(d.peer_id, Peer::create(d, 1));
  }
  peers.at("p-0")->strikes = 1;
  peers.at("p-9")->strikes = kUsableStrikeLimit;
  ASSERT_TRUE(make_room_for_peer(peers));
  EXPECT_TRUE(peers.contains("p-0"));
  EXPECT_FALSE(peers.contains("p-9"));
}

// Strikes are forgiven one per kStrikeForgivePause without a new one, so a peer out of
// use comes back later; data clears them; a refusal for want of a free session is no
// strike, only a short pause. Each case: steps at times after t0, then what the peer
// looks like at a later time.
TEST(PeerStrikeTest, StrikesFadeWithTimeAndRefusalsOnlyPause) {
  using namespace std::chrono_literals;
  enum class Step { Strike, Data, Busy };
  struct At {
    PeerClock::duration after;
    Step step;
  };
  struct Case {
    const char* name;
    std::vector<At> steps;
    PeerClock::duration looked_at;
    std::uint64_t strikes;
    bool backing_off;
  };
  const PeerClock::duration pause = kStrikeForgivePause;
  const PeerClock::duration busy = kBusyBackoff;
  const std::vector<At> four_at_once(kUsableStrikeLimit, At{0s, Step::Strike});
  const std::vector<Case> cases{
      {"four at once, just before a pause", four_at_once, pause - 1ms, kUsableStrikeLimit, false},
      {"one forgiven after a pause: usable again", four_at_once, pause, kUsableStrikeLimit - 1, false},
      {"one per pause", four_at_once, 3 * pause, 1, false},
      {"all forgiven, never below zero", four_at_once, 100 * pause, 0, false},
      {"a strike after a pause counts from what is left",
       {{0s, Step::Strike}, {0s, Step::Strike}, {0s, Step::Strike}, {0s, Step::Strike}, {pause, Step::Strike}},
       2 * pause - 1ms, kUsableStrikeLimit, false},
      {"data clears every strike", {{0s, Step::Strike}, {0s, Step::Strike}, {1s, Step::Data}}, 1s, 0, false},
      // Out a second time: twice the pause; after data the pause is short again.
      {"out again: twice the pause", [&] {
         auto steps = four_at_once;
         steps.push_back({pause, Step::Strike});
         return steps;
       }(), 3 * pause - 1ms, kUsableStrikeLimit, false},
      {"out again, then twice the pause", [&] {
         auto steps = four_at_once;
         steps.push_back({pause, Step::Strike});
         return steps;
       }(), 3 * pause, kUsableStrikeLimit - 1, false},
      {"data resets the pause", [&] {
         auto steps = four_at_once;
         steps.push_back({pause, Step::Strike});
         steps.push_back({pause, Step::Data});
         steps.insert(steps.end(), four_at_once.begin(), four_at_once.end());
         for (auto i = steps.end() - static_cast<std::ptrdiff_t>(four_at_once.size()); i != steps.end(); ++i) i->after = pause;
         return steps;
       }(), 2 * pause, kUsableStrikeLimit - 1, false},
      {"refusal: no strike, a pause", {{0s, Step::Strike}, {0s, Step::Busy}}, busy - 1ms, 1, true},
      {"refusal: asked again after the pause", {{0s, Step::Busy}}, busy, 0, false},
  };
  for (const Case& c : cases) {
    const auto peer = Peer::create({}, 1);
    const PeerClock::time_point t0 = PeerClock::now();
    for (const At& at : c.steps) {
      if (at.step == Step::Strike) add_strike(*peer, t0 + at.after);
      if (at.step == Step::Data) clear_strikes(*peer);
      if (at.step == Step::Busy) back_off_busy(*peer, t0 + at.after);
    }
    EXPECT_EQ(current_strikes(*peer, t0 + c.looked_at), c.strikes) << c.name;
    EXPECT_EQ(backing_off(*peer, t0 + c.looked_at), c.backing_off) << c.name;
  }
}

// The table's queries see strikes as forgiven by now: a peer struck out long ago holds
// the webseed back again.
TEST_F(PeerTableTest, QueriesCountForgivenStrikes) {
  add_peer("old", {1, 0});
  auto peer = rt.block_on([this]() -> asio::awaitable<std::shared_ptr<Peer>> {
    co_return (co_await table.peers.read())->at("old");
  }());
  ASSERT_TRUE(peer);
  const PeerClock::time_point long_ago = PeerClock::now() - kUsableStrikeLimit * kStrikeForgivePause;
  for (std::uint64_t i = 0; i < kUsableStrikeLimit; ++i) add_strike(**peer, long_ago);
  EXPECT_EQ(ask(0), (Answers{1, 1, true}));
  for (std::uint64_t i = 0; i < kUsableStrikeLimit; ++i) add_strike(**peer);
  EXPECT_EQ(ask(0), (Answers{0, 0, false}));
}

// A holder counts as free for one more request only while it has room below `room`
// and is not pausing after a refusal; unusable holders never count.
TEST_F(PeerTableTest, FreeHoldersHaveRoomAndNoPause) {
  struct Case {
    const char* name;
    std::uint64_t in_flight;
    bool backing_off;
    std::uint64_t strikes;
    bool free;
  };
  const std::array cases{
      Case{"idle", 0, false, 0, true},
      Case{"one request under way", 1, false, 0, true},
      Case{"at its allowance", 2, false, 0, false},
      Case{"pausing after a refusal", 0, true, 0, false},
      Case{"struck out", 0, false, kUsableStrikeLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_peer("holder", {0, 1}, c.strikes);
    auto peer = rt.block_on([this]() -> asio::awaitable<std::shared_ptr<Peer>> {
      co_return (co_await table.peers.read())->at("holder");
    }());
    ASSERT_TRUE(peer);
    (*peer)->in_flight.store(c.in_flight);
    if (c.backing_off) back_off_busy(**peer);
    EXPECT_EQ(rt.block_on(any_free_peer_has(table, 1, 2)).value_or(!c.free), c.free);
    EXPECT_FALSE(rt.block_on(any_free_peer_has(table, 0, 2)).value_or(true)) << "it does not hold chunk 0";
    // Another holder that is free makes the chunk free whatever this one does.
    add_peer("other", {0, 1});
    EXPECT_TRUE(rt.block_on(any_free_peer_has(table, 1, 2)).value_or(false));
    ASSERT_TRUE(rt.block_on([this]() -> asio::awaitable<void> { (co_await table.peers.write())->erase("other"); }()));
  }
}

}  // namespace
}  // namespace orv
