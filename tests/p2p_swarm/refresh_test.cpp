/*
 * Checks how refresh_all_peers asks each peer in a PeerTable for its chunk bitfield and what it
 * does with the answer: the stored have vector and count, strikes kept or added, a pause after a
 * refusal, and the peer's cached connection kept, reused or left empty. Each test builds its own
 * table whose peers point at ScriptedPeer remotes on loopback, sets strikes, bans or a busy
 * connection, runs one or more passes, then reads the peer record and the remote's counts of
 * connections and HELLOs. The release has one 30000-byte file cut at 10000-byte sizes, and the
 * expected vectors have three entries: a reply byte 0x06 read bit by bit from the low end gives
 * {0, 1, 1}, and 0x07 gives all three.
 */
#include "p2p_swarm/refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "chunk_store/release_fixture.h"
#include "fastcdc/test_data.h"
#include "net/runtime.h"
#include "net/time_limit.h"
#include "p2p_swarm/scripted_peer.h"

namespace orv {
namespace {

using test::ScriptedPeer;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class RefreshTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order of declaration, so the runtime declared first goes
  // last.
  net::Runtime rt{2};  // first: outlives every socket of the fixture
  // The body runs after every member is initialised, so `release.index` is ready here.
  RefreshTest() { ctx = test::outbound_context(release.index); }

  // The returned pointer shares the record held in the table, so a test can set strikes or inspect
  // it directly while refresh works on the same peer.
  std::shared_ptr<Peer> add_peer(PeerTable& table, const std::string& id, std::uint16_t port) {
    TrackerPeerDescriptor d;
    d.peer_id = id;
    d.ip = "127.0.0.1";
    d.tcp_port = port;
    auto peer = Peer::create(d, n());
    EXPECT_TRUE(rt.block_on([&]() -> asio::awaitable<void> { (*co_await table.peers.write())[id] = peer; }()));
    return peer;
  }

  // Chunk count of the release, used as the length of each new peer's have vector.
  std::size_t n() const { return release.index->unique_chunks.size(); }

  // Copies the vector under its read lock.
  Bytes have(Peer& p) {
    return *rt.block_on([&]() -> asio::awaitable<Bytes> { co_return *(co_await p.have.read()); }());
  }

  test::TestRelease release =
      test::make_release({{"a.bin", test::pseudo_random_bytes(3, 30000), {10000, 10000, 10000}}});
  OutboundContext ctx;
};

using ConnectionGuard = LinkSlot::Guard;

// Holds a peer's connection for `d`, as a download worker's request would.
asio::awaitable<void> hold_for(ConnectionGuard guard, std::chrono::milliseconds d) {
  // While this sleeps the guard keeps the connection slot locked, so a refresh that wants it has
  // to wait.
  co_await net::sleep_for(d);
  guard.unlock();
}

// Answers only a HELLO, with one message of `type` and `payload`; every other message gets no
// reply.
ScriptedPeer::Handler bitfield_reply(std::uint8_t type, Bytes payload) {
  return [type, payload](const WireMessage& m) {
    return m.msg_type == kMsgHello ? std::vector<WireMessage>{{type, payload}} : std::vector<WireMessage>{};
  };
}

TEST_F(RefreshTest, StoresHaveVectorsAndKeepsStrikes) {
  struct Case {
    const char* name;
    std::uint8_t reply_type;
    // How long a download worker keeps using the connection (0: it is free).
    std::chrono::milliseconds busy_for;
    Bytes want_have;
    std::uint64_t want_strikes;
    bool want_cached;
    int want_connections;
    // Defaults to 0x06, which the expectations read as {0, 1, 1}.
    Bytes payload = {0x06};
    bool want_backing_off = false;
  };
  // A refusal is recognised from this payload, not from the message type.
  const Bytes no_session(kNoSessionBitfield.begin(), kNoSessionBitfield.end());
  const std::vector<Case> cases{
      // A handshake alone never clears strikes: only delivered data does.
      {"handshake on a new cached connection", kMsgBitfieldResp, 0ms, {0, 1, 1}, 2, true, 1},
      {"briefly busy connection: its turn is waited for", kMsgBitfieldResp, 150ms, {0, 1, 1}, 2, true, 1},
      {"busy past the wait: left for the next pass, no second connection", kMsgBitfieldResp,
       kRefreshConnectionWait + 400ms, {1, 0, 0}, 2, false, 0},
      {"wrong reply: retried on a new connection, one more strike", kMsgChunkMissing, 0ms, {1, 0, 0}, 3, false, 2},
      // The peer has no free session for us: not its fault, and its chunks are as before.
      {"refusal: no strike, have kept, left alone", kMsgBitfieldResp, 0ms, {1, 0, 0}, 2, false, 1, no_session, true},
  };
  for (const Case& c : cases) {
    PeerTable table;
    ScriptedPeer remote(rt.executor(), bitfield_reply(c.reply_type, c.payload));
    auto peer = add_peer(table, "p", remote.port());
    // Two strikes at the start let each case show whether the pass adds one (3) or leaves them
    // (2).
    peer->strikes = 2;
    (void)rt.block_on(replace_have(*peer, {1, 0, 0}));
    auto cached = rt.block_on([&]() -> asio::awaitable<bool> {
      if (c.busy_for > 0ms) {
        auto busy = peer->connection.try_lock();
        asio::co_spawn(co_await asio::this_coro::executor, hold_for(std::move(*busy), c.busy_for), asio::detached);
      }
      co_await refresh_all_peers(table, ctx);
      // Locking waits for any holder still left, such as the worker busy past the refresh wait,
      // then reports whether the slot holds a link.
      co_return static_cast<bool>(*(co_await peer->connection.lock()));
    }());
    ASSERT_TRUE(cached) << c.name;
    EXPECT_EQ(*cached, c.want_cached) << c.name;
    EXPECT_EQ(have(*peer), c.want_have) << c.name;
    // The count must equal the number of ones in the expected vector, e.g. 2 for {0, 1, 1}.
    EXPECT_EQ(peer->have_count.load(),
              static_cast<std::uint64_t>(std::count(c.want_have.begin(), c.want_have.end(), 1)))
        << c.name;
    EXPECT_EQ(peer->strikes.load(), c.want_strikes) << c.name;
    EXPECT_EQ(remote.connections(), c.want_connections) << c.name;
    EXPECT_EQ(backing_off(*peer), c.want_backing_off) << c.name;
    // Only the refusal case goes on: a second pass during its pause must open no connection.
    if (!c.want_backing_off) continue;
    ASSERT_TRUE(rt.block_on(refresh_all_peers(table, ctx)));
    EXPECT_EQ(remote.connections(), c.want_connections) << c.name << ": not asked again during its pause";
  }
}

TEST_F(RefreshTest, UnreachablePeersStrikeAndBannedPeersAreSkipped) {
  PeerTable table;
  ScriptedPeer remote(rt.executor(), bitfield_reply(kMsgBitfieldResp, {0x07}));
  auto banned = add_peer(table, "banned", remote.port());
  auto gone = add_peer(table, "gone", test::closed_loopback_port(rt.executor()));
  gone->strikes = kUsableStrikeLimit - 1;
  // A peer out of every decision is not contacted any more.
  ScriptedPeer out_remote(rt.executor(), bitfield_reply(kMsgBitfieldResp, {0x07}));
  auto out = add_peer(table, "out", out_remote.port());
  out->strikes = kUsableStrikeLimit;
  (void)rt.block_on([&]() -> asio::awaitable<void> { (co_await table.banned.write())->insert("banned"); }());
  ASSERT_TRUE(rt.block_on(refresh_all_peers(table, ctx)));
  // The closed port makes the pass fail to reach "gone", taking it from one below the limit up to
  // the limit.
  EXPECT_EQ(gone->strikes.load(), kUsableStrikeLimit);
  ASSERT_TRUE(rt.block_on(refresh_all_peers(table, ctx)));
  EXPECT_EQ(gone->strikes.load(), kUsableStrikeLimit) << "out after its last strike";
  EXPECT_EQ(out->strikes.load(), kUsableStrikeLimit);
  EXPECT_EQ(out_remote.connections(), 0);
  EXPECT_EQ(remote.connections(), 0);
  EXPECT_EQ(banned->have_count.load(), 0u);
  // Once a strike is forgiven, the peer out of use is tried again.
  out->last_strike -= std::chrono::duration_cast<PeerClock::duration>(kStrikeForgivePause).count();
  ASSERT_TRUE(rt.block_on(refresh_all_peers(table, ctx)));
  EXPECT_EQ(out_remote.connections(), 1);
  EXPECT_EQ(out->have_count.load(), 3u);
}

TEST_F(RefreshTest, SecondRefreshReusesTheCachedConnection) {
  PeerTable table;
  ScriptedPeer remote(rt.executor(), bitfield_reply(kMsgBitfieldResp, {0x01}));
  auto peer = add_peer(table, "p", remote.port());
  ASSERT_TRUE(rt.block_on(refresh_all_peers(table, ctx)));
  ASSERT_TRUE(rt.block_on(refresh_all_peers(table, ctx)));
  // One connection but two HELLOs: the second pass sent its HELLO over the link the first pass
  // cached.
  EXPECT_EQ(remote.connections(), 1);
  EXPECT_EQ(remote.hellos(), 2);
  EXPECT_EQ(have(*peer), (Bytes{1, 0, 0}));
}

TEST(FirstKeyMissingFromTest, SkipsBannedIds) {
  PeerMap peers;
  for (const char* id : {"a", "b", "c", "d"}) peers[id] = Peer::create({}, 0);
  const BannedSet banned{"a", "c"};
  std::vector<std::string> got;
  auto it = peers.cbegin();
  while (auto e = first_key_missing_from(it, peers.cend(), banned)) got.push_back(e->first);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "d"}));
}

}  // namespace
}  // namespace orv
