// The swarm's inbound chunk server.
//
// `listener_loop` accepts TCP connections on the swarm's listener and starts one
// `inbound_session` task per connection, within the swarm's inbound limits
// (p2p_swarm/inbound_limits.h: sessions per address and in total, one byte budget for
// large frames and chunks being sent); a connection past them is told that there is no
// free session for it (wire.h) and closed. A session answers every HELLO with the local
// chunk bitfield (all zero while seeding is off), learns a new caller as a peer of the
// swarm, and answers each CHUNK_REQ with CHUNK_DATA (paced by the swarm's upload
// limiter) or CHUNK_MISSING. Chunk reads run on the blocking pool. Frames of other types
// are ignored. A session reads up to kInboundReadAhead requests ahead of its replies and
// prepares them side by side (p2p_swarm/reply_turns.h), but writes the replies strictly
// in the order of the requests, as every caller expects. The `stop` flag ends the
// listener between accepts and each session before its next frame (the replies to the
// requests already read still go out). A session also ends when a client sends no whole frame within
// kInboundFrameLimit or takes no reply within kInboundWriteLimit.
//
// All are coroutines for the Runtime; each task holds a reference to the swarm.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "p2p_swarm/peer_descriptor.h"
#include "p2p_swarm/peer_table.h"
#include "p2p_swarm/wire.h"

namespace orv {

class Swarm;

// Longest wait in accept before the listener looks at `stop` again, so that a retired
// swarm gives its port and its record up without waiting for one more connection.
inline constexpr std::chrono::seconds kStopCheckInterval{1};
// Pause after a failed accept.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{25};
// Longest wait for a client to take one reply frame: a client that asks and never
// reads would otherwise hold its session, its reply and the swarm forever.
inline constexpr std::chrono::seconds kInboundWriteLimit{60};
// Requests of one session whose replies may be under way at once (being prepared or
// waiting for the earlier ones to be written): a caller that keeps several requests on
// its one connection finds the next reply ready when the last one has gone, and one
// that never reads its replies holds no more than this many.
inline constexpr std::size_t kInboundReadAhead = 8;
// A HELLO enters its sender into the peer table only with a peer id of at most this
// many bytes and while the table holds fewer than kMaxPeersFromHello peers: anyone
// who can connect could otherwise fill the table (and through it descriptors and
// memory) with made-up peers. Half the table stays for the peers trackers list.
inline constexpr std::size_t kMaxHelloPeerIdBytes = 128;
inline constexpr std::size_t kMaxPeersFromHello = kMaxPeers / 2;

// The same-LAN rule for peers that introduce themselves: IPv4 10/8, 127/8,
// 192.168/16, 169.254/16, 172.16/12; IPv6 ::1. False for everything else.
[[nodiscard]] bool is_lan_ip(const asio::ip::address& ip);

// The descriptor of a peer that introduced itself with `hello` from `remote`: short id
// 0, UDP port 0, the remote IP as text, `sameLan` by `is_lan_ip`, one LAN address (the
// remote IP with the HELLO's port; IPv6 in brackets) when on the LAN, no chunks
// announced, `totalChunks` = `chunk_count`, not a seed.
[[nodiscard]] TrackerPeerDescriptor hello_descriptor(const HelloPayload& hello, const asio::ip::address& remote,
                                                     std::uint64_t chunk_count);

// Accepts connections until the swarm's `stop` is seen (checked between accepts and at
// least every kStopCheckInterval), with
// TCP_NODELAY on each, and spawns an `inbound_session` per connection. The listener is
// closed when the loop ends. Never fails.
[[nodiscard]] asio::awaitable<void> listener_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<Swarm> swarm);

// Serves one accepted connection until the client closes it, the swarm's
// `inbound_idle_limit` passes without a HELLO or CHUNK_REQ (from the start or the end
// of the last reply; in full while replies are under way), a read or write fails, or
// `stop` is seen before a frame. The replies to the requests read before the end still
// go out first (each within its limits), except after a failed write, which ends them
// all. When the session is aborted, the tasks preparing its replies are stopped and
// give their budget back. `session` is the connection's slot in the swarm's inbound
// limits (0: none), marked busy from a request's arrival to the end of the last reply.
// Errors: "Invalid CHUNK_REQ length {}" for a CHUNK_REQ that is not 32 bytes (nothing is
// sent for it); a write error. A quiet end (timeout, end of stream, read error, oversized
// frame, stop) is success. The caller discards the result.
[[nodiscard]] asio::awaitable<Status> inbound_session(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                                      std::shared_ptr<Swarm> swarm, std::uint64_t session = 0);

}  // namespace orv
