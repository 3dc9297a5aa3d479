// Outbound connections to other launchers and the HELLO / BITFIELD_RESP handshake.
//
// `connect_to_peer` opens a TCP connection to a peer known from the tracker: its LAN
// addresses first (only when the tracker puts it on our LAN, 350 ms each), then its
// public address (1.2 s). When nothing answers and the peer is elsewhere with a relay
// short id, the relay is asked once to introduce us (hole punching), so that a later
// attempt can get through; the call still fails. `peer_handshake` sends our HELLO and
// reads the peer's bitfield into one byte per unique chunk of the release.
//
// The core works on an `OutboundContext` (what we say about ourselves, the release, the
// relay hook) so that it does not need a running swarm; the swarm builds one for its
// workers and its refresh.
//
// Thread-safety: the functions hold no lock of their own; the caller owns the stream
// (and holds the peer's `connection` lock when the stream is a cached one). They must
// be awaited from a task of the Runtime. Cancellation of the task propagates as
// operation_aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "manifest/release_index.h"
#include "p2p_swarm/peer_descriptor.h"
#include "p2p_swarm/wire.h"

namespace orv {

inline constexpr std::chrono::milliseconds kLanConnectTimeout{350};
inline constexpr std::chrono::milliseconds kPublicConnectTimeout{1200};
inline constexpr std::chrono::milliseconds kHandshakeReplyTimeout{1500};

// Asks the UDP relay to introduce us to the peer with this short id. Must not fail
// (a failed lookup or send is ignored by the hook itself).
using RelayPunchHook = std::function<asio::awaitable<void>(std::uint32_t target_short_id)>;

// What the outbound side needs from the local swarm. A plain value; copies share the
// release and the hook.
struct OutboundContext {
  HelloPayload hello;     // our peer id, TCP port and release version
  ReleaseIndexPtr index;  // the release whose chunks the have vectors number
  RelayPunchHook relay;   // may be empty: no relay
};

// One address to try and how long to wait for it.
struct ConnectCandidate {
  asio::ip::tcp::endpoint endpoint;
  std::chrono::milliseconds timeout{0};
  bool operator==(const ConnectCandidate&) const = default;
};

// "a.b.c.d:port" or "[IPv6]:port" as an endpoint; none for anything else (host names
// included). The port is 0..65535 in decimal.
[[nodiscard]] std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The addresses connect_to_peer tries, in order: with `same_lan`, every LAN address that
// parses (a loopback one only when `ip` is exactly "127.0.0.1" or "::1"; duplicates
// kept); then `ip`:`tcp_port` when `ip` is an IP address, the port is not 0 and no LAN
// candidate has the same endpoint.
[[nodiscard]] std::vector<ConnectCandidate> connect_candidates(const TrackerPeerDescriptor& peer);

// "Unable to connect to peer {peer_id}".
[[nodiscard]] Error unable_to_connect_error(std::string_view peer_id);

// "Peer has no free session for us": the handshake's answer was a refusal for want of
// a session (kNoSessionBitfield, wire.h), not a fault of the peer.
[[nodiscard]] Error peer_busy_error();
[[nodiscard]] bool is_peer_busy(const Error& error);

// A connected stream with TCP_NODELAY, or "Unable to connect to peer {}" after every
// candidate failed or timed out (then the relay hook ran when the peer is not on our
// LAN and has a short id). Connect errors themselves are dropped.
[[nodiscard]] asio::awaitable<Result<asio::ip::tcp::socket>> connect_to_peer(const OutboundContext& ctx,
                                                                             const TrackerPeerDescriptor& peer);

// A handshake's result together with whether the stream still stands at a frame
// boundary. It does not after a reply timeout or a failed read: a late reply would
// otherwise be taken for the answer to the next request.
struct HandshakeReply {
  Result<std::vector<std::uint8_t>> have;
  bool stream_usable = true;
};

// Sends HELLO and reads one reply within 1.5 s. The have vector has one byte per unique
// chunk (read_bitfield_payload). Errors: the write error; "Timed out waiting for
// BITFIELD_RESP"; the read error; "Expected BITFIELD_RESP (2), got msg_type={}" (the
// stream stays usable); peer_busy_error for a refusal (the peer closes the stream).
// Never closes the stream.
[[nodiscard]] asio::awaitable<HandshakeReply> exchange_hello(const OutboundContext& ctx, asio::ip::tcp::socket& stream);

// The have vector that a HELLO's reply `frame` carries; the errors of exchange_hello
// for a frame that was read ("Expected BITFIELD_RESP (2), got msg_type={}",
// peer_busy_error, the bitfield's own).
[[nodiscard]] Result<std::vector<std::uint8_t>> hello_reply_have(const OutboundContext& ctx, const WireMessage& frame);

// exchange_hello without the stream's state: the have vector or the error.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> peer_handshake(const OutboundContext& ctx,
                                                                                asio::ip::tcp::socket& stream);

}  // namespace orv
