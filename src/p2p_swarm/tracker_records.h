// The tracker announce's records: the request the local peer sends, the reply the
// tracker returns, and the choice of listed peers that enter the peer table.
//
// `make_announce_request` turns the swarm's identity and live counters into the
// `SwarmAnnounceRequest` and `announce_request_json` writes its compact body;
// `parse_swarm_announce_response` reads the tracker's reply (object or array form,
// every key optional, the system's strict record rules); `plan_peer_merge` decides which
// listed peers enter the swarm's peer table and whether one of them is on our LAN (the
// caller applies the plan under its locks). The sending is in p2p_swarm/tracker.h.
//
// Pure functions without I/O; safe from any thread; the readers accept any text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"
#include "p2p_swarm/peer_descriptor.h"

namespace orv {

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
