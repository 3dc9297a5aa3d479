// The tracker announce: telling the distribution server's tracker who the local peer
// is and how much of the release it holds, and reading the peers it lists back.
//
// Pieces, from pure to networked:
//  - `make_announce_request` turns the swarm's identity and live counters into the
//    `SwarmAnnounceRequest`, and `announce_request_json` writes its compact body;
//  - `parse_swarm_announce_response` reads the tracker's reply (object or array form,
//    every key optional, the system's strict record rules);
//  - `plan_peer_merge` decides which listed peers enter the swarm's peer table and
//    whether one of them is on our LAN (the caller applies the plan under its locks);
//  - `announce_to_tracker` POSTs the body over the shared HTTP client and reads the
//    reply, with a 4 s limit on the response head.
// The swarm's `announce` is `make_announce_request` + `announce_to_tracker` + the
// merge; a failure anywhere leaves the swarm unchanged.
//
// The pure functions are safe from any thread. `announce_to_tracker` is a coroutine
// run inside the calling task; it holds no lock and several may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json_reader.h"
#include "net/http_client.h"
#include "p2p_swarm/peer_descriptor.h"

namespace orv {

// Path of the tracker below the server's base URL.
inline constexpr std::string_view kTrackerAnnouncePath = "/api/v1/dist/swarm/announce";
// Time from the start of the send until the response head must have arrived.
inline constexpr std::chrono::milliseconds kAnnounceHeadLimit{4000};

// The announce body: one compact JSON object with exactly these keys in this order.
struct SwarmAnnounceRequest {
  std::string peer_id;                 // "peerId"
  std::uint32_t peer_short_id = 0;     // "peerShortId"
  std::string version;                 // "version": the release version
  std::uint16_t tcp_port = 0;          // "tcpPort"
  std::uint16_t udp_port = 0;          // "udpPort"
  std::vector<std::string> lan_addrs;  // "lanAddrs": [] when empty
  std::uint64_t have_chunks = 0;       // "haveChunks"
  std::uint64_t total_chunks = 0;      // "totalChunks"
  bool is_seed = false;                // "isSeed"
  std::uint32_t upload_cap_kbps = 0;   // "uploadCapKbps": 0 = unlimited
  bool operator==(const SwarmAnnounceRequest&) const = default;
};

// The parts of an announce that never change for one swarm.
struct AnnounceIdentity {
  std::string peer_id;
  std::uint32_t short_id = 0;
  std::string version;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  std::vector<std::string> lan_addrs;
};

// The parts read live at each announce (without locks).
struct AnnounceCounters {
  bool seeding_enabled = true;
  std::uint64_t present_count = 0;  // chunks the store holds
  std::uint64_t chunk_count = 0;    // unique chunks of the release
  std::uint32_t upload_cap_kbps = 0;
};

// The request for `identity` and `counters`: `haveChunks` is the present count only
// while seeding (else 0), and `isSeed` is true only while seeding with every chunk of a
// release that has at least one.
[[nodiscard]] SwarmAnnounceRequest make_announce_request(const AnnounceIdentity& identity,
                                                         const AnnounceCounters& counters);
// The compact JSON body (no spaces, no line break).
[[nodiscard]] std::string announce_request_json(const SwarmAnnounceRequest& request);

// The tracker's reply; every key optional with the defaults below, unknown keys ignored.
struct SwarmAnnounceResponse {
  std::vector<TrackerPeerDescriptor> peers;  // "peers"
  std::uint32_t seeders = 0;                 // "seeders"
  std::uint32_t leechers = 0;                // "leechers"
  std::string observed_ip;                   // "observedIp": read, not used
  bool operator==(const SwarmAnnounceResponse&) const = default;
};

// One descriptor (object or array of up to ten values). Errors: the JSON reader's, with
// "struct TrackerPeerDescriptor" naming the record.
[[nodiscard]] Result<TrackerPeerDescriptor> read_tracker_peer_descriptor(JsonReader& reader);
// A JSON array of descriptors, each in object or array form. Errors: the reader's.
[[nodiscard]] Result<std::vector<TrackerPeerDescriptor>> parse_tracker_peer_list(JsonReader& reader);
// One reply at the reader's position. Errors: the reader's, "struct SwarmAnnounceResponse"
// naming the record.
[[nodiscard]] Result<SwarmAnnounceResponse> read_swarm_announce_response(JsonReader& reader);
// The whole `body` as one reply; only white space may surround it.
[[nodiscard]] Result<SwarmAnnounceResponse> parse_swarm_announce_response(std::string_view body);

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

// Which of a reply's peers enter the peer table.
struct PeerMergePlan {
  // Positions in the reply's `peers`, in reply order. The same id may appear twice: the
  // first inserts the peer, a later one replaces its descriptor.
  std::vector<std::size_t> accepted;
  // An accepted entry is on our LAN: set the swarm's `lan_peer_seen` (never cleared).
  bool lan_peer_seen = false;
  bool operator==(const PeerMergePlan&) const = default;
};

// Skips entries with an empty id, the local id, TCP port 0, or an id for which
// `is_banned` (a test against a copy of the banned set) is true.
[[nodiscard]] PeerMergePlan plan_peer_merge(const std::vector<TrackerPeerDescriptor>& peers,
                                            std::string_view local_peer_id,
                                            const std::function<bool(const std::string&)>& is_banned);

}  // namespace orv
