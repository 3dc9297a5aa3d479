#include "p2p_swarm/udp_punch.h"

#include <array>
#include <string>
#include <system_error>
#include <variant>

#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/encoding.h"
#include "net/oneshot.h"
#include "net/time_limit.h"
#include "p2p_swarm/outbound.h"
#include "p2p_swarm/relay_codec.h"
#include "p2p_swarm/swarm.h"

namespace orv {

namespace {

using asio::ip::udp;

// "a.b.c.d:port" or "[v6]:port" without any lookup; none for anything else.
std::optional<udp::endpoint> socket_address_literal(std::string_view text) {
  const std::optional<asio::ip::tcp::endpoint> parsed = parse_socket_address(text);
  if (!parsed) return std::nullopt;
  return udp::endpoint(parsed->address(), parsed->port());
}

// The first IPv4 entry of a lookup's results, else the first entry.
std::optional<udp::endpoint> preferred_endpoint(const udp::resolver::results_type& results) {
  std::optional<udp::endpoint> first;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
    if (!first) first = entry.endpoint();
  }
  return first;
}

using LookupResult = std::optional<udp::endpoint>;

// The lookup runs in its own detached coroutine and hands its result over, so that a
// lookup that overruns the limit does not hold the caller (a resolver cannot stop a
// system lookup that is already running).
asio::awaitable<void> lookup(std::string host, std::string port,
                             std::shared_ptr<net::detail::Oneshot<LookupResult>> out) {
  udp::resolver resolver(co_await asio::this_coro::executor);
  std::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  out->set(ec ? std::nullopt : preferred_endpoint(results));
}

}  // namespace

asio::awaitable<std::optional<udp::endpoint>> resolve_peer_addr(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) co_return std::nullopt;
  if (auto literal = socket_address_literal(text)) co_return literal;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto result = std::make_shared<net::detail::Oneshot<LookupResult>>(ex);
  asio::co_spawn(ex, lookup(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)), result),
                 asio::detached);
  std::optional<std::optional<LookupResult>> got =
      co_await net::with_timeout(kPeerResolveLimit, result->wait(/*cancellable=*/true));
  if (!got || !*got) co_return std::nullopt;
  co_return **got;
}

namespace {

udp::endpoint endpoint_of(const PunchTarget& target) {
  if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&target.address)) {
    return {asio::ip::address_v4(*v4), target.port};
  }
  return {asio::ip::address_v6(std::get<std::array<std::uint8_t, 16>>(target.address)), target.port};
}

// One datagram within kRelayReceiveWait: its length, none after a time-out or error.
asio::awaitable<std::optional<std::size_t>> receive_one(udp::socket& socket, std::span<std::uint8_t> buffer,
                                                        udp::endpoint& from) {
  auto receive = [&]() -> asio::awaitable<std::optional<std::size_t>> {
    std::error_code ec;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return n;
  };
  std::optional<std::optional<std::size_t>> got = co_await net::with_timeout(kRelayReceiveWait, receive());
  if (!got) co_return std::nullopt;
  co_return *got;
}

// Registers with the relay; returns the address it went to, none when it did not
// resolve.
asio::awaitable<std::optional<udp::endpoint>> register_with_relay(const Swarm& swarm) {
  std::optional<udp::endpoint> relay = co_await resolve_peer_addr(swarm.relay_addr);
  if (relay) {
    for (const UdpPacket& packet : build_registration_packets(swarm.short_id)) (void)swarm.send_udp(packet, *relay);
  }
  co_return relay;
}

}  // namespace

asio::awaitable<void> udp_punch_loop(std::shared_ptr<Swarm> swarm) {
  std::shared_ptr<SwarmUdpSocket> udp_socket = swarm->udp_socket;
  if (!udp_socket) co_return;
  std::array<std::uint8_t, kRelayDatagramBuffer> buffer{};
  auto next_registration = net::Clock::now();
  std::optional<udp::endpoint> relay;  // where the latest resolved registration went
  while (!swarm->stopping()) {
    if (net::Clock::now() >= next_registration) {
      if (auto resolved = co_await register_with_relay(*swarm)) relay = resolved;
      next_registration = net::Clock::now() + kRelayRegisterInterval;
    }
    udp::endpoint from;
    std::optional<std::size_t> n = co_await receive_one(udp_socket->socket(), buffer, from);
    // Only the relay may tell us where to send: anyone else could aim our datagrams.
    if (!n || !relay || from != *relay) continue;
    std::optional<PunchTarget> target = read_punch_instruction(std::span(buffer.data(), *n));
    if (!target) continue;
    const UdpPacket punch = build_punch_packet(swarm->short_id, swarm->tcp_port);
    for (int i = 0; i < kPunchRepeat; ++i) (void)swarm->send_udp(punch, endpoint_of(*target));
  }
}

}  // namespace orv
