// The tracker announce: telling the distribution server's tracker who the local peer
// is and how much of the release it holds, and reading the peers it lists back.
//
// `announce_to_tracker` POSTs the announce body (p2p_swarm/tracker_records.h) over the
// shared HTTP client and reads the reply, with a 4 s limit on the response head.
// `merge_announced_peers` enters a reply's usable peers into the peer table, and
// `announce_and_merge` is the two together: the swarm's `announce` with the swarm's
// parts passed in. A failed announce leaves the table and the LAN flag unchanged.
//
// All are coroutines run inside the calling task; several may run at once (they meet
// at the `peers` write lock). Lock order as the peer table's: `banned` is copied and
// released before `peers` is taken; a known peer's `info` is written under `peers`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "net/http_client.h"
#include "p2p_swarm/peer_table.h"
#include "p2p_swarm/tracker_records.h"

namespace orv {

// Path of the tracker below the server's base URL.
inline constexpr std::string_view kTrackerAnnouncePath = "/api/v1/dist/swarm/announce";
// Time from the start of the send until the response head must have arrived.
inline constexpr std::chrono::milliseconds kAnnounceHeadLimit{4000};

// "Tracker announce timed out".
[[nodiscard]] Error announce_timeout_error();
// "{base_url without trailing '/'}/api/v1/dist/swarm/announce".
[[nodiscard]] std::string tracker_announce_url(std::string_view base_url);

// POSTs `request` to the tracker below `base_url` with `client` and reads the reply.
// Errors: "Tracker announce timed out" when no response head came within
// kAnnounceHeadLimit (the request is abandoned); the client's error for a transport
// failure; "Tracker announce returned HTTP {code reason}" (or "{code} <unknown status
// code>") for a status outside 2xx; the body's read error (a body over
// net::kSmallReplyLimit included); the reply's JSON error. The body itself has no
// deadline beyond the client's own limits.
[[nodiscard]] asio::awaitable<Result<SwarmAnnounceResponse>> announce_to_tracker(net::Client client,
                                                                                 std::string base_url,
                                                                                 SwarmAnnounceRequest request);

// Enters the usable entries of `peers` (see `plan_peer_merge`, against a copy of
// `banned`) into `table`: a known id gets a copy of its entry as its new `info` (its
// connection, `have` and counters stay); an unknown id gets `Peer::create(entry,
// chunk_count)`, for at most kMaxPeersPerAnnounce new ids per reply and only while
// the table has room (make_room_for_peer); the rest are dropped. Returns whether an
// entry that was taken is on our LAN. Cannot fail.
inline constexpr std::size_t kMaxPeersPerAnnounce = 64;
[[nodiscard]] asio::awaitable<bool> merge_announced_peers(PeerTable& table,
                                                          const std::vector<TrackerPeerDescriptor>& peers,
                                                          std::string local_peer_id, std::uint64_t chunk_count);

// `announce_to_tracker`, then on success `merge_announced_peers` into `table` (with
// `request.peer_id` as the local id) and `lan_peer_seen` set when a LAN peer was taken
// (never cleared). Returns the reply unchanged (skipped entries included). Errors: those
// of `announce_to_tracker`; nothing is changed then. `table` and `lan_peer_seen` must
// outlive the call.
[[nodiscard]] asio::awaitable<Result<SwarmAnnounceResponse>> announce_and_merge(
    net::Client client, std::string base_url, SwarmAnnounceRequest request, PeerTable& table, std::uint64_t chunk_count,
    std::atomic<bool>& lan_peer_seen);

}  // namespace orv
