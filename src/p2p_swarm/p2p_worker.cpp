/*
 * Runs the P2P download loop: each worker claims one (peer, chunk) pair from snapshots of the peer
 * table, requests the chunk over the peer's single cached connection, and hands the bytes to the
 * chunk store. The pick functions are pure over `PeerSnapshot`s, so the selection rules can be
 * exercised without a swarm. `request_chunk` wraps the connection work in a scope that counts the
 * request in the peer's `in_flight`, then records the outcome in the peer's counters. `p2p_worker`
 * keeps a chunk in `p2p_in_flight` from its pick until `handle_pick` returns, so other workers
 * never pick it meanwhile.
 */
#include "p2p_swarm/p2p_worker.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "chunk_store/store_task.h"
#include "net/time_limit.h"
#include "p2p_swarm/wire_io.h"

namespace orv {

namespace {

// An index past the end of the have vector counts as not held, so a peer whose vector is empty or
// shorter than the release offers nothing beyond it.
bool holds(const PeerSnapshot& s, std::uint64_t index) {
  return index < s.have.size() && s.have[static_cast<std::size_t>(index)] != 0;
}

// An allowance of 0 means the peer never has room.
bool has_room(const PeerSnapshot& s) {
  return s.in_flight < s.allowance;
}

bool claimed(const std::unordered_set<std::size_t>& in_flight, std::uint64_t index) {
  return in_flight.contains(static_cast<std::size_t>(index));
}

// A fresh peer is one with nothing under way and nothing served yet. Because `pending` is
// ascending, it gets its lowest unclaimed chunk. Peers are tried in table order, and the first
// match ends the search.
std::optional<ChunkPick> fresh_peer_pick(const std::vector<std::uint64_t>& pending,
                                         const std::unordered_set<std::size_t>& in_flight,
                                         const std::vector<PeerSnapshot>& peers) {
  for (const PeerSnapshot& s : peers) {
    if (s.in_flight != 0 || s.served != 0 || !has_room(s)) continue;
    for (std::uint64_t index : pending) {
      if (!claimed(in_flight, index) && holds(s, index)) return ChunkPick{s.peer_id, index};
    }
  }
  return std::nullopt;
}

// Example: if chunk 3 has two holders and chunk 7 has one, chunk 7 wins whatever its hash. The
// hash only decides between chunks with equal holder counts, and with a strict `<` an equal key
// keeps the earlier chunk.
std::optional<std::uint64_t> rarest_chunk(const std::vector<std::uint64_t>& pending,
                                          const std::unordered_set<std::size_t>& in_flight,
                                          const std::vector<PeerSnapshot>& peers, std::uint64_t seed) {
  std::optional<std::uint64_t> best;
  std::pair<std::uint64_t, std::uint64_t> best_key{};
  for (std::uint64_t index : pending) {
    if (claimed(in_flight, index)) continue;
    std::uint64_t holders = 0;
    bool takeable = false;
    for (const PeerSnapshot& s : peers) {
      if (!holds(s, index)) continue;
      ++holders;
      // Holders without room still raise the count, but the chunk is skipped unless at least one
      // holder can take a request.
      takeable = takeable || has_room(s);
    }
    if (!takeable) continue;
    // The seed differs per worker, so workers that see the same counts still tend to pick
    // different chunks.
    const std::pair key{holders, splitmix64(seed ^ index)};
    if (!best || key < best_key) {
      best = index;
      best_key = key;
    }
  }
  return best;
}

// A new, handshaken connection to `peer`, whose bitfield replaces the peer's have
// vector. A handshake that leaves the stream between frames fails the connection: a
// late bitfield must not be read as the reply to the request.
asio::awaitable<Result<PeerLinkPtr>> open_link(Peer& peer, const OutboundContext& ctx) {
  // The descriptor is copied so that the `info` lock is not held while connecting.
  const TrackerPeerDescriptor info = *(co_await peer.info.read());
  auto stream = co_await connect_to_peer(ctx, info);
  if (!stream) co_return fail(stream.error());
  HandshakeReply hs = co_await exchange_hello(ctx, *stream);
  // exchange_hello marks the stream unusable only together with an error, so that error is what
  // the link fails with.
  if (!hs.stream_usable) co_return fail(hs.have.error());
  // If the handshake failed but left the stream usable, the link is still returned and the peer
  // keeps its old have vector.
  if (hs.have) co_await replace_have(peer, std::move(*hs.have));
  co_return std::make_shared<PeerLink>(std::move(*stream));
}

// The peer's connection lock, with an open link in the slot that has room for one more
// request: the lock waited for until `deadline`, a broken link replaced, a full one
// waited on (kLinkRoomPause at a time, without the lock).
asio::awaitable<Result<LinkSlot::Guard>> turn_with_room(Peer& peer, const OutboundContext& ctx,
                                                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // `try_lock` takes a free lock without the timed wait. A lock that is not obtained by
    // `deadline` ends the loop with the timeout error.
    auto slot = peer.connection.try_lock();
    if (!slot) slot = co_await net::with_timeout(deadline - std::chrono::steady_clock::now(), peer.connection.lock());
    if (!slot) break;
    PeerLinkPtr& link = **slot;
    // A broken link is dropped while the lock is held, so only one task at a time opens the
    // replacement.
    if (link && link->broken()) link.reset();
    if (!link) {
      auto opened = co_await open_link(peer, ctx);
      // A connect or handshake failure is returned as it is, not as a timeout.
      if (!opened) co_return fail(opened.error());
      link = std::move(*opened);
    }
    // The guard is returned still locked, and the caller writes its request under it.
    if (link->has_room()) co_return std::move(*slot);
    // The lock is released before pausing, so other tasks can use the connection while this one
    // waits for room.
    slot.reset();
    // Example: with 3 ms left before the deadline, a 5 ms pause would pass it, so the wait gives
    // up at once.
    if (std::chrono::steady_clock::now() + kLinkRoomPause >= deadline) break;
    co_await net::sleep_for(kLinkRoomPause);
  }
  const std::string id = (co_await peer.info.read())->peer_id;
  co_return fail("Timed out waiting for the connection to peer " + id);
}

// The request is written on the peer's one connection behind those already under way
// there: a second connection would cost the peer a session of its inbound limits and
// leave a socket in TIME-WAIT, and waiting for each reply before the next request would
// leave the peer idle between them.
asio::awaitable<ChunkRequestOutcome> request_on_connection(Peer& peer, const OutboundContext& ctx,
                                                           const Digest32& digest) {
  auto turn = co_await turn_with_room(peer, ctx, std::chrono::steady_clock::now() + kConnectionWait);
  if (!turn) co_return chunk_outcome::IoError{turn.error().message()};
  // The link pointer is copied before the guard is moved into the exchange.
  PeerLinkPtr link = **turn;
  LinkReply reply = co_await exchange_on_link(link, std::move(*turn), kMsgChunkReq, digest, kChunkReplyTimeout);
  if (reply.timed_out) co_return chunk_outcome::IoError{"CHUNK_REQ read timeout"};
  if (!reply.reply) co_return chunk_outcome::IoError{reply.reply.error().message()};
  ChunkRequestOutcome out = judge_chunk_reply(std::move(*reply.reply), digest);
  // judge_chunk_reply has no timing, so the duration is taken from the link's reply.
  if (auto* data = std::get_if<chunk_outcome::Data>(&out)) data->took = reply.took;
  co_return out;
}

// Keeps the peer's in_flight raised for the request, also when it unwinds.
class InFlightMark {
 public:
  explicit InFlightMark(Peer& peer) : peer_(peer) { peer_.in_flight.fetch_add(1); }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  // The destructor also runs when the request unwinds through cancellation, so `in_flight` never
  // stays raised.
  ~InFlightMark() { peer_.in_flight.fetch_sub(1); }

 private:
  Peer& peer_;
};

asio::awaitable<void> record_outcome(Peer& peer, const ChunkRequestOutcome& out, std::uint64_t index) {
  if (std::holds_alternative<chunk_outcome::Data>(out)) {
    // Once `served` is nonzero, the peer no longer counts as fresh in fresh_peer_pick.
    peer.served.fetch_add(1);
    clear_strikes(peer);
  } else if (std::holds_alternative<chunk_outcome::ProtocolError>(out)) {
    // A protocol error also ends the peer's freshness. The ban itself is applied in handle_pick.
    peer.served.fetch_add(1);
  } else if (std::holds_alternative<chunk_outcome::Missing>(out)) {
    // With its have byte cleared, the peer stops being offered this chunk.
    co_await clear_have(peer, index);
  } else if (std::get<chunk_outcome::IoError>(out).text == peer_busy_error().message()) {
    back_off_busy(peer);  // no free session for us there now: not a fault of the peer
  } else if (std::get<chunk_outcome::IoError>(out).text == link_broke_error().message()) {
    // Another request's failure broke the connection this one waited on: that one
    // took the strike.
  } else {
    add_strike(peer);
  }
}

}  // namespace

std::optional<ChunkPick> pick_from_snapshots(const std::vector<std::uint64_t>& pending,
                                             const std::unordered_set<std::size_t>& in_flight,
                                             const std::vector<PeerSnapshot>& peers, std::uint64_t seed) {
  // A fresh peer takes priority over rarity.
  if (auto fresh = fresh_peer_pick(pending, in_flight, peers)) return fresh;
  const std::optional<std::uint64_t> index = rarest_chunk(pending, in_flight, peers, seed);
  if (!index) return std::nullopt;
  const PeerSnapshot* chosen = nullptr;
  std::tuple<int, std::uint64_t, int, std::uint64_t> chosen_key{};
  for (const PeerSnapshot& s : peers) {
    if (!holds(s, *index) || !has_room(s)) continue;
    // Smaller keys win: full-allowance peers come before slowed ones, then fewer requests under
    // way, then LAN before remote, then fewer served. Example: keys (0,1,1,5) and (0,1,0,9) go to
    // the LAN peer. Ties keep the earlier peer in table order.
    const std::tuple key{s.allowance < kPeerRequests ? 1 : 0, s.in_flight, s.same_lan ? 0 : 1, s.served};
    if (chosen == nullptr || key < chosen_key) {
      chosen = &s;
      chosen_key = key;
    }
  }
  // `chosen` is never null, because rarest_chunk returns an index only when some holder in the
  // same snapshots has room.
  return ChunkPick{chosen->peer_id, *index};
}

asio::awaitable<std::vector<PeerSnapshot>> snapshot_usable_peers(PeerTable& table, const DownloadShared* shared) {
  std::vector<PeerSnapshot> out;
  // `banned` is taken before `peers`, following the lock order.
  auto banned = co_await table.banned.read();
  auto peers = co_await table.peers.read();
  for (const auto& [id, peer] : *peers) {
    if (banned->contains(id) || current_strikes(*peer) >= kUsableStrikeLimit || backing_off(*peer)) continue;
    PeerSnapshot s;
    s.peer_id = id;
    // The have vector is copied, so the pick works without holding any peer lock.
    s.have = *(co_await peer->have.read());
    s.in_flight = peer->in_flight.load();
    s.served = peer->served.load();
    s.same_lan = (co_await peer->info.read())->same_lan;
    // Without `shared`, the default allowance of kPeerRequests stays.
    if (shared) {
      s.allowance = peer_request_allowance(shared->peer_paces.bytes_per_second(id),
                                           shared->webseed_pace.bytes_per_second());
    }
    out.push_back(std::move(s));
  }
  co_return out;  // `peers` is released before `banned`
}

asio::awaitable<std::optional<ChunkPick>> pick_chunk(PeerTable& table, const ChunkStore& store,
                                                     const std::unordered_set<std::size_t>& in_flight,
                                                     std::uint64_t seed, const DownloadShared* shared) {
  const std::vector<std::uint64_t> pending = store.missing_indices();
  // A store with nothing missing returns before touching any table lock.
  if (pending.empty()) co_return std::nullopt;
  const std::vector<PeerSnapshot> peers = co_await snapshot_usable_peers(table, shared);
  co_return pick_from_snapshots(pending, in_flight, peers, seed);
}

ChunkRequestOutcome judge_chunk_reply(WireMessage reply, const Digest32& digest) {
  if (reply.msg_type == kMsgChunkMissing) return chunk_outcome::Missing{};
  if (reply.msg_type != kMsgChunkData) {
    return chunk_outcome::ProtocolError{"Unexpected msg_type " + std::to_string(reply.msg_type) + " in response to CHUNK_REQ"};
  }
  // `<=` also rejects a payload that is exactly the 32-byte digest with no data after it.
  if (reply.payload.size() <= kDigestSize) {
    return chunk_outcome::ProtocolError{"CHUNK_DATA payload shorter than 32-byte hash header"};
  }
  if (!std::equal(digest.begin(), digest.end(), reply.payload.begin())) {
    return chunk_outcome::ProtocolError{"CHUNK_DATA header hash mismatch"};
  }
  // Only the data after the digest header is kept.
  reply.payload.erase(reply.payload.begin(), reply.payload.begin() + kDigestSize);
  return chunk_outcome::Data{std::move(reply.payload)};
}

asio::awaitable<ChunkRequestOutcome> request_chunk(PeerTable& table, const OutboundContext& ctx,
                                                   std::string_view peer_id, std::uint64_t index) {
  std::shared_ptr<Peer> peer;
  {
    auto peers = co_await table.peers.read();
    auto it = peers->find(peer_id);
    if (it == peers->end()) co_return chunk_outcome::IoError{"Peer removed"};
    // Holding the shared pointer keeps the peer alive for the request even if it is removed from
    // the table after the lock is released.
    peer = it->second;
  }
  // The index is checked against the release before its digest is read.
  if (index >= ctx.index->unique_chunks.size()) co_return chunk_outcome::IoError{"Chunk index out of range"};
  const Digest32 digest = ctx.index->unique_chunks[static_cast<std::size_t>(index)].digest;
  ChunkRequestOutcome out;
  {
    // The inner scope lowers `in_flight` before the outcome is recorded.
    InFlightMark mark(*peer);
    out = co_await request_on_connection(*peer, ctx, digest);
  }
  co_await record_outcome(*peer, out, index);
  co_return out;
}

ChunkStoreError ingest_task_error(const Error& task_failure) {
  return ChunkStoreError::io(Error("Ingest task failed: " + task_failure.message()));
}

namespace {

asio::awaitable<void> count_failure(DownloadShared& shared, std::uint64_t index) {
  auto failures = co_await shared.p2p_failures.lock();
  // An index outside the failure table is ignored.
  if (index < failures->size()) (*failures)[static_cast<std::size_t>(index)] += 1;
}

asio::awaitable<void> reject_and_ban(const P2pWorkerInputs& in, std::string peer_id) {
  in.state->rejected_corrupt.fetch_add(1);
  co_await ban_peer(*in.table, std::move(peer_id));
}

void count_p2p_chunk(const P2pWorkerInputs& in, std::uint64_t index, std::uint64_t zstd_len) {
  // `bytes_from_p2p` and the meter count raw bytes, while `zstd_bytes_from_p2p` counts the
  // compressed length received.
  const std::uint64_t raw = in.store->index().unique_chunks[static_cast<std::size_t>(index)].raw_size;
  UiSharedState& state = *in.state;
  state.chunks_from_p2p.fetch_add(1);
  state.bytes_from_p2p.fetch_add(raw);
  state.zstd_bytes_from_p2p.fetch_add(zstd_len);
  state.p2p_meter.record(raw);
  state.done_chunks.store(in.store->present_count());
}

asio::awaitable<void> ingest(const P2pWorkerInputs& in, const ChunkPick& pick, Bytes zstd) {
  const DownloadShared::StoreUnderWay under_way(*in.shared);
  const std::uint64_t zstd_len = zstd.size();
  auto task = co_await store_chunk_task(in.store, pick.index, std::move(zstd));
  // A failed task becomes an I/O error, not a corruption, so it counts as a failure rather than
  // banning the peer.
  StoreResult<bool> stored = task ? std::move(*task) : tl::unexpected(ingest_task_error(task.error()));
  if (stored) {
    // A false result is not counted as a P2P chunk.
    if (*stored) count_p2p_chunk(in, pick.index, zstd_len);
    co_return;
  }
  // Only a chunk the store finds corrupt bans the peer.
  if (stored.error().is_corrupt()) co_return co_await reject_and_ban(in, pick.peer_id);
  co_await count_failure(*in.shared, pick.index);
}

asio::awaitable<void> handle_pick(const P2pWorkerInputs& in, const ChunkPick& pick) {
  ChunkRequestOutcome out = co_await request_chunk(*in.table, in.outbound, pick.peer_id, pick.index);
  if (auto* data = std::get_if<chunk_outcome::Data>(&out)) {
    // A slow reply counts against the peer: its pace sets how many requests it gets.
    in.shared->peer_paces.record(pick.peer_id, data->zstd.size(), data->took);
    co_return co_await ingest(in, pick, std::move(data->zstd));
  }
  // A protocol error bans the peer with no retry pause.
  if (std::holds_alternative<chunk_outcome::ProtocolError>(out)) co_return co_await reject_and_ban(in, pick.peer_id);
  // Missing chunks and I/O errors count against the chunk, and the pause that follows slows
  // immediate retries.
  co_await count_failure(*in.shared, pick.index);
  co_await net::sleep_for(kP2pRetryPause);
}

}  // namespace

asio::awaitable<void> p2p_worker(P2pWorkerInputs in) {
  const ChunkStore& store = *in.store;
  while (store.present_count() < store.chunk_count()) {
    std::optional<ChunkPick> pick;
    {
      // The lock is held across the pick and the claim, so two workers cannot pick the same chunk.
      auto in_flight = co_await in.shared->p2p_in_flight.lock();
      pick = co_await pick_chunk(*in.table, store, *in_flight, in.seed, in.shared.get());
      if (pick) {
        in_flight->insert(static_cast<std::size_t>(pick->index));
        in.shared->p2p_claimed(static_cast<std::size_t>(pick->index));
      }
    }
    if (!pick) {
      // When nothing can be picked, the worker idles before looking again.
      co_await net::sleep_for(kP2pIdlePause);
      continue;
    }
    // The request and ingest run without the `p2p_in_flight` lock.
    co_await handle_pick(in, *pick);
    auto in_flight = co_await in.shared->p2p_in_flight.lock();
    // The claim is released only after the outcome, ingest included, has been handled.
    in_flight->erase(static_cast<std::size_t>(pick->index));
    in.shared->p2p_released(static_cast<std::size_t>(pick->index));
  }
}

}  // namespace orv
