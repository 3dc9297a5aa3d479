/*
 * Sends the tracker announce and folds the peers it lists into the peer table. announce_to_tracker
 * builds the URL and JSON body, limits the wait for the response head, checks the status and reads
 * a body of bounded size. merge_announced_peers applies plan_peer_merge under the table's locks,
 * and announce_and_merge chains the two and raises the LAN flag.
 */
#include "p2p_swarm/tracker.h"

#include <optional>
#include <utility>

#include "net/time_limit.h"

namespace orv {

Error announce_timeout_error() {
  return Error("Tracker announce timed out");
}

std::string tracker_announce_url(std::string_view base_url) {
  return net::trim_trailing_slashes(base_url) + std::string(kTrackerAnnouncePath);
}

asio::awaitable<Result<SwarmAnnounceResponse>> announce_to_tracker(net::Client client, std::string base_url,
                                                                   SwarmAnnounceRequest request) {
  std::string url = tracker_announce_url(base_url);
  std::string body = announce_request_json(request);
  // The outer optional is empty when the time limit passes; the inner Result carries transport
  // errors. The two checks below keep these cases apart.
  std::optional<Result<net::Response>> head =
      co_await net::with_timeout(kAnnounceHeadLimit, client.post_json(std::move(url), std::move(body)));
  if (!head) co_return fail(announce_timeout_error());
  if (!*head) co_return fail(head->error());
  net::Response& response = **head;
  if (!response.is_success()) co_return fail("Tracker announce returned HTTP " + response.status_text());
  // The body read is capped at kSmallReplyLimit; a larger body turns into the read error returned
  // next.
  Result<std::string> text = co_await response.text(net::kSmallReplyLimit);
  if (!text) co_return fail(text.error());
  co_return parse_swarm_announce_response(*text);
}

asio::awaitable<bool> merge_announced_peers(PeerTable& table, const std::vector<TrackerPeerDescriptor>& peers,
                                            std::string local_peer_id, std::uint64_t chunk_count) {
  BannedSet banned;
  {
    auto guard = co_await table.banned.read();
    banned = *guard;
  }
  const PeerMergePlan plan =
      plan_peer_merge(peers, local_peer_id, [&banned](const std::string& id) { return banned.contains(id); });
  // The peers write lock stays held across the whole loop, including the waits for each known
  // peer's info write lock.
  auto map = co_await table.peers.write();
  std::size_t added = 0;
  for (const std::size_t i : plan.accepted) {
    const TrackerPeerDescriptor& entry = peers[i];
    if (const auto known = map->find(entry.peer_id); known != map->end()) {
      auto info = co_await known->second->info.write();
      *info = entry;
    } else if (added < kMaxPeersPerAnnounce && make_room_for_peer(*map)) {
      map->emplace(entry.peer_id, Peer::create(entry, chunk_count));
      ++added;
    }
  }
  co_return plan.lan_peer_seen;
}

asio::awaitable<Result<SwarmAnnounceResponse>> announce_and_merge(net::Client client, std::string base_url,
                                                                  SwarmAnnounceRequest request, PeerTable& table,
                                                                  std::uint64_t chunk_count,
                                                                  std::atomic<bool>& lan_peer_seen) {
  // The id is copied before the request is moved into the announce, because the merge still needs
  // it.
  std::string local_peer_id = request.peer_id;
  Result<SwarmAnnounceResponse> reply =
      co_await announce_to_tracker(std::move(client), std::move(base_url), std::move(request));
  if (!reply) co_return reply;
  // The flag is only ever set here, never cleared, so one LAN sighting stays recorded.
  if (co_await merge_announced_peers(table, reply->peers, std::move(local_peer_id), chunk_count)) {
    lan_peer_seen.store(true);
  }
  co_return reply;
}

}  // namespace orv
