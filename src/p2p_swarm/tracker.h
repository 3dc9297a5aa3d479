// The tracker announce: telling the distribution server's tracker who the local peer
// is and how much of the release it holds, and reading the peers it lists back.
//
// `announce_to_tracker` POSTs the announce body (p2p_swarm/tracker_records.h) over the
// shared HTTP client and reads the reply, with a 4 s limit on the response head. The
// swarm's `announce` is `make_announce_request` + `announce_to_tracker` +
// `plan_peer_merge` applied to the peer table; a failure anywhere leaves the swarm
// unchanged.
//
// `announce_to_tracker` is a coroutine run inside the calling task; it holds no lock
// and several may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "net/http_client.h"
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
// code>") for a status outside 2xx; the body's read error; the reply's JSON error. The
// body itself has no deadline beyond the client's own limits.
[[nodiscard]] asio::awaitable<Result<SwarmAnnounceResponse>> announce_to_tracker(net::Client client,
                                                                                 std::string base_url,
                                                                                 SwarmAnnounceRequest request);

}  // namespace orv
