// A P2P download worker: one of the eight tasks of a sync with a swarm that fetch
// missing chunks from other launchers and hand them to the chunk store, which verifies
// and keeps them.
//
// Each cycle picks one (peer, chunk) pair under the sync's `p2p_in_flight` lock
// (`pick_chunk`): a fresh idle peer gets the first missing chunk it has; otherwise the
// missing chunk with the fewest usable holders, among those a holder can still take,
// wins (ties broken by SplitMix64 of the worker's seed XOR the index) and goes to its
// least busy holder, peers slower than the webseed last, LAN peers first. A holder takes
// no more requests than its allowance (sync_state/webseed_pace.h: one for a slow peer).
// The chunk stays claimed in `p2p_in_flight` until its outcome has been handled.
// `request_chunk` asks the peer over the one connection this launcher keeps to it
// (p2p_swarm/peer_link.h): the request is written behind those already under way there
// and its reply is the one that comes in its place, so a fast peer is never idle
// between replies. The turn to write waits while another request or a refresh opens
// the connection or writes, or while the connection has kMaxLinkRequests under way (at
// most kConnectionWait in all): one connection per pair of launchers keeps a busy
// seeder's sessions near its number of peers. Every outcome goes into the peer's
// counters and have vector; a request that failed only because an earlier one broke
// the connection costs the peer no strike (the earlier one took it).
// A reply that breaks the protocol, or a chunk the store finds corrupt, bans the peer
// and counts in `rejected_corrupt`; missing and failed requests count in the chunk's
// `p2p_failures` entry that the webseed workers consult.
//
// Thread-safety: workers are tasks of the Runtime; everything they share carries its
// own lock (lock order: `p2p_in_flight`, the store's presence lock, `banned`, `peers`,
// a peer's `connection`, its `info` or `have`). A peer's `connection` is waited for
// only with a time limit and no other lock held. Cancellation takes effect at the next
// wait; a request cancelled between its write and its reply's end breaks its
// connection (the stream may stand in the middle of a reply).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "chunk_store/chunk_store.h"
#include "core/encoding.h"
#include "p2p_swarm/outbound.h"
#include "p2p_swarm/peer_table.h"
#include "p2p_swarm/wire.h"
#include "sync_state/download_shared.h"
#include "sync_state/status.h"

namespace orv {

inline constexpr std::chrono::milliseconds kP2pIdlePause{60};
inline constexpr std::chrono::milliseconds kP2pRetryPause{25};
// Longest wait for the turn to write on a peer's connection. Whoever holds it is bounded
// (connect and handshake, or one write), and room on a full connection comes with its
// next reply (bounded by kChunkReplyTimeout), so a longer wait means the peer is
// stalling.
inline constexpr std::chrono::milliseconds kConnectionWait{kChunkReplyTimeout};
// The pause between looks at a connection that has no room for another request.
inline constexpr std::chrono::milliseconds kLinkRoomPause{5};

// SplitMix64 output of `x` (wrapping arithmetic); the pick's tie key.
[[nodiscard]] constexpr std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Worker i of 8: (short_id × 0x9E3779B9) XOR (i × 7919), in 64 bits.
[[nodiscard]] constexpr std::uint64_t p2p_worker_seed(std::uint32_t short_id, std::uint64_t worker) {
  return (std::uint64_t{short_id} * 0x9E3779B9ULL) ^ (worker * 7919ULL);
}

// One usable peer as a pick sees it.
struct PeerSnapshot {
  std::string peer_id;
  std::vector<std::uint8_t> have;
  std::uint64_t in_flight = 0;
  std::uint64_t served = 0;
  bool same_lan = false;
  // Requests the peer may have under way (peer_request_allowance).
  std::uint64_t allowance = kPeerRequests;
};

struct ChunkPick {
  std::string peer_id;
  std::uint64_t index = 0;
  bool operator==(const ChunkPick&) const = default;
};

// The pick over prepared inputs: `pending` ascending, `in_flight` the claimed chunks,
// `peers` in table order. None when no snapshot with room below its allowance holds a
// pending unclaimed chunk.
[[nodiscard]] std::optional<ChunkPick> pick_from_snapshots(const std::vector<std::uint64_t>& pending,
                                                           const std::unordered_set<std::size_t>& in_flight,
                                                           const std::vector<PeerSnapshot>& peers, std::uint64_t seed);

// Snapshots of the peers not banned, with fewer than 4 strikes and not backing off
// after a refusal for want of a free session (takes `banned`, then `peers`, then each
// peer's `have` and `info` for reading), each with its allowance from its pace in
// `shared` (none: every peer gets kPeerRequests).
[[nodiscard]] asio::awaitable<std::vector<PeerSnapshot>> snapshot_usable_peers(PeerTable& table,
                                                                               const DownloadShared* shared = nullptr);

// The whole pick; the caller holds the `p2p_in_flight` lock whose set it passes.
[[nodiscard]] asio::awaitable<std::optional<ChunkPick>> pick_chunk(PeerTable& table, const ChunkStore& store,
                                                                   const std::unordered_set<std::size_t>& in_flight,
                                                                   std::uint64_t seed,
                                                                   const DownloadShared* shared = nullptr);

// The outcome of one request.
namespace chunk_outcome {
struct Data {
  Bytes zstd;  // the bytes after the 32-byte digest
  // From the start of the reply's turn on the connection (the request's write, or the
  // end of the reply before it) to the reply's end: the time the peer took for it.
  std::chrono::steady_clock::duration took{};
};
struct ProtocolError {
  std::string text;
};
struct Missing {};
struct IoError {
  std::string text;
};
}  // namespace chunk_outcome
using ChunkRequestOutcome = std::variant<chunk_outcome::Data, chunk_outcome::ProtocolError, chunk_outcome::Missing, chunk_outcome::IoError>;

// Judges the reply to a CHUNK_REQ for `digest`: Data, Missing (type 5 whatever its
// payload), or a protocol error ("CHUNK_DATA payload shorter than 32-byte hash
// header", "CHUNK_DATA header hash mismatch", "Unexpected msg_type {} in response to
// CHUNK_REQ").
[[nodiscard]] ChunkRequestOutcome judge_chunk_reply(WireMessage reply, const Digest32& digest);

// Asks peer `peer_id` for chunk `index` over its one connection (opened and cached when
// there is none or it broke; the turn to write waited for up to kConnectionWait, else
// the I/O error "Timed out waiting for the connection to peer {id}"; the reply read
// within kChunkReplyTimeout of its turn, else "CHUNK_REQ read timeout", which breaks
// the connection) and applies the outcome to the peer's record: `in_flight` +1 during
// the request (the wait included); Data: `served` +1, `strikes` 0; protocol error:
// `served` +1; Missing: the have byte cleared; I/O error: a strike (add_strike), except
// for peer_busy_error, which backs off from the peer instead, and link_broke_error
// (an earlier request on the connection failed), which changes nothing. "Peer removed"
// (nothing changes) when the id is not in `peers`. Never throws except for cancellation.
[[nodiscard]] asio::awaitable<ChunkRequestOutcome> request_chunk(PeerTable& table, const OutboundContext& ctx,
                                                                 std::string_view peer_id, std::uint64_t index);

// ChunkStoreError::Io with "Ingest task failed: {task failure's text}".
[[nodiscard]] ChunkStoreError ingest_task_error(const Error& task_failure);

// Everything one worker works with. The table is usually a part of the swarm (an
// aliasing pointer keeps the swarm alive).
struct P2pWorkerInputs {
  ChunkStorePtr store;
  std::shared_ptr<DownloadShared> shared;  // p2p_in_flight, p2p_failures
  std::shared_ptr<PeerTable> table;
  OutboundContext outbound;
  std::shared_ptr<UiSharedState> state;
  std::uint64_t seed = 0;
};

// The worker task: ends when every chunk is present, otherwise runs until cancelled.
[[nodiscard]] asio::awaitable<void> p2p_worker(P2pWorkerInputs in);

}  // namespace orv
