// One remote launcher as the tracker describes it.
//
// A `TrackerPeerDescriptor` comes from a tracker announce reply (read by
// `read_tracker_peer_descriptor` in p2p_swarm/tracker.h), is built from an inbound HELLO,
// and is the `info` record of a `Peer` in the swarm's peer table. A plain value: copy it
// freely; no synchronisation of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Fields in the order of the tracker's JSON (array form) with their defaults.
struct TrackerPeerDescriptor {
  std::string peer_id;                 // "peerId": the peer's id
  std::uint32_t peer_short_id = 0;     // "peerShortId": 0 = the relay cannot introduce it
  std::string ip;                      // "ip": public IP address as text, no port
  std::uint16_t tcp_port = 0;          // "tcpPort": 0 makes the entry unusable
  std::uint16_t udp_port = 0;          // "udpPort"
  std::vector<std::string> lan_addrs;  // "lanAddrs": texts of the form a.b.c.d:port
  bool same_lan = false;               // "sameLan": the tracker judges it on our LAN
  std::uint64_t have_chunks = 0;       // "haveChunks": chunks the peer announced
  std::uint64_t total_chunks = 0;      // "totalChunks": chunks of the peer's release
  bool is_seed = false;                // "isSeed"
  bool operator==(const TrackerPeerDescriptor&) const = default;
};

}  // namespace orv
