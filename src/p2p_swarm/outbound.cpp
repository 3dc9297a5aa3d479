/*
 * Opens outbound connections to peers listed by the tracker and runs the hello handshake.
 * connect_to_peer tries the addresses from connect_candidates in order, LAN ones first and the
 * public one last, each under its own time limit. If all fail, it may call the relay hook before
 * returning the error. exchange_hello sends the hello frame, waits a bounded time for the bitfield
 * reply, and marks the reply unusable only when the peer refused for lack of a free session.
 */
#include "p2p_swarm/outbound.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/time_limit.h"
#include "p2p_swarm/relay_codec.h"
#include "p2p_swarm/wire_io.h"

namespace orv {

namespace {

using asio::ip::tcp;

asio::ip::address to_address(const IpAddressBytes& bytes) {
  // The variant holds either 4 or 16 bytes, so anything that is not IPv4 is taken as IPv6.
  if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&bytes)) return asio::ip::address_v4(*v4);
  return asio::ip::address_v6(std::get<std::array<std::uint8_t, 16>>(bytes));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The length cap rejects long digit runs before parsing. The end check rejects trailing text
  // such as "80x", and "70000" fails the range test. Port 0 is accepted here.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_loopback(const asio::ip::address& a) {
  return a.is_loopback();
}

// Connects within `limit`; false on any error or when the time passes.
asio::awaitable<bool> try_connect(tcp::socket& socket, const ConnectCandidate& candidate) {
  auto attempt = [](tcp::socket& s, tcp::endpoint ep) -> asio::awaitable<std::error_code> {
    auto [ec] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  std::optional<std::error_code> ec =
      co_await net::with_timeout(candidate.timeout, attempt(socket, candidate.endpoint));
  if (ec && *ec == asio::error::operation_aborted) {
    // Our own task was cancelled (not the time limit): unwind.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(*ec);
  }
  // Returns true only when the connect finished within the limit without error; a timeout (none)
  // or any error gives false.
  co_return ec && !*ec;
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  // Splitting at the last colon turns "[::1]:8080" into host "[::1]" and port "8080". An
  // unbracketed "::1:80" splits into "::1" and "80" and is then rejected by the bracket rule.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto address = parse_ip_address(host);
  if (!address) return std::nullopt;
  // IPv6 needs its brackets, IPv4 must not have them.
  if (bracketed != std::holds_alternative<std::array<std::uint8_t, 16>>(*address)) return std::nullopt;
  return tcp::endpoint(to_address(*address), *port);
}

std::vector<ConnectCandidate> connect_candidates(const TrackerPeerDescriptor& peer) {
  std::vector<ConnectCandidate> out;
  if (peer.same_lan) {
    // Loopback LAN addresses are allowed only when the peer's public ip is itself loopback, for
    // example two instances on one machine.
    const bool loopback_ok = peer.ip == "127.0.0.1" || peer.ip == "::1";
    for (const std::string& lan : peer.lan_addrs) {
      const auto ep = parse_socket_address(lan);
      if (!ep || (is_loopback(ep->address()) && !loopback_ok)) continue;
      out.push_back({*ep, kLanConnectTimeout});
    }
  }
  // Without a public ip or port, only the LAN candidates are returned.
  if (peer.ip.empty() || peer.tcp_port == 0) return out;
  const auto address = parse_ip_address(peer.ip);
  if (!address) return out;
  const tcp::endpoint pub(to_address(*address), peer.tcp_port);
  // The public endpoint is skipped when a LAN entry already names it, so the same endpoint is not
  // tried twice with the longer timeout.
  const bool known = std::any_of(out.begin(), out.end(), [&](const ConnectCandidate& c) { return c.endpoint == pub; });
  if (!known) out.push_back({pub, kPublicConnectTimeout});
  return out;
}

Error unable_to_connect_error(std::string_view peer_id) {
  return Error("Unable to connect to peer " + std::string(peer_id));
}

Error peer_busy_error() {
  return Error("Peer has no free session for us");
}

bool is_peer_busy(const Error& error) {
  // Matching is by message text, so any Error with exactly this text counts as busy.
  return error.message() == peer_busy_error().message();
}

asio::awaitable<Result<tcp::socket>> connect_to_peer(const OutboundContext& ctx, const TrackerPeerDescriptor& peer) {
  auto ex = co_await asio::this_coro::executor;
  for (const ConnectCandidate& candidate : connect_candidates(peer)) {
    tcp::socket socket(ex);
    if (!co_await try_connect(socket, candidate)) continue;
    std::error_code ignored;
    // A failure to set no_delay is ignored, and the connected socket is still returned.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  // The relay is asked only for non-LAN peers with a nonzero short id. The call is still reported
  // as a failure afterwards.
  if (!peer.same_lan && peer.peer_short_id != 0 && ctx.relay) co_await ctx.relay(peer.peer_short_id);
  co_return fail(unable_to_connect_error(peer.peer_id));
}

asio::awaitable<HandshakeReply> exchange_hello(const OutboundContext& ctx, tcp::socket& stream) {
  const std::string hello = write_hello_payload(ctx.hello);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hello.data());
  if (auto sent = co_await write_wire_frame(stream, kMsgHello, {bytes, hello.size()}); !sent) {
    co_return HandshakeReply{fail(sent.error()), false};
  }
  auto reply = co_await net::with_timeout(kHandshakeReplyTimeout, read_wire_frame(stream));
  // A none reply means the time limit passed; an error inside the reply means the read itself
  // failed.
  if (!reply) co_return HandshakeReply{fail("Timed out waiting for BITFIELD_RESP"), false};
  if (!*reply) co_return HandshakeReply{fail(reply->error()), false};
  Result<std::vector<std::uint8_t>> have = hello_reply_have(ctx, **reply);
  // A peer that refuses closes the stream.
  const bool usable = have || !is_peer_busy(have.error());
  co_return HandshakeReply{std::move(have), usable};
}

Result<std::vector<std::uint8_t>> hello_reply_have(const OutboundContext& ctx, const WireMessage& frame) {
  if (frame.msg_type != kMsgBitfieldResp) {
    return fail("Expected BITFIELD_RESP (2), got msg_type=" + std::to_string(frame.msg_type));
  }
  if (is_no_session_bitfield(frame.payload)) return fail(peer_busy_error());
  return read_bitfield_payload(frame.payload, *ctx.index);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> peer_handshake(const OutboundContext& ctx, tcp::socket& stream) {
  HandshakeReply reply = co_await exchange_hello(ctx, stream);
  // Drops the usable flag, so callers of this see a busy peer only as an error.
  co_return std::move(reply.have);
}

}  // namespace orv
