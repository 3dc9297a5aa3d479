#include "p2p_swarm/server.h"

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "p2p_swarm/swarm_fixture.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

TEST(IsLanIpTest, PrivateLinkLocalAndLoopbackRanges) {
  struct Case {
    const char* ip;
    bool lan;
  };
  const std::array cases = {
      Case{"10.1.2.3", true},         Case{"127.0.0.1", true},   Case{"192.168.1.20", true},
      Case{"169.254.0.9", true},      Case{"172.16.0.1", true},  Case{"172.31.255.255", true},
      Case{"172.15.0.1", false},      Case{"172.32.0.5", false}, Case{"192.169.1.1", false},
      Case{"8.8.8.8", false},         Case{"::1", true},         Case{"fe80::1", false},
      Case{"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lan_ip(asio::ip::make_address(c.ip)), c.lan) << c.ip;
}

TEST(HelloDescriptorTest, LanCallersGetOneLanAddress) {
  const TrackerPeerDescriptor lan = hello_descriptor({"1.0", "p", 40000}, asio::ip::make_address("192.168.1.20"), 9);
  EXPECT_EQ(lan.ip, "192.168.1.20");
  EXPECT_TRUE(lan.same_lan);
  EXPECT_EQ(lan.lan_addrs, std::vector<std::string>{"192.168.1.20:40000"});
  EXPECT_EQ(lan.total_chunks, 9u);
  EXPECT_EQ(lan.peer_short_id, 0u);
  EXPECT_FALSE(lan.is_seed);

  const TrackerPeerDescriptor remote = hello_descriptor({"1.0", "p", 40000}, asio::ip::make_address("172.32.0.5"), 9);
  EXPECT_FALSE(remote.same_lan);
  EXPECT_TRUE(remote.lan_addrs.empty());

  const TrackerPeerDescriptor v6 = hello_descriptor({"1.0", "p", 40000}, asio::ip::make_address("::1"), 9);
  EXPECT_EQ(v6.lan_addrs, std::vector<std::string>{"[::1]:40000"});
}

// One frame to send; `reply` says whether the server answers it.
struct Step {
  std::uint8_t type;
  std::vector<std::uint8_t> payload;
  bool reply = true;
};

asio::awaitable<std::vector<std::optional<WireMessage>>> converse(std::uint16_t port, std::vector<Step> steps) {
  tcp::socket socket = co_await test::connect_loopback(port);
  std::vector<std::optional<WireMessage>> replies;
  for (const Step& step : steps) {
    if (!co_await write_wire_frame(socket, step.type, step.payload)) break;
    if (step.reply) replies.push_back(co_await test::read_reply(socket));
  }
  co_return replies;
}

asio::awaitable<PeerMap> peers_of(std::shared_ptr<Swarm> swarm) {
  auto peers = co_await swarm->table.peers.read();
  co_return *peers;
}

asio::awaitable<TrackerPeerDescriptor> info_of(std::shared_ptr<Peer> peer) {
  auto info = co_await peer->info.read();
  co_return *info;
}

asio::awaitable<void> insert_peer(std::shared_ptr<Swarm> swarm, std::string id, std::shared_ptr<Peer> peer) {
  auto peers = co_await swarm->table.peers.write();
  peers->emplace(std::move(id), std::move(peer));
}

std::vector<std::uint8_t> hello(const std::string& id, std::uint16_t port) {
  return test::bytes_of(write_hello_payload({"1.0.0", id, port}));
}

std::vector<std::uint8_t> digest_bytes(const Digest32& d) {
  return {d.begin(), d.end()};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    listener_ = rt_.spawn(listener_loop(std::move(acceptor), swarm_));
  }
  void TearDown() override { swarm_->stop_flag(); }

  std::vector<std::optional<WireMessage>> converse(std::vector<Step> steps) {
    auto r = rt_.block_on(orv::converse(port_, std::move(steps)));
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : std::vector<std::optional<WireMessage>>{};
  }
  PeerMap peers() { return *rt_.block_on(peers_of(swarm_)); }

  net::Runtime rt_{4};
  test::SwarmRelease release_;
  std::shared_ptr<Swarm> swarm_ = test::hand_built_swarm(release_.store);
  std::uint16_t port_ = 0;
  net::JoinHandle<void> listener_;
};

// Every HELLO is answered with the bitfield; only a usable newcomer joins the table.
TEST_F(ServerTest, HelloIsAlwaysAnsweredAndOnlyUsableNewcomersJoin) {
  ASSERT_TRUE(rt_.block_on(ban_peer(swarm_->table, "hv-peer-banned")));
  const std::string longest_id(kMaxHelloPeerIdBytes, 'l');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* joins;  // the id that enters the table, or nullptr
  };
  const std::array cases = {
      Case{"new_peer", hello("hv-peer-new", 41000), "hv-peer-new"},
      Case{"array_form", test::bytes_of(R"(["1.0.0","hv-peer-array",41001])"), "hv-peer-array"},
      Case{"port_zero", hello("hv-peer-zero", 0), nullptr},
      Case{"empty_id", hello("", 41002), nullptr},
      Case{"own_id", hello(swarm_->peer_id, 41003), nullptr},
      Case{"banned", hello("hv-peer-banned", 41004), nullptr},
      Case{"not_json", test::bytes_of("nonsense"), nullptr},
      Case{"duplicate_key", test::bytes_of(R"({"peerId":"a","peerId":"b","tcpPort":5})"), nullptr},
      Case{"longest_id", hello(longest_id, 41005), longest_id.c_str()},
      Case{"id_too_long", hello(longest_id + "x", 41006), nullptr},
  };
  const Bytes bitfield = release_.store->have_bitfield();
  ASSERT_EQ(bitfield, (Bytes{0xFF, 0x01}));
  std::size_t expected_peers = 0;
  for (const auto& c : cases) {
    const auto replies = converse({{kMsgHello, c.payload}});
    ASSERT_EQ(replies.size(), 1u) << c.name;
    ASSERT_TRUE(replies[0]) << c.name;
    EXPECT_EQ(replies[0]->msg_type, kMsgBitfieldResp) << c.name;
    EXPECT_EQ(replies[0]->payload, bitfield) << c.name;
    if (c.joins != nullptr) ++expected_peers;
    const PeerMap now = peers();
    EXPECT_EQ(now.size(), expected_peers) << c.name;
    if (c.joins != nullptr) {
      EXPECT_TRUE(now.contains(c.joins)) << c.name;
    }
  }
  const TrackerPeerDescriptor info = *rt_.block_on(info_of(peers().at("hv-peer-new")));
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.tcp_port, 41000);
  EXPECT_TRUE(info.same_lan);
  EXPECT_EQ(info.lan_addrs, std::vector<std::string>{"127.0.0.1:41000"});
  EXPECT_EQ(info.total_chunks, 9u);
}

TEST_F(ServerTest, KnownPeerIsLeftUntouched) {
  TrackerPeerDescriptor d;
  d.peer_id = "hv-peer-known";
  d.ip = "10.9.9.9";
  d.tcp_port = 7;
  auto known = Peer::create(d, 9);
  known->strikes = 2;
  ASSERT_TRUE(rt_.block_on(insert_peer(swarm_, d.peer_id, known)));

  const auto replies = converse({{kMsgHello, hello("hv-peer-known", 41000)}, {kMsgHello, hello("hv-peer-known", 1)}});
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) EXPECT_EQ(r->msg_type, kMsgBitfieldResp);
  EXPECT_EQ(peers().at("hv-peer-known"), known);
  EXPECT_EQ(rt_.block_on(info_of(known))->ip, "10.9.9.9");
  EXPECT_EQ(known->strikes.load(), 2u);
}

// Callers cannot grow the table without end: once it is full a HELLO is still
// answered but its sender is not entered.
TEST_F(ServerTest, HelloAddsNoPeerToAFullTable) {
  for (std::size_t i = 0; i < kMaxPeersFromHello; ++i) {
    TrackerPeerDescriptor d;
    d.peer_id = "hv-peer-" + std::to_string(i);
    ASSERT_TRUE(rt_.block_on(insert_peer(swarm_, d.peer_id, Peer::create(d, 9))));
  }
  const auto replies = converse({{kMsgHello, hello("hv-peer-late", 41000)}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->msg_type, kMsgBitfieldResp);
  EXPECT_EQ(peers().size(), kMaxPeersFromHello);
  EXPECT_FALSE(peers().contains("hv-peer-late"));
}

// Requests are served with or without a HELLO; frames of other types are ignored.
TEST_F(ServerTest, ServesChunksAndCountsUploads) {
  const UniqueChunk& c0 = release_.chunk(0);
  const UniqueChunk& c1 = release_.chunk(1);
  const Digest32 foreign = sha256(std::string_view("not in this release"));
  const auto replies = converse({{kMsgChunkReq, digest_bytes(c0.digest)},
                                 {kMsgChunkReq, digest_bytes(foreign)},
                                 {9, test::bytes_of("ignored"), false},
                                 {kMsgChunkData, digest_bytes(c0.digest), false},
                                 {kMsgChunkReq, digest_bytes(c1.digest)}});
  ASSERT_EQ(replies.size(), 3u);
  const auto data_of = [&](const UniqueChunk& c) {
    Bytes expected = digest_bytes(c.digest);
    const Bytes& z = release_.rel.compressed.at(c.digest);
    expected.insert(expected.end(), z.begin(), z.end());
    return WireMessage{kMsgChunkData, expected};
  };
  EXPECT_EQ(replies[0], data_of(c0));
  EXPECT_EQ(replies[1], (WireMessage{kMsgChunkMissing, digest_bytes(foreign)}));
  EXPECT_EQ(replies[2], data_of(c1));
  // A reply is counted once its write has completed, which may be just after the
  // caller has read it.
  for (int i = 0; i < 250 && swarm_->chunks_uploaded.load() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(swarm_->chunks_uploaded.load(), 2u);
  EXPECT_EQ(swarm_->bytes_uploaded.load(),
            release_.rel.compressed.at(c0.digest).size() + release_.rel.compressed.at(c1.digest).size());
}

TEST_F(ServerTest, SeedingOffServesNothingButStillLearnsPeers) {
  swarm_->set_seeding(false);
  const Digest32 d0 = release_.chunk(0).digest;
  const auto replies = converse({{kMsgHello, hello("hv-peer-x", 41000)}, {kMsgChunkReq, digest_bytes(d0)}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (WireMessage{kMsgBitfieldResp, {0, 0}}));
  EXPECT_EQ(replies[1], (WireMessage{kMsgChunkMissing, digest_bytes(d0)}));
  EXPECT_EQ(swarm_->chunks_uploaded.load(), 0u);
  EXPECT_EQ(swarm_->bytes_uploaded.load(), 0u);
  EXPECT_TRUE(peers().contains("hv-peer-x"));
}

TEST_F(ServerTest, RequestOfWrongLengthClosesTheConnectionWithoutReply) {
  for (std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    const auto replies = converse({{kMsgChunkReq, std::vector<std::uint8_t>(length, 0xAB)}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].has_value()) << "length " << length;
  }
}

// The listener waits in accept when the flag is set, and still lets the port go.
TEST_F(ServerTest, StopEndsTheListenerAndFreesThePort) {
  ASSERT_EQ(converse({{kMsgHello, hello("p", 1)}}).size(), 1u);
  std::this_thread::sleep_for(50ms);
  swarm_->stop_flag();
  for (int i = 0; i < 100 && !listener_.is_finished(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(listener_.is_finished());
  auto ended = listener_.wait();
  EXPECT_TRUE(ended) << ended.error().chain();
  auto refused = rt_.block_on(test::connect_loopback(port_));
  EXPECT_FALSE(refused.has_value());
}

// Connections held open from one address (each waits in its first frame).
asio::awaitable<std::vector<tcp::socket>> open_connections(std::uint16_t port, std::size_t n) {
  std::vector<tcp::socket> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(co_await test::connect_loopback(port));
  co_return out;
}

// Whether the server closed `socket` within `wait` without a reply: end of stream, or a
// reset when it closed with our bytes unread.
asio::awaitable<bool> closed_by_server(tcp::socket& socket, std::chrono::milliseconds wait = 2s) {
  std::array<std::uint8_t, 1> byte{};
  auto read = [&]() -> asio::awaitable<std::error_code> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(byte), asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  std::optional<std::error_code> ec = co_await net::with_timeout(wait, read());
  co_return ec && (*ec == asio::error::eof || *ec == asio::error::connection_reset);
}

// Waits (at most 5 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(20ms);
  return done();
}

// Callers that open connections and never finish a frame hold at most the per-address
// session cap; the connection past it is closed at once, and the sessions' slots come
// back when they end.
TEST_F(ServerTest, SessionsFromOneAddressAreCapped) {
  auto held = rt_.block_on(open_connections(port_, kMaxInboundSessionsPerAddress + 1));
  ASSERT_TRUE(held);
  ASSERT_TRUE(eventually([&] { return swarm_->inbound.open_sessions() == kMaxInboundSessionsPerAddress; }));
  auto last = rt_.block_on(closed_by_server(held->back()));
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last) << "the connection past the cap is closed";
  EXPECT_EQ(swarm_->inbound.open_sessions(), kMaxInboundSessionsPerAddress);
  // A caller past the cap that speaks hears that there is no session for it (wire.h):
  // its HELLO gets the no-session bitfield, a request after it an empty CHUNK_MISSING,
  // then the connection closes; it does not join the table.
  const auto refused = converse({{kMsgHello, hello("hv-peer-refused", 41000)},
                                 {kMsgChunkReq, digest_bytes(release_.chunk(0).digest)},
                                 {kMsgHello, hello("hv-peer-refused", 41000)}});
  ASSERT_GE(refused.size(), 2u);  // the third frame may not even be written
  EXPECT_EQ(refused[0], (WireMessage{kMsgBitfieldResp, test::bytes_of(kNoSessionBitfield)}));
  EXPECT_EQ(refused[1], (WireMessage{kMsgChunkMissing, {}}));
  if (refused.size() == 3) {
    EXPECT_FALSE(refused[2].has_value()) << "closed after two answers";
  }
  EXPECT_FALSE(peers().contains("hv-peer-refused"));
  held->clear();
  ASSERT_TRUE(eventually([&] { return swarm_->inbound.open_sessions() == 0; }));
  EXPECT_EQ(converse({{kMsgHello, hello("hv-peer-after", 41000)}}).size(), 1u) << "a caller is served again";
}

// Callers that announce the largest HELLO and trickle it cannot make the server hold
// more than its byte budget: the session whose frame does not fit is closed.
TEST_F(ServerTest, LargeFramesBeingReadStayWithinTheBudget) {
  const std::size_t fit = kInboundByteBudget / MAX_WIRE_PAYLOAD;
  ASSERT_LT(fit, kMaxInboundSessionsPerAddress) << "the test needs the budget to run out first";
  auto held = rt_.block_on([&]() -> asio::awaitable<std::vector<tcp::socket>> {
    std::vector<tcp::socket> out = co_await open_connections(port_, fit + 1);
    const auto header = encode_wire_header(kMsgHello, MAX_WIRE_PAYLOAD);
    for (auto& s : out) {
      co_await asio::async_write(s, asio::buffer(*header), asio::use_awaitable);
      const std::array<std::uint8_t, 1> brace{'{'};
      co_await asio::async_write(s, asio::buffer(brace), asio::use_awaitable);
    }
    co_return out;
  }());
  ASSERT_TRUE(held);
  ASSERT_TRUE(eventually([&] { return swarm_->inbound.reserved_bytes() == fit * MAX_WIRE_PAYLOAD; }));
  std::size_t closed = 0;
  for (auto& s : *held) {
    auto c = rt_.block_on(closed_by_server(s, 300ms));
    if (c && *c) ++closed;
  }
  EXPECT_EQ(closed, 1u);
  EXPECT_LE(swarm_->inbound.reserved_bytes(), kInboundByteBudget);
  held->clear();
  ASSERT_TRUE(eventually([&] { return swarm_->inbound.reserved_bytes() == 0; }));
}

// A connection from `source` (a loopback address of ours) to the server.
asio::awaitable<tcp::socket> connect_from(const char* source, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

// Whether a HELLO on `socket` is answered with a bitfield.
asio::awaitable<bool> hello_answered(tcp::socket& socket, const std::string& id) {
  if (!co_await write_wire_frame(socket, kMsgHello, hello(id, 41000))) co_return false;
  const std::optional<WireMessage> reply = co_await test::read_reply(socket);
  co_return reply && reply->msg_type == kMsgBitfieldResp;
}

// A full table of sessions that ask for nothing (from four other addresses) gives way:
// a newcomer is served, in the place of the session idle longest.
TEST_F(ServerTest, FullTableGivesWayToANewcomer) {
  const std::array sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // An even share per address: none of them reaches the per-address cap.
  static_assert(kMaxInboundSessions % sources.size() == 0 &&
                kMaxInboundSessions / sources.size() <= kMaxInboundSessionsPerAddress);
  auto held = rt_.block_on([&]() -> asio::awaitable<std::vector<tcp::socket>> {
    std::vector<tcp::socket> out;
    for (std::size_t i = 0; i < kMaxInboundSessions; ++i) out.push_back(co_await connect_from(sources[i % 4], port_));
    co_return out;
  }());
  ASSERT_TRUE(held);
  ASSERT_TRUE(eventually([&] { return swarm_->inbound.open_sessions() == kMaxInboundSessions; }));
  std::this_thread::sleep_for(50ms);  // every holder has registered how it is ended
  auto served = rt_.block_on([&]() -> asio::awaitable<bool> {
    tcp::socket newcomer = co_await test::connect_loopback(port_);
    co_return co_await hello_answered(newcomer, "hv-peer-newcomer");
  }());
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served) << "the newcomer was refused";
  auto first_closed = rt_.block_on(closed_by_server(held->front()));
  ASSERT_TRUE(first_closed);
  EXPECT_TRUE(*first_closed) << "the session idle longest gave way";
  EXPECT_LE(swarm_->inbound.open_sessions(), kMaxInboundSessions);
}

// Only frames that ask for something keep a session open: a caller that sends a
// header-only frame of any other kind (or of an unknown kind) well within the idle
// limit, over and over, is still ended once the limit passes; one that asks for its
// bitfield as often is kept.
TEST_F(ServerTest, OnlyRequestsKeepASessionOpen) {
  constexpr auto kLimit = 400ms;
  swarm_->inbound_idle_limit = kLimit;
  struct Case {
    const char* name;
    std::uint8_t type;
    bool kept;
  };
  const std::array cases = {
      Case{"HELLO", kMsgHello, true},
      Case{"a bitfield sent to the server", kMsgBitfieldResp, false},
      Case{"chunk data nobody asked for", kMsgChunkData, false},
      Case{"CHUNK_MISSING", kMsgChunkMissing, false},
      Case{"an unknown kind", 0x7e, false},
  };
  for (const Case& c : cases) {
    auto ended = rt_.block_on([&]() -> asio::awaitable<bool> {
      tcp::socket socket = co_await test::connect_loopback(port_);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // Three limits' worth of frames, one every quarter limit (bounded: 12 frames).
      for (int i = 0; i < 12; ++i) {
        const std::vector<std::uint8_t> payload =
            c.type == kMsgHello ? hello("hv-peer-chatty", 41000) : std::vector<std::uint8_t>{};
        if (!co_await write_wire_frame(socket, c.type, payload)) co_return true;
        if (c.type == kMsgHello && !co_await test::read_reply(socket)) co_return true;
        pause.expires_after(kLimit / 4);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return co_await closed_by_server(socket, 200ms);
    }());
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(!*ended, c.kept) << c.name;
  }
}

// A capped seeder with many requests waiting for the limiter: the waits hold none of
// the byte budget, so requests that fit once granted are all served; a request whose
// bytes find no room even then hears CHUNK_MISSING and the session goes on.
TEST(ServerBudgetTest, RequestsWaitingForTheCapAreNotCut) {
  net::Runtime rt{4};
  test::SwarmRelease release;
  constexpr std::uint32_t kCapKbps = 2;  // 300-byte chunks: several per second
  auto swarm = test::hand_built_swarm(release.store, kCapKbps);
  ASSERT_TRUE(rt.block_on(swarm->upload_limiter->acquire(static_cast<std::uint64_t>(UPLOAD_BURST_FLOOR))));
  tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  rt.spawn(listener_loop(std::move(acceptor), swarm));
  std::size_t largest = 0;
  for (const auto& c : release.rel.index->unique_chunks) largest = std::max<std::size_t>(largest, c.zstd_size);

  // Room for two chunks: with the room taken before the wait, the others were cut.
  std::optional<InboundLimits::Lease> pressure = swarm->inbound.reserve_bytes(kInboundByteBudget - 2 * largest);
  ASSERT_TRUE(pressure);
  constexpr std::size_t kRequests = 6;
  auto replies = rt.block_on([&]() -> asio::awaitable<std::vector<std::optional<WireMessage>>> {
    std::vector<tcp::socket> sockets;
    for (std::size_t i = 0; i < kRequests; ++i) {
      sockets.push_back(co_await test::connect_loopback(port));
      (void)co_await write_wire_frame(sockets.back(), kMsgChunkReq, digest_bytes(release.chunk(i).digest));
    }
    std::vector<std::optional<WireMessage>> out;
    for (auto& s : sockets) {
      auto frame = co_await net::with_timeout(20s, read_wire_frame(s));
      out.push_back(frame && *frame ? std::optional<WireMessage>(std::move(**frame)) : std::nullopt);
    }
    co_return out;
  }());
  ASSERT_TRUE(replies);
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE((*replies)[i]) << "request " << i << " was cut";
    EXPECT_EQ((*replies)[i]->msg_type, kMsgChunkData) << i;
  }

  // No room at all: CHUNK_MISSING, and the caller is still served afterwards.
  for (int i = 0; i < 250 && swarm->inbound.reserved_bytes() > kInboundByteBudget - 2 * largest; ++i) {
    std::this_thread::sleep_for(20ms);  // the last replies give their room back
  }
  const std::optional<InboundLimits::Lease> rest = swarm->inbound.reserve_bytes(2 * largest);
  ASSERT_TRUE(rest);
  const Digest32 d0 = release.chunk(0).digest;
  auto missing = rt.block_on(converse(port, {{kMsgChunkReq, digest_bytes(d0)}, {kMsgHello, hello("p", 1)}}));
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 2u);
  EXPECT_EQ((*missing)[0], (WireMessage{kMsgChunkMissing, digest_bytes(d0)}));
  ASSERT_TRUE((*missing)[1]);
  EXPECT_EQ((*missing)[1]->msg_type, kMsgBitfieldResp);
  swarm->stop_flag();
}

// Under a small cap the server paces its replies: past the first burst the bytes go
// out no faster than the cap.
TEST(ServerPacingTest, UploadsFollowTheCap) {
  net::Runtime rt{2};
  test::TempDir dir;
  const std::vector<std::size_t> sizes(6, 100 * 1024);
  test::TestRelease rel = test::make_release({{"a.bin", test::pseudo_random_bytes(5, 600 * 1024), sizes}});
  auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  test::fill_cache(rel, *store);
  constexpr std::uint32_t kCapKbps = 256;  // 256 KiB/s, the burst is the 256 KiB floor
  auto swarm = test::hand_built_swarm(store, kCapKbps);
  tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  rt.spawn(listener_loop(std::move(acceptor), swarm));
  std::vector<Step> steps;
  std::uint64_t total = 0;
  for (const auto& chunk : rel.index->unique_chunks) {
    steps.push_back({kMsgChunkReq, digest_bytes(chunk.digest)});
    total += rel.compressed.at(chunk.digest).size();
  }
  const auto start = std::chrono::steady_clock::now();
  auto replies = rt.block_on(converse(port, steps));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  swarm->stop_flag();
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), steps.size());
  for (const auto& r : *replies) ASSERT_TRUE(r && r->msg_type == kMsgChunkData);
  ASSERT_GT(total, 2 * UPLOAD_BURST_FLOOR);
  // The bytes beyond the burst at 256 KiB/s: a lower bound only, so a slow machine passes.
  const double least_seconds = (static_cast<double>(total) - UPLOAD_BURST_FLOOR) / (kCapKbps * 1024.0);
  EXPECT_GE(std::chrono::duration<double>(elapsed).count(), 0.9 * least_seconds);
}

// Requests sent one behind the other without waiting for replies (as a peer keeps
// several on its one connection) are answered in their order, a missing chunk and a
// HELLO among them in their places, and every chunk is counted once.
TEST_F(ServerTest, RequestsSentAtOnceAreAnsweredInTheirOrder) {
  const Digest32 foreign = sha256(std::string_view("not in this release"));
  std::vector<std::vector<std::uint8_t>> asked;
  for (std::size_t i : {3, 0, 8}) asked.push_back(digest_bytes(release_.chunk(i).digest));
  asked.insert(asked.begin() + 1, digest_bytes(foreign));
  auto replies = rt_.block_on([&]() -> asio::awaitable<std::vector<std::optional<WireMessage>>> {
    tcp::socket socket = co_await test::connect_loopback(port_);
    // Twice over, with a HELLO in the middle: more than a session prepares at once.
    for (int round = 0; round < 2; ++round) {
      for (const auto& d : asked) (void)co_await write_wire_frame(socket, kMsgChunkReq, d);
      if (round == 0) (void)co_await write_wire_frame(socket, kMsgHello, hello("hv-peer-rush", 41000));
    }
    std::vector<std::optional<WireMessage>> out;
    for (std::size_t i = 0; i < 2 * asked.size() + 1; ++i) out.push_back(co_await test::read_reply(socket));
    co_return out;
  }());
  ASSERT_TRUE(replies);
  ASSERT_GT(replies->size(), kInboundReadAhead);
  std::vector<WireMessage> expected;
  for (int round = 0; round < 2; ++round) {
    for (const auto& d : asked) {
      Digest32 digest{};
      std::copy(d.begin(), d.end(), digest.begin());
      if (digest == foreign) {
        expected.push_back({kMsgChunkMissing, d});
        continue;
      }
      Bytes data = d;
      const Bytes& z = release_.rel.compressed.at(digest);
      data.insert(data.end(), z.begin(), z.end());
      expected.push_back({kMsgChunkData, data});
    }
    if (round == 0) expected.push_back({kMsgBitfieldResp, release_.store->have_bitfield()});
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE((*replies)[i]) << "reply " << i;
    EXPECT_EQ((*replies)[i]->msg_type, expected[i].msg_type) << "reply " << i;
    EXPECT_EQ((*replies)[i]->payload, expected[i].payload) << "reply " << i;
  }
  EXPECT_TRUE(eventually([&] { return swarm_->chunks_uploaded.load() == 6; }));
}

// A release of 100 KiB chunks, whose replies fill the socket buffers quickly.
struct LargeChunkRelease {
  // As many chunks as a session prepares at once: any run of that many requests in turn
  // asks for each chunk once.
  static constexpr std::size_t kChunks = kInboundReadAhead;
  LargeChunkRelease()
      : rel(test::make_release({{"big.bin", test::pseudo_random_bytes(7, kChunks * 100 * 1024),
                                 std::vector<std::size_t>(kChunks, 100 * 1024)}})),
        store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {
    test::fill_cache(rel, *store);
  }
  std::size_t largest() const {
    std::size_t n = 0;
    for (const auto& c : rel.index->unique_chunks) n = std::max<std::size_t>(n, c.zstd_size);
    return n;
  }
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& c : rel.index->unique_chunks) n += c.zstd_size;
    return n;
  }
  test::TempDir dir;
  test::TestRelease rel;
  ChunkStorePtr store;
};

// A caller that sends requests and never reads the replies: once the socket buffers are
// full the session holds at most kInboundReadAhead chunks of the budget, however many
// requests wait behind them, and when the caller goes every byte comes back.
TEST(ServerReadAheadTest, ACallerThatDoesNotReadHoldsAtMostTheBound) {
  net::Runtime rt{4};
  LargeChunkRelease release;
  auto swarm = test::hand_built_swarm(release.store);
  tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  rt.spawn(listener_loop(std::move(acceptor), swarm));
  const std::size_t bound_bytes = kInboundReadAhead * release.largest();
  struct Case {
    const char* name;
    std::size_t requests;
    bool fills_the_buffers;  // enough replies to leave the session holding the bound
  };
  const std::array cases = {
      Case{"fewer than the bound", kInboundReadAhead / 2, false},
      Case{"exactly the bound", kInboundReadAhead, false},
      Case{"far more than the bound", 400, true},
  };
  for (const Case& c : cases) {
    auto socket = rt.block_on([&]() -> asio::awaitable<tcp::socket> {
      tcp::socket s(co_await asio::this_coro::executor);
      s.open(tcp::v4());
      s.set_option(asio::socket_base::receive_buffer_size(4096));
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      for (std::size_t i = 0; i < c.requests; ++i) {
        const Digest32& d = release.rel.index->unique_chunks[i % LargeChunkRelease::kChunks].digest;
        (void)co_await write_wire_frame(s, kMsgChunkReq, digest_bytes(d));
      }
      co_return s;
    }());
    ASSERT_TRUE(socket) << c.name;
    // Watch the budget until it has held still for a while (at most about 5 s).
    std::size_t most = 0;
    std::size_t last = 0;
    int still = 0;
    for (int i = 0; i < 250 && still < 15; ++i) {
      const std::size_t now = swarm->inbound.reserved_bytes();
      most = std::max(most, now);
      still = now == last ? still + 1 : 0;
      last = now;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(most, bound_bytes) << c.name;
    if (c.fills_the_buffers) {
      EXPECT_EQ(last, release.total()) << c.name << ": the session prepares the bound ahead";
    }
    socket->close();
    EXPECT_TRUE(eventually([&] { return swarm->inbound.reserved_bytes() == 0; })) << c.name;
    EXPECT_TRUE(eventually([&] { return swarm->inbound.open_sessions() == 0; })) << c.name;
  }
  swarm->stop_flag();
}

TEST(ServerWithoutChunksTest, MissingChunksAndEmptyRelease) {
  net::Runtime rt{2};
  test::SwarmRelease absent(/*complete=*/false);
  auto swarm = test::hand_built_swarm(absent.store);
  tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  rt.spawn(listener_loop(std::move(acceptor), swarm));
  const Digest32 d0 = absent.chunk(0).digest;
  auto replies = rt.block_on(converse(port, {{kMsgHello, hello("p", 1)}, {kMsgChunkReq, digest_bytes(d0)}}));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0], (WireMessage{kMsgBitfieldResp, {0, 0}}));
  EXPECT_EQ((*replies)[1], (WireMessage{kMsgChunkMissing, digest_bytes(d0)}));
  swarm->stop_flag();
}

}  // namespace
}  // namespace orv
