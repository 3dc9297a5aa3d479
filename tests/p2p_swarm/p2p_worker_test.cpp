/*
 * Tests the peer-to-peer download side: the seed mixing, the choice of the next chunk and peer
 * from peer snapshots, and the judging of a reply to CHUNK_REQ. Those pure helpers come first,
 * then a fixture that builds a release of one 48000-byte file, an empty chunk store, an outbound
 * context and a peer table, on a two-thread runtime. ScriptedPeer servers on loopback answer each
 * test's frames. Tests put peers in the table with add_peer and drive request_chunk directly to
 * check the peer's counters, the one shared connection, pipelined replies, failures and
 * cancellation. The last tests run p2p_worker itself, after refresh has learned each peer's
 * chunks, and check what lands in the store, the UI counters and the ban list.
 */
#include "p2p_swarm/p2p_worker.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chunk_store/release_fixture.h"
#include "fastcdc/test_data.h"
#include "net/runtime.h"
#include "net/time_limit.h"
#include "p2p_swarm/refresh.h"
#include "p2p_swarm/scripted_peer.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

using test::ScriptedPeer;
using Bytes = std::vector<std::uint8_t>;

TEST(SplitMixTest, KnownOutputAndWorkerSeeds) {
  // The expectations fix the worker seed as the first argument times one constant, XORed with the
  // second argument times another, so (1, 1) yields the two constants XORed and (0, 0) yields
  // zero.
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(p2p_worker_seed(0, 0), 0u);
  EXPECT_EQ(p2p_worker_seed(1, 1), 0x9E3779B9ULL ^ 7919ULL);
  EXPECT_EQ(p2p_worker_seed(0xFFFFFFFFu, 7), (0xFFFFFFFFULL * 0x9E3779B9ULL) ^ (7ULL * 7919ULL));
}

// Every held index must be below n, since it is written through operator[] without a bounds check.
Bytes have_of(std::size_t n, std::initializer_list<std::size_t> held) {
  Bytes v(n, 0);
  for (std::size_t i : held) v[i] = 1;
  return v;
}

// The seed-ordered choice among equally rare chunks.
std::uint64_t smallest_key(std::initializer_list<std::uint64_t> indices, std::uint64_t seed) {
  // The list must not be empty, as its first element is read before the loop; the strict
  // comparison keeps the earlier index when two keys are equal.
  std::uint64_t best = *indices.begin();
  for (std::uint64_t i : indices) {
    if (splitmix64(seed ^ i) < splitmix64(seed ^ best)) best = i;
  }
  return best;
}

// Each snapshot lists id, have bytes, requests in flight, chunks served, whether the peer is on
// the LAN and, when given, a sixth value that the cases treat as the request allowance. The rules
// traced here: a peer that has served nothing gets the lowest held index not in flight; otherwise
// the rarest pending chunk goes first, with ties broken by the seed. Among its holders the peer
// with fewer requests in flight wins, then the LAN peer, then the one that served fewer. A holder
// at its allowance is skipped.
TEST(PickTest, FreshPeersRarestChunksAndLeastBusyHolders) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> pending;
    std::unordered_set<std::size_t> in_flight;
    std::vector<PeerSnapshot> peers;
    std::optional<ChunkPick> want;
  };
  // A fixed seed makes the tie among equally rare chunks reproducible, so smallest_key can compute
  // the expected pick.
  const std::uint64_t seed = 1234;
  const std::vector<Case> cases{
      {"fresh idle peer: lowest held index not in flight",
       {1, 3, 5, 7},
       {3},
       {{"busy", have_of(10, {1}), 1, 0, false}, {"fresh", have_of(10, {3, 5, 7}), 0, 0, false}},
       ChunkPick{"fresh", 5}},
      {"once served, the seed decides among equally rare chunks",
       {2, 5, 6},
       {},
       {{"p", have_of(10, {2, 5, 6}), 0, 1, false}},
       ChunkPick{"p", smallest_key({2, 5, 6}, seed)}},
      {"the rarest chunk comes first",
       {4, 9},
       {},
       {{"a", have_of(10, {4}), 0, 1, false}, {"b", have_of(10, {4, 9}), 0, 1, false}},
       ChunkPick{"b", 9}},
      {"the LAN peer wins among idle holders",
       {4},
       {},
       {{"wan", have_of(10, {4}), 0, 3, false}, {"lan", have_of(10, {4}), 0, 3, true}},
       ChunkPick{"lan", 4}},
      {"a request under way outweighs the LAN",
       {4},
       {},
       {{"lan", have_of(10, {4}), 1, 3, true}, {"wan", have_of(10, {4}), 0, 3, false}},
       ChunkPick{"wan", 4}},
      {"fewer served wins on otherwise equal holders",
       {4},
       {},
       {{"many", have_of(10, {4}), 0, 9, false}, {"few", have_of(10, {4}), 0, 2, false}},
       ChunkPick{"few", 4}},
      {"a holder at its allowance takes no more: the chunk goes to another",
       {4},
       {},
       {{"full", have_of(10, {4}), 1, 3, true, kPeerRequestsSlow}, {"free", have_of(10, {4}), 1, 3, false}},
       ChunkPick{"free", 4}},
      {"a peer slower than the webseed comes after a busier one",
       {4},
       {},
       {{"slow", have_of(10, {4}), 0, 3, true, kPeerRequestsSlow}, {"fast", have_of(10, {4}), 1, 3, false}},
       ChunkPick{"fast", 4}},
      {"a rarer chunk whose holders are all full gives way",
       {4, 9},
       {},
       {{"a", have_of(10, {4}), 1, 1, false, kPeerRequestsSlow}, {"b", have_of(10, {9}), 0, 1, false},
        {"c", have_of(10, {9}), 0, 1, false}},
       ChunkPick{"b", 9}},
      {"a fresh peer at its allowance is not fresh", {4}, {}, {{"p", have_of(10, {4}), 0, 0, false, 0}}, std::nullopt},
      {"every holder full", {4}, {}, {{"p", have_of(10, {4}), kPeerRequests, 1, false}}, std::nullopt},
      {"index beyond a short have vector is not held", {12}, {}, {{"p", have_of(10, {9}), 0, 0, false}}, std::nullopt},
      {"every held chunk in flight", {4}, {4}, {{"p", have_of(10, {4}), 0, 0, false}}, std::nullopt},
      {"no peers", {4}, {}, {}, std::nullopt},
  };
  // A want of nullopt means no peer can take any pending chunk, for example when every holder is
  // full, the index lies past the have vector, the only held chunk is already in flight, or the
  // table is empty.
  for (const Case& c : cases) EXPECT_EQ(pick_from_snapshots(c.pending, c.in_flight, c.peers, seed), c.want) << c.name;
}

// The variant indices checked are 0 for Data, 1 for ProtocolError and 2 for Missing. A CHUNK_DATA
// payload of exactly 32 bytes is expected to get the same "shorter than" text as an empty one.
TEST(JudgeReplyTest, DataMissingAndProtocolErrors) {
  Digest32 digest{};
  digest.fill(0xAB);
  Bytes header(digest.begin(), digest.end());
  // Appends the first argument to the second, so with(tail, header) yields the digest followed by
  // the tail.
  auto with = [&](Bytes tail, Bytes head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    WireMessage reply;
    std::size_t want_variant;
    std::string want_text;
  };
  // Added one by one: an initializer list of these records (each holding a vector) makes
  // GCC 12 at -O2 warn about the list's temporaries (-Wmaybe-uninitialized).
  std::vector<Case> cases;
  const auto add = [&cases](const char* name, std::uint8_t type, Bytes payload, std::size_t variant,
                            std::string text) {
    cases.push_back(Case{name, WireMessage{type, std::move(payload)}, variant, std::move(text)});
  };
  add("data", kMsgChunkData, with({1, 2, 3}, header), 0, "");
  add("only the digest", kMsgChunkData, header, 1, "CHUNK_DATA payload shorter than 32-byte hash header");
  add("empty data", kMsgChunkData, {}, 1, "CHUNK_DATA payload shorter than 32-byte hash header");
  // A header of 32 bytes of 0xAC differs from the 0xAB digest asked for, so this payload gets the
  // hash-mismatch error even though it is long enough.
  add("another digest", kMsgChunkData, with({1}, Bytes(32, 0xAC)), 1, "CHUNK_DATA header hash mismatch");
  // The CHUNK_MISSING payload is not inspected: any bytes give Missing.
  add("missing with any payload", kMsgChunkMissing, {9, 9}, 2, "");
  add("bitfield", kMsgBitfieldResp, {}, 1, "Unexpected msg_type 2 in response to CHUNK_REQ");
  add("unassigned type", 200, {}, 1, "Unexpected msg_type 200 in response to CHUNK_REQ");
  for (const Case& c : cases) {
    const ChunkRequestOutcome out = judge_chunk_reply(c.reply, digest);
    ASSERT_EQ(out.index(), c.want_variant) << c.name;
    if (const auto* e = std::get_if<chunk_outcome::ProtocolError>(&out)) {
      EXPECT_EQ(e->text, c.want_text) << c.name;
    }
    if (const auto* d = std::get_if<chunk_outcome::Data>(&out)) {
      // Only the "data" case reaches this branch; zstd holds the payload bytes after the 32-byte
      // header.
      EXPECT_EQ(d->zstd, (Bytes{1, 2, 3})) << c.name;
    }
  }
}

// Whether the peer's cached connection may carry another request.
asio::awaitable<bool> has_usable_link(Peer& peer) {
  // The slot lock is held while the cached link is read, so the check cannot race with a request
  // that replaces or drops it. It is false when nothing is cached or the cached link is broken.
  auto slot = co_await peer.connection.lock();
  co_return *slot && !(*slot)->broken();
}

// A release, a store for it, and peers that serve it on loopback.
class ClientSideTest : public ::testing::Test {
 protected:
  net::Runtime rt{2};  // first: outlives every socket of the fixture
  // The body may use release and dir, because both members are initialised before it runs. The
  // chunk directory is created before ChunkStore::create is called.
  ClientSideTest() {
    ctx = test::outbound_context(release.index);
    std::filesystem::create_directories(dir.path() / ".hv_chunks");
    store = ChunkStore::create(dir.path(), dir.path() / ".hv_chunks", release.index);
  }

  std::size_t chunk_count() const { return release.index->unique_chunks.size(); }

  // Answers HELLO with every chunk and CHUNK_REQ by `reply_to(digest)`.
  ScriptedPeer::Handler serving(std::function<WireMessage(const Digest32&)> reply_to) const {
    // n and reply_to are captured by value, so the handler does not refer back to the fixture.
    const std::size_t n = chunk_count();
    return [n, reply_to](const WireMessage& m) -> std::vector<WireMessage> {
      // An all-0xFF bitfield of bitfield_length(n) bytes claims every chunk.
      if (m.msg_type == kMsgHello) return {{kMsgBitfieldResp, Bytes(bitfield_length(n), 0xFF)}};
      // A CHUNK_REQ whose payload is not exactly one 32-byte digest, or any other message, gets no
      // reply.
      if (m.msg_type != kMsgChunkReq || m.payload.size() != 32) return {};
      Digest32 d{};
      std::copy(m.payload.begin(), m.payload.end(), d.begin());
      return {reply_to(d)};
    };
  }

  // Builds a correct CHUNK_DATA reply: the digest, then that chunk's compressed bytes from the
  // release. at() throws if the digest is not one of the release's chunks.
  WireMessage honest(const Digest32& d) const {
    Bytes payload(d.begin(), d.end());
    const Bytes& z = release.compressed.at(d);
    payload.insert(payload.end(), z.begin(), z.end());
    return {kMsgChunkData, payload};
  }

  // Puts a peer reachable at 127.0.0.1:port into the table.
  std::shared_ptr<Peer> add_peer(const std::string& id, std::uint16_t port) {
    TrackerPeerDescriptor d;
    d.peer_id = id;
    d.ip = "127.0.0.1";
    d.tcp_port = port;
    auto peer = Peer::create(d, chunk_count());
    // The peer goes in under the table's write lock. A later entry with the same id replaces the
    // earlier one.
    EXPECT_TRUE(rt.block_on([&]() -> asio::awaitable<void> { (*co_await table->peers.write())[id] = peer; }()));
    return peer;
  }

  // What the sync does before its workers start: learn every peer's chunks.
  void refresh() { EXPECT_TRUE(rt.block_on(refresh_all_peers(*table, ctx))); }

  ChunkRequestOutcome request(const std::string& id, std::uint64_t index) {
    auto out = rt.block_on(request_chunk(*table, ctx, id, index));
    // A runtime-level failure of block_on is turned into an IoError, so every test checks one
    // outcome type.
    return out ? std::move(*out) : ChunkRequestOutcome{chunk_outcome::IoError{out.error().message()}};
  }

  // Six 8000-byte files' worth of pseudo-random bytes from seed 11, in one file. The worker test
  // later expects 48000 bytes from P2P, the file's full size.
  test::TestRelease release =
      test::make_release({{"a.bin", test::pseudo_random_bytes(11, 48000), {8000, 8000, 8000, 8000, 8000, 8000}}});
  test::TempDir dir;
  ChunkStorePtr store;
  OutboundContext ctx;
  std::shared_ptr<PeerTable> table = std::make_shared<PeerTable>();
};

TEST_F(ClientSideTest, RequestOutcomesMoveThePeersCounters) {
  const Digest32 d0 = release.index->unique_chunks[0].digest;
  ScriptedPeer good(rt.executor(), serving([&](const Digest32& d) { return honest(d); }));
  ScriptedPeer missing(rt.executor(), serving([](const Digest32& d) {
                         return WireMessage{kMsgChunkMissing, Bytes(d.begin(), d.end())};
                       }));
  ScriptedPeer short_data(rt.executor(), serving([](const Digest32& d) {
                            return WireMessage{kMsgChunkData, Bytes(d.begin(), d.end())};
                          }));

  auto g = add_peer("good", good.port());
  // A nonzero strike count before the request shows that a successful reply resets it.
  g->strikes = 3;
  auto out = request("good", 0);
  ASSERT_TRUE(std::holds_alternative<chunk_outcome::Data>(out));
  EXPECT_EQ(std::get<chunk_outcome::Data>(out).zstd, release.compressed.at(d0));
  EXPECT_EQ(g->served.load(), 1u);
  EXPECT_EQ(g->strikes.load(), 0u);
  EXPECT_EQ(g->in_flight.load(), 0u);
  // have_count is taken from the all-ones bitfield that the new connection's handshake returned.
  EXPECT_EQ(g->have_count.load(), chunk_count());  // the bitfield of the new connection
  ASSERT_TRUE(std::holds_alternative<chunk_outcome::Data>(request("good", 1)));
  // A second request on the same peer goes over the cached link, with no new connection and no
  // second HELLO.
  EXPECT_EQ(good.connections(), 1);  // the cached connection is reused
  EXPECT_EQ(good.hellos(), 1);

  auto m = add_peer("missing", missing.port());
  EXPECT_TRUE(std::holds_alternative<chunk_outcome::Missing>(request("missing", 2)));
  // The have bytes are copied out under the read lock, so they can be checked after the lock is
  // released.
  auto have = rt.block_on([&]() -> asio::awaitable<Bytes> { co_return *(co_await m->have.read()); }());
  ASSERT_TRUE(have);
  // CHUNK_MISSING clears only the have byte of the chunk asked for; byte 1 stays set, and
  // have_count is left as it was.
  EXPECT_EQ((*have)[2], 0);
  EXPECT_EQ((*have)[1], 1);
  EXPECT_EQ(m->have_count.load(), chunk_count());  // unchanged by CHUNK_MISSING
  EXPECT_EQ(m->served.load(), 0u);

  auto s = add_peer("short", short_data.port());
  out = request("short", 0);
  ASSERT_TRUE(std::holds_alternative<chunk_outcome::ProtocolError>(out));
  // A malformed CHUNK_DATA still counts as served; only an IoError counts a strike.
  EXPECT_EQ(s->served.load(), 1u);

  auto unreachable = add_peer("gone", test::closed_loopback_port(rt.executor()));
  out = request("gone", 0);
  ASSERT_TRUE(std::holds_alternative<chunk_outcome::IoError>(out));
  EXPECT_EQ(std::get<chunk_outcome::IoError>(out).text, "Unable to connect to peer gone");
  // A failed connect is one strike.
  EXPECT_EQ(unreachable->strikes.load(), 1u);

  out = request("nobody", 0);
  ASSERT_TRUE(std::holds_alternative<chunk_outcome::IoError>(out));
  // An id not in the table fails at once without any network traffic.
  EXPECT_EQ(std::get<chunk_outcome::IoError>(out).text, "Peer removed");
}

// A peer that has no free session for us says so in its handshake: no request is sent
// there, no strike is counted, and the workers leave it alone for a moment.
TEST_F(ClientSideTest, RefusalForWantOfASessionIsNoStrike) {
  // The HELLO gets the no-session bitfield; any other frame gets no reply.
  ScriptedPeer full(rt.executor(), [](const WireMessage& m) {
    const Bytes no_session(kNoSessionBitfield.begin(), kNoSessionBitfield.end());
    return m.msg_type == kMsgHello ? std::vector<WireMessage>{{kMsgBitfieldResp, no_session}} : std::vector<WireMessage>{};
  });
  auto p = add_peer("full", full.port());
  (void)rt.block_on(replace_have(*p, Bytes(chunk_count(), 1)));
  // One strike short of kUsableStrikeLimit, so a strike from the refusal would have made the peer
  // unusable; the unchanged count shows that none was taken.
  p->strikes = kUsableStrikeLimit - 1;
  const ChunkRequestOutcome out = request("full", 0);
  ASSERT_TRUE(std::holds_alternative<chunk_outcome::IoError>(out));
  EXPECT_EQ(std::get<chunk_outcome::IoError>(out).text, peer_busy_error().message());
  EXPECT_EQ(p->strikes.load(), kUsableStrikeLimit - 1);
  EXPECT_EQ(full.requests(), 0);
  EXPECT_TRUE(backing_off(*p));
  // While busy_until lies ahead, snapshot_usable_peers leaves the peer out even though it holds
  // every chunk.
  auto snapshot = rt.block_on(snapshot_usable_peers(*table));
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->empty()) << "not picked during its pause";
  // Clearing busy_until ends the pause at once, with no waiting in the test.
  p->busy_until = 0;
  snapshot = rt.block_on(snapshot_usable_peers(*table));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 1u) << "picked again after it";
}

TEST_F(ClientSideTest, RequestsShareThePeersOneConnection) {
  // Eight requests at once, as the eight workers would make them, and a refresh between
  // them: the peer sees one connection and one HELLO, and every chunk arrives.
  ScriptedPeer good(rt.executor(), serving([&](const Digest32& d) { return honest(d); }));
  auto g = add_peer("good", good.port());
  // All eight requests are spawned before any is joined, so they overlap on the link. The refresh
  // then runs while they are pending, and the same single connection must serve it too.
  auto outcomes = rt.block_on([&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<net::JoinHandle<ChunkRequestOutcome>> requests;
    // i % chunk_count() wraps the indices, so some chunks may be asked for more than once.
    for (std::uint64_t i = 0; i < 8; ++i) requests.push_back(net::spawn(ex, request_chunk(*table, ctx, "good", i % chunk_count())));
    co_await refresh_one_peer(ctx, g);
    std::vector<std::size_t> kinds;
    for (const auto& r : requests) kinds.push_back((co_await r.join())->index());
    co_return kinds;
  }());
  ASSERT_TRUE(outcomes);
  // Each entry is the variant index of one outcome; eight zeros mean eight Data outcomes.
  EXPECT_EQ(*outcomes, std::vector<std::size_t>(8, 0));  // all Data
  EXPECT_EQ(good.connections(), 1);
  EXPECT_EQ(good.requests(), 8);
  EXPECT_EQ(g->in_flight.load(), 0u);
  EXPECT_EQ(g->have_count.load(), chunk_count());
}

// Starts `count` requests for chunks 0, 1, ... (modulo the chunk count) to `peer_id` at
// once, as the workers would, and waits for them all.
asio::awaitable<std::vector<ChunkRequestOutcome>> requests_at_once(PeerTable& table, const OutboundContext& ctx,
                                                                   std::string peer_id, std::uint64_t count) {
  // Spawning every request before joining any makes them all wait on the link together. Each join
  // result is dereferenced, so a request that ended without a value is not expected here.
  auto ex = co_await asio::this_coro::executor;
  std::vector<net::JoinHandle<ChunkRequestOutcome>> running;
  const std::uint64_t chunks = ctx.index->unique_chunks.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    running.push_back(net::spawn(ex, request_chunk(table, ctx, peer_id, i % chunks)));
  }
  std::vector<ChunkRequestOutcome> out;
  for (const auto& r : running) out.push_back(*(co_await r.join()));
  co_return out;
}

TEST_F(ClientSideTest, PipelinedRepliesAreCheckedAgainstTheirOwnRequest) {
  // The peer answers only once both requests are in, and in the wrong order: each
  // request gets the other's chunk, which must not pass for its own.
  std::vector<Digest32> asked;
  // The handler records each digest asked for; it stays silent on the first and, on the second,
  // sends both correct replies in reverse order over the one connection.
  ScriptedPeer swapped(rt.executor(), [&, n = chunk_count()](const WireMessage& m) -> std::vector<WireMessage> {
    if (m.msg_type == kMsgHello) return {{kMsgBitfieldResp, Bytes(bitfield_length(n), 0xFF)}};
    Digest32 d{};
    std::copy(m.payload.begin(), m.payload.end(), d.begin());
    asked.push_back(d);
    if (asked.size() < 2) return {};
    // Replies are matched to requests by their order on the link, so each request reads the chunk
    // of the other and its digest check fails.
    return {honest(asked[1]), honest(asked[0])};
  });
  auto p = add_peer("swapped", swapped.port());
  auto out = rt.block_on(requests_at_once(*table, ctx, "swapped", 2));
  ASSERT_TRUE(out);
  for (const ChunkRequestOutcome& o : *out) {
    ASSERT_TRUE(std::holds_alternative<chunk_outcome::ProtocolError>(o)) << o.index();
    EXPECT_EQ(std::get<chunk_outcome::ProtocolError>(o).text, "CHUNK_DATA header hash mismatch");
  }
  EXPECT_EQ(swapped.connections(), 1);
  EXPECT_EQ(p->in_flight.load(), 0u);
}

TEST_F(ClientSideTest, ConnectionLostUnderSeveralRequestsFailsThemAllForOneStrike) {
  // The peer hangs up once three requests wait on the connection; afterwards it
  // serves a new connection honestly.
  int requests = 0;
  // The request counter is shared across connections: the first two requests get nothing, the
  // third makes the peer hang up, and from the fourth on every request, now on a new connection,
  // is served honestly.
  ScriptedPeer flaky(rt.executor(), [&, n = chunk_count()](const WireMessage& m) -> std::vector<WireMessage> {
    if (m.msg_type == kMsgHello) return {{kMsgBitfieldResp, Bytes(bitfield_length(n), 0xFF)}};
    ++requests;
    if (requests < 3) return {};
    if (requests == 3) return {{ScriptedPeer::kHangUp, {}}};
    Digest32 d{};
    std::copy(m.payload.begin(), m.payload.end(), d.begin());
    return {honest(d)};
  });
  auto p = add_peer("flaky", flaky.port());
  // The outer result reports whether block_on completed, the inner one whether the three requests
  // finished within 5 s; an empty inner result means one was still waiting.
  auto out = rt.block_on(net::with_timeout(std::chrono::seconds(5), requests_at_once(*table, ctx, "flaky", 3)));
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << "a request was left waiting";
  for (const ChunkRequestOutcome& o : **out) EXPECT_TRUE(std::holds_alternative<chunk_outcome::IoError>(o)) << o.index();
  // Losing one connection under three requests is counted as a single strike.
  EXPECT_EQ(p->strikes.load(), 1u);
  EXPECT_EQ(p->in_flight.load(), 0u);
  // The next request opens a new connection.
  EXPECT_TRUE(std::holds_alternative<chunk_outcome::Data>(request("flaky", 0)));
  // The broken link is not reused: the request opens a second connection, and its success resets
  // the strikes.
  EXPECT_EQ(flaky.connections(), 2);
  EXPECT_EQ(p->strikes.load(), 0u);
}

TEST_F(ClientSideTest, AConnectionCarriesAtMostItsBoundOfRequests) {
  const std::size_t n = chunk_count();
  ScriptedPeer silent(rt.executor(), [n](const WireMessage& m) {
    return m.msg_type == kMsgHello ? std::vector<WireMessage>{{kMsgBitfieldResp, Bytes(bitfield_length(n), 0xFF)}}
                                   : std::vector<WireMessage>{};
  });
  add_peer("silent", silent.port());
  std::vector<net::JoinHandle<ChunkRequestOutcome>> running;
  // Two more requests than one link carries, all started together on the runtime.
  for (std::size_t i = 0; i < kMaxLinkRequests + 2; ++i) running.push_back(rt.spawn(request_chunk(*table, ctx, "silent", i % n)));
  // Polls for up to one second, in 10 ms steps, until the peer has received the bound's worth of
  // requests.
  for (int i = 0; i < 100 && silent.requests() < static_cast<int>(kMaxLinkRequests); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for any request too many
  EXPECT_EQ(silent.requests(), static_cast<int>(kMaxLinkRequests));
  // The excess requests wait on the same link rather than opening a second connection.
  EXPECT_EQ(silent.connections(), 1);
  // Every request is aborted, then waited on, so none outlives the ScriptedPeer and the fixture.
  for (const auto& r : running) r.abort();
  for (const auto& r : running) (void)r.wait();
}

TEST_F(ClientSideTest, SlowHandshakeOnANewConnectionIsATransportFailureNotABan) {
  // The bitfield comes after the handshake's 1.5 s: read as the reply to CHUNK_REQ it
  // would look like a protocol breach and ban an honest peer.
  ScriptedPeer slow(rt.executor(), [this](const WireMessage& m) -> std::vector<WireMessage> {
    if (m.msg_type == kMsgHello) {
      // Sleeps 300 ms past the handshake limit, so the bitfield always arrives too late.
      std::this_thread::sleep_for(kHandshakeReplyTimeout + std::chrono::milliseconds(300));
      return {{kMsgBitfieldResp, Bytes(bitfield_length(chunk_count()), 0xFF)}};
    }
    Digest32 d{};
    std::copy(m.payload.begin(), m.payload.end(), d.begin());
    return {honest(d)};
  });
  auto p = add_peer("slow", slow.port());
  const ChunkRequestOutcome out = request("slow", 0);
  ASSERT_TRUE(std::holds_alternative<chunk_outcome::IoError>(out));
  EXPECT_EQ(std::get<chunk_outcome::IoError>(out).text, "Timed out waiting for BITFIELD_RESP");
  EXPECT_EQ(p->strikes.load(), 1u);
  EXPECT_EQ(p->served.load(), 0u);
  // No CHUNK_REQ is written until the handshake completes, and after a timed-out handshake none is
  // written at all.
  EXPECT_EQ(slow.requests(), 0);
  auto cached =
      rt.block_on(has_usable_link(*p));
  // The link of the timed-out handshake is not left cached for the next request.
  EXPECT_FALSE(*cached);
}

TEST_F(ClientSideTest, CancelledRequestDropsItsCachedStreamAndInFlightMark) {
  // The peer takes the request but never answers; the sync's end cancels the worker.
  const std::size_t n = chunk_count();
  ScriptedPeer silent(rt.executor(), [n](const WireMessage& m) {
    return m.msg_type == kMsgHello ? std::vector<WireMessage>{{kMsgBitfieldResp, Bytes(bitfield_length(n), 0xFF)}}
                                   : std::vector<WireMessage>{};
  });
  auto p = add_peer("silent", silent.port());
  auto finished =
      rt.block_on(net::with_timeout(std::chrono::milliseconds(400), request_chunk(*table, ctx, "silent", 0)));
  ASSERT_TRUE(finished);
  // The block_on succeeded, but its inner value is empty because the limit expired before the
  // request ended.
  EXPECT_FALSE(finished->has_value());
  EXPECT_EQ(p->in_flight.load(), 0u);
  // A stream left between the request and its reply must not serve the next request.
  auto cached =
      rt.block_on(has_usable_link(*p));
  EXPECT_FALSE(*cached);
}

TEST_F(ClientSideTest, WorkerFetchesEveryChunkFromAnHonestPeer) {
  ScriptedPeer good(rt.executor(), serving([&](const Digest32& d) { return honest(d); }));
  add_peer("good", good.port());
  auto state = UiSharedState::create();
  auto shared = std::make_shared<DownloadShared>(chunk_count(), std::vector<std::size_t>{});
  refresh();
  // The worker takes the store, the shared download state, the peer table, the context, the UI
  // state and seed 99. The refresh before it lets the worker see that the peer holds every chunk.
  P2pWorkerInputs in{store, shared, table, ctx, state, 99};
  auto done = rt.block_on(net::with_timeout(std::chrono::seconds(20), p2p_worker(in)));
  ASSERT_TRUE(done);
  // An empty inner value would mean the 20 s limit stopped the worker before it had fetched every
  // chunk.
  ASSERT_TRUE(*done) << "worker did not finish";
  EXPECT_EQ(store->present_count(), chunk_count());
  EXPECT_EQ(state->chunks_from_p2p.load(), chunk_count());
  EXPECT_EQ(state->done_chunks.load(), chunk_count());
  // The byte count equals the file's full 48000 bytes, not the compressed size.
  EXPECT_EQ(state->bytes_from_p2p.load(), 48000u);
  EXPECT_EQ(state->rejected_corrupt.load(), 0u);
  EXPECT_EQ(good.connections(), 1);
  // After the worker returns, no chunk is left marked as in flight.
  EXPECT_TRUE(
      rt.block_on([&]() -> asio::awaitable<bool> { co_return (co_await shared->p2p_in_flight.lock())->empty(); }())
          .value());
}

// Each bad reply is expected to cost the peer its place in the table: exactly one request reaches
// it, the reply is counted as rejected, the peer moves into the ban list, and nothing is written
// to the store.
TEST_F(ClientSideTest, BadRepliesBanThePeerAndCountAsRejected) {
  struct Case {
    const char* name;
    std::function<WireMessage(const Digest32&)> reply;
  };
  const std::array cases{
      Case{"data that fails the check",
           [](const Digest32& d) {
             Bytes p(d.begin(), d.end());
             // The header names the digest that was asked for, but the payload compresses 100
             // bytes of 7, which are not that chunk's data, so the reply fails only the check
             // after decompression.
             const Bytes junk = test::zstd_level3(Bytes(100, 7));
             p.insert(p.end(), junk.begin(), junk.end());
             return WireMessage{kMsgChunkData, p};
           }},
      Case{"reply under another digest",
           [](const Digest32&) {
             // Forty bytes of 1: long enough for a header, but its first 32 bytes are not the
             // digest that was asked for.
             return WireMessage{kMsgChunkData, Bytes(40, 1)};
           }},
      Case{"reply of another type",
           [](const Digest32&) {
             return WireMessage{kMsgBitfieldResp, {}};
           }},
  };
  for (const Case& c : cases) {
    auto t = std::make_shared<PeerTable>();
    // Each case gets a fresh table, assigned to the fixture's member so that add_peer and refresh
    // use it; otherwise the ban from the previous case would carry over.
    table = t;
    ScriptedPeer bad(rt.executor(), serving(c.reply));
    add_peer("bad", bad.port());
    auto state = UiSharedState::create();
    auto shared = std::make_shared<DownloadShared>(chunk_count(), std::vector<std::size_t>{});
    refresh();
    P2pWorkerInputs in{store, shared, t, ctx, state, 1};
    // Without a usable peer the worker idles; the limit ends it.
    auto done = rt.block_on(net::with_timeout(std::chrono::milliseconds(600), p2p_worker(in)));
    ASSERT_TRUE(done) << c.name;
    // Once its only peer is banned the worker idles, so it is the 600 ms limit that ends it, and
    // the inner result is empty.
    EXPECT_FALSE(*done) << c.name;
    EXPECT_EQ(state->rejected_corrupt.load(), 1u) << c.name;
    EXPECT_EQ(bad.requests(), 1) << c.name;
    auto banned = rt.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
      const bool in_banned = (co_await t->banned.read())->contains("bad");
      const bool in_peers = (co_await t->peers.read())->contains("bad");
      co_return std::pair{in_banned, in_peers};
    }());
    EXPECT_EQ(*banned, (std::pair{true, false})) << c.name;
    // The store is shared by all cases and must stay empty after each one.
    EXPECT_EQ(store->present_count(), 0u) << c.name;
  }
}

TEST_F(ClientSideTest, MissingRepliesCountAsChunkFailures) {
  // Every CHUNK_REQ gets CHUNK_MISSING, naming the digest that was asked for.
  ScriptedPeer missing(rt.executor(), serving([](const Digest32& d) {
                         return WireMessage{kMsgChunkMissing, Bytes(d.begin(), d.end())};
                       }));
  add_peer("missing", missing.port());
  auto state = UiSharedState::create();
  auto shared = std::make_shared<DownloadShared>(chunk_count(), std::vector<std::size_t>{});
  refresh();
  // The 800 ms limit ends the worker; its result is ignored because only the requests and failures
  // it leaves behind are checked.
  P2pWorkerInputs in{store, shared, table, ctx, state, 5};
  (void)rt.block_on(net::with_timeout(std::chrono::milliseconds(800), p2p_worker(in)));
  // Each chunk is asked once: its have byte is cleared after the answer.
  EXPECT_EQ(missing.requests(), static_cast<int>(chunk_count()));
  auto failures = rt.block_on(
      [&]() -> asio::awaitable<std::vector<std::uint64_t>> { co_return *(co_await shared->p2p_failures.lock()); }());
  // One failure is recorded per chunk, and none of them counts as corrupt.
  EXPECT_EQ(*failures, std::vector<std::uint64_t>(chunk_count(), 1));
  EXPECT_EQ(state->rejected_corrupt.load(), 0u);
}

}  // namespace
}  // namespace orv
