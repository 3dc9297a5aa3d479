/*
 * Tests the running swarm: identity strings and the short id drawn at start, which source
 * addresses LAN discovery keeps, stopping through a shared slot, counting banned peers, the
 * swarm's own announce against a local HTTP server, and starting for real with bound sockets,
 * relay registration and a listener that answers a hello.
 */
#include "p2p_swarm/swarm.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/loopback_servers.h"
#include "p2p_swarm/relay_codec.h"
#include "p2p_swarm/swarm_fixture.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

TEST(SwarmIdentityTest, PeerIdAndShortId) {
  EXPECT_EQ(make_peer_id(0x0001a2b3, 40000), "hv-peer-0001a2b3-40000");
  EXPECT_EQ(make_peer_id(0xffffffff, 1), "hv-peer-ffffffff-1");
  // A draw of 0 is replaced by a fixed nonzero short id while other draws pass through; the peer
  // id writes the short id as eight lowercase hex digits and the port in plain decimal.
  EXPECT_EQ(short_id_from_draw(0), 0xB5500001u);
  EXPECT_EQ(short_id_from_draw(7), 7u);
  EXPECT_EQ(make_peer_id(short_id_from_draw(0), 5), "hv-peer-b5500001-5");
}

TEST(SwarmIdentityTest, LanDiscoveryKeepsOnlyRoutableIpv4Sources) {
  struct Case {
    std::array<std::uint8_t, 4> address;
    bool usable;
  };
  const std::array cases = {Case{{192, 168, 1, 5}, true}, Case{{10, 0, 0, 2}, true},   Case{{0, 0, 0, 0}, false},
                            Case{{127, 0, 0, 1}, false},  Case{{127, 9, 9, 9}, false}, Case{{1, 0, 0, 0}, true}};
  // The unspecified address and every tested 127.x address are rejected, while private and public
  // addresses pass; a failure names only the first byte.
  for (const auto& c : cases) EXPECT_EQ(usable_lan_address(c.address), c.usable) << int(c.address[0]);
}

TEST(SwarmSlotTest, StopEmptiesTheSlotAndSetsTheFlag) {
  SharedSlot<std::shared_ptr<Swarm>> slot;
  // Stopping an empty slot does nothing and leaves it empty.
  Swarm::stop_slot(slot);
  EXPECT_EQ(slot.get(), nullptr);
  auto running = std::make_shared<Swarm>();
  slot.set(running);
  Swarm::stop_slot(slot);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(running->stopping());
}

TEST(SwarmSlotTest, BannedPeerCountCountsIdsOnce) {
  net::Runtime rt{2};
  Swarm swarm;
  // a is banned twice but counted once.
  for (const char* id : {"a", "b", "a"}) ASSERT_TRUE(rt.block_on(ban_peer(swarm.table, id)));
  EXPECT_EQ(*rt.block_on(banned_peer_count(swarm)), 2u);
}

// The swarm's own announce carries its identity and live counters and merges the reply.
TEST(SwarmAnnounceTest, SendsTheSwarmsRecordAndMergesPeers) {
  test::HttpServer server;
  std::mutex mu;
  std::string body;
  server.routes().Post("/api/v1/dist/swarm/announce", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    body = req.body;
    res.set_content(R"({"peers":[{"peerId":"other","tcpPort":5,"sameLan":true}],"seeders":3})", "application/json");
  });
  server.start();
  net::Runtime rt{2};
  test::SwarmRelease release;
  auto swarm = test::hand_built_swarm(release.store, 512);
  swarm->udp_port = 40001;
  swarm->lan_addrs = {"192.168.1.5:40000"};
  swarm->base_url = server.url();
  net::ClientOptions options;
  options.proxy = net::ProxyMode::None;
  swarm->client = *net::Client::build(rt.executor(), options);

  auto reply = rt.block_on(swarm->announce());
  // block_on's result wraps announce's own result; the message shows the error of whichever one
  // failed.
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().chain() : reply.error().chain());
  EXPECT_EQ((*reply)->seeders, 3u);
  {
    std::lock_guard lock(mu);
    // peerShortId 107187 is 0x0001a2b3 in decimal; haveChunks and isSeed come from the complete
    // 9-chunk store, and uploadCapKbps from the 512 given to hand_built_swarm.
    EXPECT_EQ(body, R"({"peerId":"hv-peer-0001a2b3-40000","peerShortId":107187,"version":"1.0.0","tcpPort":40000,)"
                    R"("udpPort":40001,"lanAddrs":["192.168.1.5:40000"],"haveChunks":9,"totalChunks":9,"isSeed":true,)"
                    R"("uploadCapKbps":512})");
  }
  // The reply's only peer is sameLan, which sets the flag and adds one usable peer.
  EXPECT_TRUE(swarm->lan_peer_seen.load());
  EXPECT_EQ(*rt.block_on(usable_peer_count(swarm->table)), 1u);
  swarm->client = net::Client();
}

// Starting binds real sockets and sends the SSDP probe, so it runs only where nothing
// but loopback exists.
class SwarmStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::only_loopback_interfaces()) GTEST_SKIP() << "needs an isolated network namespace with only loopback";
  }
  Result<std::shared_ptr<Swarm>> start(const std::string& relay, std::uint16_t port) {
    // Starts with no client, a 64 kbps cap and the given port; the base URL's trailing slashes are
    // stripped, as the test below checks.
    auto r = rt_.block_on(Swarm::start("http://127.0.0.1:1//", relay, net::Client(), release_.store, 64, port));
    if (!r) return tl::unexpected(r.error());
    return *r;
  }
  net::Runtime rt_{4};
  test::SwarmRelease release_;
};

TEST_F(SwarmStartTest, AnyPortServesRegistersAndNamesItself) {
  // This socket's address is given to start as the relay, so the registration datagram arrives
  // here.
  udp::socket relay(rt_.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the system pick free TCP and UDP ports, which is why the checks below only require
  // them to be nonzero.
  auto swarm = start("127.0.0.1:" + std::to_string(relay.local_endpoint().port()), 0);
  ASSERT_TRUE(swarm) << swarm.error().chain();
  const Swarm& s = **swarm;
  EXPECT_NE(s.tcp_port, 0);
  EXPECT_NE(s.udp_port, 0);
  EXPECT_NE(s.short_id, 0u);
  EXPECT_EQ(s.peer_id, make_peer_id(s.short_id, s.tcp_port));
  EXPECT_EQ(s.base_url, "http://127.0.0.1:1");
  EXPECT_EQ(s.version, "1.0.0");
  EXPECT_TRUE(s.lan_addrs.empty()) << "only loopback here";
  EXPECT_TRUE(s.seeding_enabled.load());
  EXPECT_FALSE(s.stopping());
  EXPECT_EQ(s.upload_limiter->cap_kbps(), 64u);

  // The relay task registers at once.
  std::array<std::uint8_t, 64> datagram{};
  // Blocking mode is needed for the SO_RCVTIMEO receive timeout set below to take effect.
  relay.non_blocking(false);
  // At most 5 s for the registration.
#ifdef _WIN32
  const DWORD timeout_ms = 5000;
  ::setsockopt(relay.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof timeout_ms);
#else
  ::timeval tv{5, 0};
  ::setsockopt(relay.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  std::error_code ec;
  // Only the first registration packet is compared against what arrives.
  const std::size_t n = relay.receive(asio::buffer(datagram), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + n),
            build_registration_packets(s.short_id)[0]);

  // The listener serves.
  auto hello = [](std::uint16_t port) -> asio::awaitable<std::optional<WireMessage>> {
    tcp::socket socket = co_await test::connect_loopback(port);
    const std::vector<std::uint8_t> payload = test::bytes_of(write_hello_payload(HelloPayload{"1.0.0", "x", 1}));
    (void)co_await write_wire_frame(socket, kMsgHello, payload);
    co_return co_await test::read_reply(socket);
  };
  auto reply = rt_.block_on(hello(s.tcp_port));
  ASSERT_TRUE(reply && *reply);
  // Nine present chunks give a full first byte and 0x01 in the second.
  EXPECT_EQ(**reply, (WireMessage{kMsgBitfieldResp, {0xFF, 0x01}}));
  (*swarm)->stop_flag();
}

TEST_F(SwarmStartTest, BusyTcpPortFallsBackWhileUdpKeepsTheRequestedPort) {
  // The acceptor holds a TCP port on all addresses; start must move TCP to another port yet still
  // bind UDP on the requested number, and the peer id must name the TCP port actually used.
  tcp::acceptor busy(rt_.context(), tcp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = busy.local_endpoint().port();
  auto swarm = start("127.0.0.1:9", port);
  ASSERT_TRUE(swarm) << swarm.error().chain();
  EXPECT_NE((*swarm)->tcp_port, port);
  EXPECT_EQ((*swarm)->udp_port, port);
  EXPECT_EQ((*swarm)->peer_id, make_peer_id((*swarm)->short_id, (*swarm)->tcp_port));
  (*swarm)->stop_flag();
}

}  // namespace
}  // namespace orv
