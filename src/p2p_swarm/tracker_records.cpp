/*
 * Builds the tracker announce request, writes it as compact JSON, reads the tracker's reply, and
 * plans which listed peers may enter the peer table. make_announce_request derives the advertised
 * counts from the live counters and announce_request_json serialises them in a fixed key order.
 * The readers declare each record's keys as optional fields for read_record. plan_peer_merge only
 * filters and records positions; applying the plan is left to the caller.
 */
#include "p2p_swarm/tracker_records.h"

#include <array>

#include "core/json_writer.h"

namespace orv {

SwarmAnnounceRequest make_announce_request(const AnnounceIdentity& identity, const AnnounceCounters& counters) {
  SwarmAnnounceRequest request;
  request.peer_id = identity.peer_id;
  request.peer_short_id = identity.short_id;
  request.version = identity.version;
  request.tcp_port = identity.tcp_port;
  request.udp_port = identity.udp_port;
  request.lan_addrs = identity.lan_addrs;
  // Advertising zero while not seeding keeps other peers from asking for chunks this peer will not
  // serve.
  request.have_chunks = counters.seeding_enabled ? counters.present_count : 0;
  request.total_chunks = counters.chunk_count;
  // For example, seeding with 10 of 10 chunks gives true; a release with 0 chunks gives false even
  // though 0 >= 0, and so does 9 of 10.
  request.is_seed =
      counters.seeding_enabled && request.have_chunks >= request.total_chunks && request.total_chunks != 0;
  request.upload_cap_kbps = counters.upload_cap_kbps;
  return request;
}

std::string announce_request_json(const SwarmAnnounceRequest& request) {
  OrderedJson body = OrderedJson::object();
  body["peerId"] = request.peer_id;
  body["peerShortId"] = request.peer_short_id;
  body["version"] = request.version;
  body["tcpPort"] = request.tcp_port;
  body["udpPort"] = request.udp_port;
  // The key is set to an empty array first, so an empty list is written as [] instead of being
  // left out.
  body["lanAddrs"] = OrderedJson::array();
  for (const std::string& addr : request.lan_addrs) body["lanAddrs"].push_back(addr);
  body["haveChunks"] = request.have_chunks;
  body["totalChunks"] = request.total_chunks;
  body["isSeed"] = request.is_seed;
  body["uploadCapKbps"] = request.upload_cap_kbps;
  return json_compact(body);
}

Result<TrackerPeerDescriptor> read_tracker_peer_descriptor(JsonReader& reader) {
  TrackerPeerDescriptor peer;
  // Every field is declared not required, so a missing key leaves the descriptor's default value
  // in place.
  const std::array fields{
      json_field("peerId", false, peer.peer_id),
      json_field("peerShortId", false, peer.peer_short_id),
      json_field("ip", false, peer.ip),
      json_field("tcpPort", false, peer.tcp_port),
      json_field("udpPort", false, peer.udp_port),
      json_field("lanAddrs", false, peer.lan_addrs),
      json_field("sameLan", false, peer.same_lan),
      json_field("haveChunks", false, peer.have_chunks),
      json_field("totalChunks", false, peer.total_chunks),
      json_field("isSeed", false, peer.is_seed),
  };
  // The two names label the record in the reader's errors, one for the object form and one for the
  // array form of up to ten values.
  if (auto s =
          read_record(reader, "struct TrackerPeerDescriptor", "struct TrackerPeerDescriptor with 10 elements", fields);
      !s) {
    return fail(s.error());
  }
  return peer;
}

Result<std::vector<TrackerPeerDescriptor>> parse_tracker_peer_list(JsonReader& reader) {
  return read_json_array<TrackerPeerDescriptor>(reader, read_tracker_peer_descriptor);
}

Result<SwarmAnnounceResponse> read_swarm_announce_response(JsonReader& reader) {
  SwarmAnnounceResponse reply;
  // peers needs its own reader because it is a nested array of descriptors; the other three keys
  // are plain values.
  const std::array fields{
      JsonField{"peers", false,
                [&reply](JsonReader& r) { return read_json_into(r, reply.peers, parse_tracker_peer_list); }},
      json_field("seeders", false, reply.seeders),
      json_field("leechers", false, reply.leechers),
      json_field("observedIp", false, reply.observed_ip),
  };
  if (auto s =
          read_record(reader, "struct SwarmAnnounceResponse", "struct SwarmAnnounceResponse with 4 elements", fields);
      !s) {
    return fail(s.error());
  }
  return reply;
}

Result<SwarmAnnounceResponse> parse_swarm_announce_response(std::string_view body) {
  return read_json_text<SwarmAnnounceResponse>(body, read_swarm_announce_response);
}

PeerMergePlan plan_peer_merge(const std::vector<TrackerPeerDescriptor>& peers, std::string_view local_peer_id,
                              const std::function<bool(const std::string&)>& is_banned) {
  PeerMergePlan plan;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const TrackerPeerDescriptor& peer = peers[i];
    // Entries with no id, our own id, or TCP port 0 are skipped, because none of them can be
    // connected to.
    if (peer.peer_id.empty() || peer.peer_id == local_peer_id || peer.tcp_port == 0) continue;
    // An empty is_banned function disables the ban check, so every remaining entry is accepted.
    if (is_banned && is_banned(peer.peer_id)) continue;
    // The LAN flag is set only after the skips above, so only an accepted entry can raise it.
    if (peer.same_lan) plan.lan_peer_seen = true;
    // Only the position is stored; the caller reads the descriptor from the same vector it passed
    // in.
    plan.accepted.push_back(i);
  }
  return plan;
}

}  // namespace orv
