/*
 * Tests resolve_peer_addr, then udp_punch_loop run against real loopback sockets. The fixture
 * points a Swarm at a relay socket, spawns the loop, and reads what the loop sends to the relay
 * and to a peer socket. The loop first sends two registration packets to the relay. It then obeys
 * only a relay-sent PUNCH_INSTRUCTION whose tail names a usable target, and answers it with
 * kPunchRepeat punch packets. Setting stop_flag ends it. The fields are declared in an order that
 * builds rt_ before the sockets bound to its context, and SetUp runs only after all of them exist.
 */
#include "p2p_swarm/udp_punch.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/redirect_error.hpp>

#include "net/runtime.h"
#include "net/time_limit.h"
#include "p2p_swarm/relay_codec.h"
#include "p2p_swarm/swarm.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Every case must give an engaged outer result: an empty, port-less or unresolvable address comes
// back as a nullopt value, not as an error. Surrounding whitespace is trimmed, and a bracketed
// IPv6 literal is accepted.
TEST(ResolvePeerAddrTest, LiteralsWithoutLookupAndFailuresAsNone) {
  struct Case {
    const char* text;
    std::optional<udp::endpoint> expected;
  };
  const auto at = [](const char* ip, std::uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); };
  const std::array cases = {
      Case{"127.0.0.1:5000", at("127.0.0.1", 5000)},
      Case{" \t127.0.0.1:5000\n", at("127.0.0.1", 5000)},
      Case{"[::1]:80", at("::1", 80)},
      Case{"", std::nullopt},
      Case{"   ", std::nullopt},
      Case{"127.0.0.1", std::nullopt},
      Case{"no-such-host.invalid:80", std::nullopt},
  };
  net::Runtime rt{2};
  for (const auto& c : cases) {
    // The outer check shows that the runtime completed the coroutine; the inner value is what
    // resolve_peer_addr returned.
    auto got = rt.block_on(resolve_peer_addr(c.text));
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// One datagram within `limit`, none when nothing came.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive_within(udp::socket& socket,
                                                                         std::chrono::milliseconds limit) {
  // The 2048-byte buffer is the largest datagram this helper can hand back, and resize trims it to
  // the n bytes actually received.
  auto receive = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buffer(2048);
    udp::endpoint from;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    buffer.resize(n);
    co_return buffer;
  };
  // with_timeout yields an empty optional when `limit` passes before a datagram arrives.
  co_return co_await net::with_timeout(limit, receive());
}

udp::socket loopback_udp(asio::io_context& io) {
  // Port 0 lets the system pick a free port; the tests read it back through local_endpoint.
  return udp::socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

std::vector<std::uint8_t> instruction(const std::string& tail) {
  // The instruction is a bare control packet, and the target text is appended after it unchanged.
  UdpPacket packet = build_udp_control_packet(PUNCH_INSTRUCTION, 77);
  packet.insert(packet.end(), tail.begin(), tail.end());
  return packet;
}

// A relay, a peer to punch towards and a stranger, all on loopback, around a swarm
// whose relay task runs.
class UdpPunchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // short_id and tcp_port must match the values the tests pass to build_registration_packets and
    // build_punch_packet.
    swarm_->short_id = 0x01020304;
    swarm_->tcp_port = 40000;
    // The relay's real port goes into relay_addr, so registration lands on relay_, and datagrams
    // from relay_ count as coming from the relay.
    swarm_->relay_addr = "127.0.0.1:" + std::to_string(relay_.local_endpoint().port());
    swarm_->udp_socket = std::make_shared<SwarmUdpSocket>(loopback_udp(rt_.context()));
    swarm_endpoint_ = swarm_->udp_socket->socket().local_endpoint();
    // The loop is spawned last, after every Swarm field it reads has been set.
    loop_ = rt_.spawn(udp_punch_loop(swarm_));
  }
  // Only the flag is set here; StopEndsTheLoopAfterItsWait shows that the loop then finishes on
  // its own.
  void TearDown() override { swarm_->stop_flag(); }

  std::optional<std::vector<std::uint8_t>> receive(udp::socket& socket, std::chrono::milliseconds limit = 3000ms) {
    auto r = rt_.block_on(receive_within(socket, limit));
    // This folds the runtime's result and the timeout's empty optional into one nullopt for
    // "nothing came".
    return r ? *r : std::nullopt;
  }
  void send(udp::socket& from, const std::vector<std::uint8_t>& datagram) {
    from.send_to(asio::buffer(datagram), swarm_endpoint_);
  }
  std::string target_tail() const {
    // The target port is the peer socket's own port, so any punch the loop sends arrives at peer_.
    return R"({"peerShortId":5,"ip":"127.0.0.1","port":)" + std::to_string(peer_.local_endpoint().port()) + "}";
  }

  net::Runtime rt_{2};
  udp::socket relay_ = loopback_udp(rt_.context());
  udp::socket peer_ = loopback_udp(rt_.context());
  udp::socket stranger_ = loopback_udp(rt_.context());
  std::shared_ptr<Swarm> swarm_ = std::make_shared<Swarm>();
  udp::endpoint swarm_endpoint_;
  net::JoinHandle<void> loop_;
};

TEST_F(UdpPunchLoopTest, RegistersThenObeysOnlyTheRelay) {
  const auto registration = build_registration_packets(0x01020304);
  // The two registration packets must arrive in order: index 0 first, then index 1.
  EXPECT_EQ(receive(relay_), registration[0]);
  EXPECT_EQ(receive(relay_), registration[1]);

  // The same instruction from anyone but the relay is dropped.
  send(stranger_, instruction(target_tail()));
  // A negative check needs only a short bound; 500 ms is the silence the peer must see.
  EXPECT_EQ(receive(peer_, 500ms), std::nullopt);

  // Instructions the relay sends that name no usable target are dropped too.
  for (const std::string& tail :
       {std::string(), std::string(R"({"ip":"127.0.0.1","port":0})"), std::string(R"({"ip":"not an ip","port":9})")}) {
    send(relay_, instruction(tail));
  }
  // Here the sender and the target are valid but the packet type is PUNCH rather than
  // PUNCH_INSTRUCTION, so it must be ignored as well.
  UdpPacket wrong_type = build_udp_control_packet(PUNCH, 77);
  const std::string tail = target_tail();
  wrong_type.insert(wrong_type.end(), tail.begin(), tail.end());
  send(relay_, wrong_type);
  EXPECT_EQ(receive(peer_, 500ms), std::nullopt);

  // A valid instruction after all the dropped ones must still work, which shows that bad input did
  // not stop the loop.
  send(relay_, instruction(target_tail()));
  const UdpPacket punch = build_punch_packet(0x01020304, 40000);
  for (int i = 0; i < kPunchRepeat; ++i) EXPECT_EQ(receive(peer_), punch) << "punch " << i;
  // This short silence checks that no punch beyond kPunchRepeat follows.
  EXPECT_EQ(receive(peer_, 300ms), std::nullopt) << "exactly three punches";
}

TEST_F(UdpPunchLoopTest, ArrayFormTailIsObeyed) {
  // Only the first registration packet is awaited; reading it shows that the loop is running
  // before the instruction goes out.
  ASSERT_TRUE(receive(relay_));
  // The array form gives the target positionally, as an id, then an IP, then a port.
  const std::string tail = "[7,\"127.0.0.1\"," + std::to_string(peer_.local_endpoint().port()) + "]";
  send(relay_, instruction(tail));
  EXPECT_EQ(receive(peer_), build_punch_packet(0x01020304, 40000));
}

TEST_F(UdpPunchLoopTest, StopEndsTheLoopAfterItsWait) {
  ASSERT_TRUE(receive(relay_));
  swarm_->stop_flag();
  // The loop is polled for up to 80 × 50 ms = 4 s, because it notices the flag only after its
  // current wait ends.
  for (int i = 0; i < 80 && !loop_.is_finished(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(loop_.is_finished());
}

}  // namespace
}  // namespace orv
