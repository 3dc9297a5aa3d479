/*
 * Drives tracker announces from two coroutine loops that share the Swarm and UiSharedState. The
 * download loop wakes once per pass, announces only when a deadline set from download_announce_gap
 * has passed, then refreshes peers and publishes counts. The seed loop wakes on a fixed interval
 * and announces only while seeding is enabled.
 */
#include "p2p_swarm/announce_loops.h"

#include "net/time_limit.h"
#include "p2p_swarm/peer_table.h"
#include "p2p_swarm/swarm.h"

namespace orv {

using std::chrono::milliseconds;

// A count of 0 also yields 650 ms, although the loop calls this only after at least one announce.
milliseconds download_announce_gap(std::uint64_t announces_made) {
  if (announces_made <= 1) return milliseconds(650);
  if (announces_made == 2) return milliseconds(1200);
  return milliseconds(4500);
}

namespace {

bool all_present(const ChunkStore& store) {
  // Uses >= rather than == so that a present count above chunk_count still ends the loop.
  return store.present_count() >= store.chunk_count();
}

}  // namespace

asio::awaitable<void> download_announce_loop(ChunkStorePtr store, std::shared_ptr<Swarm> swarm,
                                             std::shared_ptr<UiSharedState> state, RefreshPeers refresh) {
  // The first check follows a 300 ms sleep, so the first pass (about 300 ms) is early and the
  // second (about 600 ms) makes the first announce.
  auto next_announce = net::Clock::now() + kFirstDownloadAnnounce;
  std::uint64_t announces = 0;
  while (!all_present(*store)) {
    co_await net::sleep_for(kDownloadAnnouncePass);
    // Checking again after the sleep stops a download that finished meanwhile from announcing once
    // more.
    if (all_present(*store)) break;
    if (net::Clock::now() >= next_announce) {
      // A failed announce counts towards the schedule like a successful one.
      Result<SwarmAnnounceResponse> reply = co_await swarm->announce();
      if (reply) state->seeders.store(reply->seeders);
      ++announces;
      // The gap is measured from after the reply, so a slow announce also pushes the next one
      // back.
      next_announce = net::Clock::now() + download_announce_gap(announces);
    }
    if (refresh) co_await refresh();
    state->peers.store(co_await usable_peer_count(swarm->table));
    state->lan_fastpath.store(swarm->lan_peer_seen.load() ? 1 : 0);
  }
}

asio::awaitable<void> seed_announce_loop(std::shared_ptr<Swarm> swarm, std::shared_ptr<UiSharedState> state) {
  for (;;) {
    co_await net::sleep_for(kSeedAnnounceInterval);
    // Checked right after waking, so a swarm stopped during the sleep ends the loop without a last
    // announce.
    if (swarm->stopping()) co_return;
    if (!swarm->seeding_enabled.load()) continue;
    Result<SwarmAnnounceResponse> reply = co_await swarm->announce();
    // On failure the previously published seeders and peers stay as they were.
    if (!reply) continue;
    state->seeders.store(reply->seeders);
    state->peers.store(co_await usable_peer_count(swarm->table));
  }
}

}  // namespace orv
