/*
 * Covers how outbound peer connections are chosen and opened. parse_socket_address accepts only
 * literal IP:port text. connect_candidates turns a tracker descriptor into an ordered list of
 * endpoints, each with its timeout. connect_to_peer tries the candidates, sets TCP no-delay on
 * success, and asks ctx.relay for help on failure in some cases. exchange_hello sends our hello
 * and reads the peer's bitfield. A ScriptedPeer on loopback answers each received message with the
 * replies its handler returns, and the fixture's relay callback records the short ids it is asked
 * for.
 */
#include "p2p_swarm/outbound.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "chunk_store/release_fixture.h"
#include "fastcdc/test_data.h"
#include "net/runtime.h"
#include "p2p_swarm/scripted_peer.h"

namespace orv {
namespace {

using asio::ip::tcp;
using test::ScriptedPeer;

tcp::endpoint ep(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

TEST(SocketAddressTest, AcceptsLiteralAddressesWithPortsOnly) {
  struct Case {
    const char* text;
    std::optional<tcp::endpoint> want;
  };
  // The port must be 1 to 65535 digits with no sign; IPv6 needs brackets and IPv4 must not have
  // them; host names are refused.
  const std::array cases{
      Case{"192.168.1.20:40000", ep("192.168.1.20", 40000)},
      Case{"[::1]:7", ep("::1", 7)},
      Case{"10.0.0.1:65535", ep("10.0.0.1", 65535)},
      Case{"10.0.0.1:65536", std::nullopt},
      Case{"10.0.0.1", std::nullopt},
      Case{"10.0.0.1:", std::nullopt},
      Case{"10.0.0.1:+80", std::nullopt},
      Case{"::1:80", std::nullopt},         // IPv6 needs brackets
      Case{"[10.0.0.1]:80", std::nullopt},  // IPv4 must not have them
      Case{"peer.example:80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_socket_address(c.text), c.want) << c.text;
}

// The fixed peer id is what appears in the connect failure message checked below.
TrackerPeerDescriptor descriptor(std::string ip, std::uint16_t port, bool same_lan, std::vector<std::string> lan) {
  TrackerPeerDescriptor d;
  d.peer_id = "hv-peer-0000000a-1";
  d.ip = std::move(ip);
  d.tcp_port = port;
  d.same_lan = same_lan;
  d.lan_addrs = std::move(lan);
  return d;
}

TEST(ConnectCandidatesTest, OrderTimeoutsAndFilters) {
  using C = ConnectCandidate;
  struct Case {
    const char* name;
    TrackerPeerDescriptor peer;
    std::vector<C> want;
  };
  // Off the LAN only the public endpoint is tried. On the same LAN, LAN entries come first in
  // given order; unparseable ones are dropped and repeats kept, and the public endpoint is left
  // out when it already appears among them. A loopback LAN entry counts only when the ip is
  // loopback too, and a public candidate needs a literal address and a nonzero port.
  const std::vector<Case> cases{
      {"off the LAN: LAN addresses never tried",
       descriptor("203.0.113.5", 4000, false, {"192.168.1.5:4000"}),
       {C{ep("203.0.113.5", 4000), kPublicConnectTimeout}}},
      {"same LAN: LAN first, bad entries skipped, duplicates kept, public deduplicated",
       descriptor("192.168.1.5", 4000, true, {"192.168.1.5:4001", "junk", "192.168.1.5:4001", "192.168.1.5:4000"}),
       {C{ep("192.168.1.5", 4001), kLanConnectTimeout}, C{ep("192.168.1.5", 4001), kLanConnectTimeout},
        C{ep("192.168.1.5", 4000), kLanConnectTimeout}}},
      {"loopback LAN address with a loopback ip",
       descriptor("127.0.0.1", 0, true, {"127.0.0.1:4000"}),
       {C{ep("127.0.0.1", 4000), kLanConnectTimeout}}},
      {"loopback LAN address skipped for another ip", descriptor("192.168.1.5", 0, true, {"127.0.0.1:4000"}), {}},
      {"host name is no public candidate", descriptor("peer.example", 4000, false, {}), {}},
      {"port 0 is no public candidate", descriptor("203.0.113.5", 0, false, {}), {}},
      {"IPv6 public address",
       descriptor("2001:db8::1", 9, false, {}),
       {C{ep("2001:db8::1", 9), kPublicConnectTimeout}}},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_candidates(c.peer), c.want) << c.name;
}

class OutboundTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the runtime, declared first, goes last.
  net::Runtime rt{2};  // first: outlives every socket of the fixture
  OutboundTest() {
    ctx = test::outbound_context(release.index);
    // Records each short id the connect path asks to be relayed to.
    ctx.relay = [this](std::uint32_t target) -> asio::awaitable<void> {
      relay_targets.push_back(target);
      co_return;
    };
  }

  // A release of a few chunks so bitfields have something to mark.
  test::TestRelease release =
      test::make_release({{"a.bin", test::pseudo_random_bytes(7, 40000), {9000, 9000, 9000, 13000}}});
  OutboundContext ctx;
  std::vector<std::uint32_t> relay_targets;  // touched only from the test's one task
};

TEST_F(OutboundTest, ConnectsToTheListeningPeerWithNoDelay) {
  // A peer that never answers is enough; the test looks only at the socket option.
  ScriptedPeer peer(rt.executor(), [](const WireMessage&) { return std::vector<WireMessage>{}; });
  auto d = descriptor("127.0.0.1", peer.port(), false, {});
  auto nodelay = rt.block_on([&]() -> asio::awaitable<bool> {
    auto stream = co_await connect_to_peer(ctx, d);
    if (!stream) co_return false;
    tcp::no_delay option;
    stream->get_option(option);
    co_return option.value();
  }());
  ASSERT_TRUE(nodelay);
  EXPECT_TRUE(*nodelay);
  EXPECT_TRUE(relay_targets.empty());
}

TEST_F(OutboundTest, FailedConnectAsksTheRelayOnlyForAPeerElsewhereWithAShortId) {
  // A port with nothing listening, so every candidate fails.
  const std::uint16_t closed = test::closed_loopback_port(rt.executor());
  struct Case {
    const char* name;
    bool same_lan;
    std::uint32_t short_id;
    std::string ip;
    std::vector<std::uint32_t> want_relay;
  };
  // The relay is asked only for a peer off the LAN with a nonzero short id; an empty ip still
  // counts as off the LAN.
  const std::array cases{
      Case{"elsewhere with short id", false, 77, "127.0.0.1", {77}},
      Case{"no address at all", false, 78, "", {78}},
      Case{"elsewhere without short id", false, 0, "127.0.0.1", {}},
      Case{"same LAN", true, 79, "127.0.0.1", {}},
  };
  for (const Case& c : cases) {
    relay_targets.clear();
    // Both the LAN entry and the public endpoint point at the closed port, so a same-LAN peer
    // fails as well.
    auto d = descriptor(c.ip, closed, c.same_lan, {"127.0.0.1:" + std::to_string(closed)});
    d.peer_short_id = c.short_id;
    // The outer Result is block_on's and should hold a value; the inner one is the connect result
    // and should be an error.
    auto got = rt.block_on(connect_to_peer(ctx, d));
    ASSERT_TRUE(got) << c.name;
    ASSERT_FALSE(*got) << c.name;
    EXPECT_EQ(got->error().message(), "Unable to connect to peer hv-peer-0000000a-1") << c.name;
    EXPECT_EQ(relay_targets, c.want_relay) << c.name;
  }
}

// Connects to a scripted peer and runs the handshake.
HandshakeReply handshake_with(net::Runtime& rt, const OutboundContext& ctx, ScriptedPeer::Handler handler) {
  ScriptedPeer peer(rt.executor(), std::move(handler));
  auto d = descriptor("127.0.0.1", peer.port(), false, {});
  auto got = rt.block_on([&]() -> asio::awaitable<HandshakeReply> {
    auto stream = co_await connect_to_peer(ctx, d);
    // A failed connect becomes a reply carrying the error with stream_usable false.
    if (!stream) co_return HandshakeReply{fail(stream.error()), false};
    co_return co_await exchange_hello(ctx, *stream);
  }());
  return got ? std::move(*got) : HandshakeReply{fail(got.error()), false};
}

std::vector<std::uint8_t> as_bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST_F(OutboundTest, HandshakeSendsOurHelloAndReadsTheBitfield) {
  const std::size_t n = release.index->unique_chunks.size();
  ASSERT_GE(n, 3u);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> want;
  };
  std::vector<std::uint8_t> none(n, 0), first(n, 0), last(n, 0);
  first[0] = 1;
  last[n - 1] = 1;
  // The junk entries "zz" and "00" match no chunk; only the last chunk's hash sets a bit.
  const std::string json = R"({"hashes":["zz",")" + release.index->unique_chunks[n - 1].hash_hex() + R"(","00"]})";
  const std::vector<Case> cases{
      {"empty payload", {}, none},
      {"bit 0 of byte 0", {0x01}, first},
      {"JSON list with junk entries", as_bytes(json), last},
      {"empty JSON object", as_bytes("{}"), none},
      {"JSON shape that does not read is raw bits", as_bytes(R"({"hashes":[1]})"),
       [&] {
         auto v = none;
         // A payload that is not this JSON shape is read as raw bits, bit k taken from byte k>>3
         // starting at the lowest bit; for '{' (0x7B) bits 0 to 7 read 1,1,0,1,1,1,1,0.
         for (std::size_t k = 0; k < n && (k >> 3) < 14; ++k) v[k] = ('{' >> (k & 7)) & 1;
         return v;
       }()},
  };
  for (const Case& c : cases) {
    std::atomic<bool> hello_ok{false};
    auto reply = handshake_with(rt, ctx, [&](const WireMessage& m) {
      // Our hello must be exactly this JSON, in this field order.
      hello_ok = m.payload == as_bytes(R"({"peerId":"hv-peer-00000001-5000","tcpPort":5000,"version":"1.0.0"})");
      return std::vector<WireMessage>{{kMsgBitfieldResp, c.payload}};
    });
    ASSERT_TRUE(reply.have) << c.name << ": " << reply.have.error().message();
    EXPECT_EQ(*reply.have, c.want) << c.name;
    EXPECT_TRUE(reply.stream_usable) << c.name;
    EXPECT_TRUE(hello_ok) << c.name;
  }
}

TEST_F(OutboundTest, HandshakeFailures) {
  auto wrong_type = handshake_with(rt, ctx, [](const WireMessage&) {
    return std::vector<WireMessage>{{kMsgChunkMissing, {}}};
  });
  ASSERT_FALSE(wrong_type.have);
  // The message names the expected and the received message type numbers.
  EXPECT_EQ(wrong_type.have.error().message(), "Expected BITFIELD_RESP (2), got msg_type=5");
  EXPECT_TRUE(wrong_type.stream_usable);

  // With no reply at all, the handshake ends on its own timeout.
  auto silent = handshake_with(rt, ctx, [](const WireMessage&) { return std::vector<WireMessage>{}; });
  ASSERT_FALSE(silent.have);
  EXPECT_EQ(silent.have.error().message(), "Timed out waiting for BITFIELD_RESP");
  EXPECT_FALSE(silent.stream_usable);  // a late reply would be taken for the next answer
}

}  // namespace
}  // namespace orv
