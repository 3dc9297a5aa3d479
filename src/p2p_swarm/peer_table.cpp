/*
 * Keeps the swarm's per-peer bookkeeping: strikes that are forgiven over time, pauses after a busy
 * refusal, eviction from a full map, have-vector updates, bans, and queries over usable peers. A
 * strike total is stored as a recorded count plus the tick of the last strike, and current_strikes
 * works out the forgiven value on each read, so no timer is needed. Counters are atomics read
 * without locks. The maps and have vectors go through their async reader-writer locks, always
 * taken banned before peers.
 */
#include "p2p_swarm/peer_table.h"

#include <algorithm>
#include <utility>

namespace orv {

Peer::Peer(TrackerPeerDescriptor descriptor, std::uint64_t chunk_count)
    : info(std::move(descriptor)),
      have(std::vector<std::uint8_t>(static_cast<std::size_t>(chunk_count), 0)),
      last_strike(PeerClock::now().time_since_epoch().count()) {}

std::shared_ptr<Peer> Peer::create(TrackerPeerDescriptor descriptor, std::uint64_t chunk_count) {
  return std::make_shared<Peer>(std::move(descriptor), chunk_count);
}

namespace {

std::int64_t ticks(PeerClock::time_point t) {
  return static_cast<std::int64_t>(t.time_since_epoch().count());
}

// kStrikeForgivePause, doubled for each time the peer ran out of strikes after the first.
PeerClock::duration forgive_pause(const Peer& peer) {
  const std::uint64_t outs = peer.outs.load();
  // Worked example with the 5 s pause: outs 0 or 1 gives no doubling (5 s), outs 3 gives two
  // doublings (20 s), and outs of 4 or more stop at three doublings (40 s).
  const std::uint64_t doublings = std::min(outs == 0 ? 0 : outs - 1, kMaxForgiveDoublings);
  return std::chrono::duration_cast<PeerClock::duration>(kStrikeForgivePause) * (std::int64_t{1} << doublings);
}

}  // namespace

std::uint64_t current_strikes(const Peer& peer, PeerClock::time_point now) {
  const std::uint64_t recorded = peer.strikes.load();
  if (recorded == 0) return 0;
  const PeerClock::duration since = now - PeerClock::time_point(PeerClock::duration(peer.last_strike.load()));
  if (since <= PeerClock::duration::zero()) return recorded;
  // Duration division truncates. With 3 recorded strikes, a 5 s pause and 12 s since the last
  // strike, 2 are forgiven and 1 remains. A `since` at or below zero forgives nothing.
  const auto forgiven = static_cast<std::uint64_t>(since / forgive_pause(peer));
  return forgiven >= recorded ? 0 : recorded - forgiven;
}

void add_strike(Peer& peer, PeerClock::time_point now) {
  // Two failures recorded at once may count as one; either way the peer is struck.
  const std::uint64_t left = current_strikes(peer, now);
  // Counts an out only when this strike makes exactly the limit. With left 3 and limit 4 it
  // counts; a peer already at 4 goes to 5 and does not count again.
  if (left + 1 == kUsableStrikeLimit) peer.outs.fetch_add(1);
  // The forgiven count is written back as the new recorded count, and the forgiveness clock
  // restarts from `now`.
  peer.last_strike.store(ticks(now));
  peer.strikes.store(left + 1);
}

void clear_strikes(Peer& peer) {
  peer.strikes.store(0);
  peer.outs.store(0);
}

void back_off_busy(Peer& peer, PeerClock::time_point now) {
  peer.busy_until.store(ticks(now + std::chrono::duration_cast<PeerClock::duration>(kBusyBackoff)));
}

bool backing_off(const Peer& peer, PeerClock::time_point now) {
  return ticks(now) < peer.busy_until.load();
}

bool make_room_for_peer(PeerMap& peers) {
  // Peers that ever served, or have no recorded strikes, are never evicted. The recorded count is
  // used here, not the forgiven one. A peer at the limit is taken at once; otherwise the first
  // struck peer in key order is taken.
  if (peers.size() < kMaxPeers) return true;
  auto victim = peers.end();
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    const Peer& p = *it->second;
    if (p.served.load() != 0 || p.strikes.load() == 0) continue;
    if (p.strikes.load() >= kUsableStrikeLimit) {
      victim = it;
      break;
    }
    if (victim == peers.end()) victim = it;
  }
  if (victim == peers.end()) return false;
  // A request still holding the peer keeps it alive; its cached connection closes when
  // the last holder lets go.
  peers.erase(victim);
  return true;
}

asio::awaitable<void> replace_have(Peer& peer, std::vector<std::uint8_t> have) {
  // Counted from the new vector before the lock is taken, so the write lock is held only for the
  // swap.
  const auto count =
      static_cast<std::uint64_t>(std::count_if(have.begin(), have.end(), [](std::uint8_t b) { return b != 0; }));
  auto guard = co_await peer.have.write();
  *guard = std::move(have);
  peer.have_count.store(count);
}

asio::awaitable<void> clear_have(Peer& peer, std::uint64_t chunk_index) {
  auto guard = co_await peer.have.write();
  if (chunk_index < guard->size()) (*guard)[static_cast<std::size_t>(chunk_index)] = 0;
}

asio::awaitable<void> ban_peer(PeerTable& table, std::string peer_id) {
  {
    // This block ends, releasing `banned`, before `peers` is taken, as the lock order requires.
    auto banned = co_await table.banned.write();
    banned->insert(peer_id);
  }
  auto peers = co_await table.peers.write();
  // Extracting keeps the peer's shared pointer in the node, so its connection can still be locked
  // after it has left the map.
  auto node = peers->extract(peer_id);
  if (!node.empty()) {
    // Waits for a write under way; nothing more of the banned peer is read, and the
    // stream closes once the requests that hold it have seen it broken.
    auto connection = co_await node.mapped()->connection.lock();
    if (*connection) (*connection)->break_link();
    connection->reset();
  }
}

namespace {

[[nodiscard]] bool counts(const BannedSet& banned, const PeerMap::value_type& entry, std::uint64_t strike_limit) {
  return current_strikes(*entry.second) < strike_limit && !banned.contains(entry.first);
}

asio::awaitable<std::uint64_t> count_usable(PeerTable& table, std::uint64_t strike_limit) {
  auto banned = co_await table.banned.read();
  auto peers = co_await table.peers.read();
  std::uint64_t n = 0;
  for (const auto& entry : *peers) {
    if (counts(*banned, entry, strike_limit)) ++n;
  }
  co_return n;  // `peers` is released before `banned` (reverse order of the guards)
}

}  // namespace

asio::awaitable<std::uint64_t> usable_peer_count(PeerTable& table) {
  co_return co_await count_usable(table, kShownStrikeLimit);
}

asio::awaitable<std::uint64_t> usable_peer_count_lenient(PeerTable& table) {
  co_return co_await count_usable(table, kUsableStrikeLimit);
}

namespace {

// Whether a usable peer offers the chunk and passes `also`.
template <typename Also>
asio::awaitable<bool> usable_peer_offers(PeerTable& table, std::uint64_t chunk_index, Also also) {
  auto banned = co_await table.banned.read();
  auto peers = co_await table.peers.read();
  for (const auto& entry : *peers) {
    if (!counts(*banned, entry, kUsableStrikeLimit) || !also(*entry.second)) continue;
    auto have = co_await entry.second->have.read();
    if (chunk_index < have->size() && (*have)[static_cast<std::size_t>(chunk_index)] != 0) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<bool> any_usable_peer_has(PeerTable& table, std::uint64_t chunk_index) {
  co_return co_await usable_peer_offers(table, chunk_index, [](const Peer&) { return true; });
}

asio::awaitable<bool> any_free_peer_has(PeerTable& table, std::uint64_t chunk_index, std::uint64_t room) {
  const PeerClock::time_point now = PeerClock::now();
  // `room` is an exclusive bound. With room 2, a peer with 2 requests in flight is not free.
  auto free = [now, room](const Peer& peer) { return !backing_off(peer, now) && peer.in_flight.load() < room; };
  co_return co_await usable_peer_offers(table, chunk_index, free);
}

}  // namespace orv
