// The swarm's table of known peers and banned peer ids.
//
// `PeerTable` holds `peers` (peer id -> shared `Peer`) and `banned` (peer ids), each
// behind its own awaitable reader-writer lock. Peers enter from tracker announces and
// from HELLOs received by the chunk server; the download workers read the table to pick
// a peer and report each request's outcome into the peer's counters; the webseed
// workers ask whether peers are worth waiting for.
//
// Usable peers: a peer counts while its id is not in `banned` and its strikes are below
// a threshold: below kShownStrikeLimit (3) for the count the window shows, below
// kUsableStrikeLimit (4) for everything that decides downloads. An id can sit in both
// `banned` and `peers` (an announce looked at `banned` just before a ban); every query
// ignores it. Nothing leaves `banned`.
//
// Strikes are transport failures, and they are forgiven with time: one strike for every
// pause without a new one (`current_strikes`), so a peer that was out of use is tried
// again later, and put out again at once if it still fails. The pause is
// kStrikeForgivePause, doubled each further time the peer ran out of strikes since it
// last delivered, up to kMaxForgiveDoublings times: a peer that is gone for good costs
// a connect attempt ever more rarely. A peer that
// refused us only for want of a free session (its reply says so, p2p_swarm/wire.h) did
// nothing wrong: it gets no strike but a pause of kBusyBackoff before we ask it again
// (`back_off_busy`, `backing_off`).
//
// Lock order whenever several are held: `banned`, `peers`, a peer's `connection`, a
// peer's `info` or `have`. Readers take `banned` then `peers` (both shared) and release
// `peers` first; writers of `peers` release `banned` before taking `peers`. A task that
// holds a peer's `connection` never takes `banned` or `peers`.
//
// Thread-safety: the table and its peers may be used from any task of the Runtime; the
// counters are atomics read and written without locks. Waiting operations must run in a
// task of the Runtime. The table must outlive every operation on it; a `Peer` lives as
// long as anything holds it, also after it left `peers`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/async_lock.h"
#include "p2p_swarm/peer_descriptor.h"
#include "p2p_swarm/peer_link.h"

namespace orv {

// A peer with this many strikes no longer counts in the window's peer count.
inline constexpr std::uint64_t kShownStrikeLimit = 3;
// A peer with this many strikes is out of every download decision.
inline constexpr std::uint64_t kUsableStrikeLimit = 4;
// A strike is forgiven after this long without a new one (see above).
inline constexpr std::chrono::seconds kStrikeForgivePause{5};
inline constexpr std::uint64_t kMaxForgiveDoublings = 3;
// How long a peer that had no free session for us is left alone.
inline constexpr std::chrono::milliseconds kBusyBackoff{1000};
// The most peers the table holds: every known peer may cost a cached connection, a
// refresh and a have vector, so trackers and callers cannot make it grow without end.
inline constexpr std::size_t kMaxPeers = 128;

// One known remote launcher.
struct Peer {
  // The cached outbound connection (p2p_swarm/peer_link.h); empty when none is open.
  // Its lock is the turn to open the connection or write a request on it.
  LinkSlot connection;
  // How to reach the peer; replaced whole when an announce reports it again.
  net::AsyncRwLock<TrackerPeerDescriptor> info;
  // One byte per unique chunk of the release, 1 = the peer offers it.
  net::AsyncRwLock<std::vector<std::uint8_t>> have;
  std::atomic<std::uint64_t> have_count{0};  // 1 bytes of the last bitfield that replaced `have`
  std::atomic<std::uint64_t> in_flight{0};   // requests to the peer under way
  std::atomic<std::uint64_t> served{0};      // replies with data or that broke the protocol
  std::atomic<std::uint64_t> strikes{0};     // transport failures since the last good reply,
                                             // before forgiveness (see current_strikes)
  std::atomic<std::int64_t> last_strike{0};  // steady-clock ticks of the last strike (or
                                             // of the peer's creation)
  std::atomic<std::int64_t> busy_until{0};   // steady-clock ticks; no request before then
  std::atomic<std::uint64_t> outs{0};        // times it reached kUsableStrikeLimit since
                                             // it last delivered

  Peer(TrackerPeerDescriptor descriptor, std::uint64_t chunk_count);

  // (`Peer::new`) A peer with no connection, `info` = `descriptor`, `chunk_count` zero
  // bytes in `have`, every counter 0 and `last_strike` now.
  [[nodiscard]] static std::shared_ptr<Peer> create(TrackerPeerDescriptor descriptor, std::uint64_t chunk_count);
};

using PeerClock = std::chrono::steady_clock;

// The peer's strikes as of `now`: those recorded, less one for every whole pause (see
// above) since the last one.
[[nodiscard]] std::uint64_t current_strikes(const Peer& peer, PeerClock::time_point now = PeerClock::now());
// One more strike at `now` (after the forgiveness due so far).
void add_strike(Peer& peer, PeerClock::time_point now = PeerClock::now());
// The peer delivered: no strikes left, and the next pause is the shortest.
void clear_strikes(Peer& peer);
// The peer refused us for want of a free session: no request to it before now +
// kBusyBackoff. Its strikes stay as they are.
void back_off_busy(Peer& peer, PeerClock::time_point now = PeerClock::now());
// Whether the peer is in such a pause at `now`.
[[nodiscard]] bool backing_off(const Peer& peer, PeerClock::time_point now = PeerClock::now());

using PeerMap = std::map<std::string, std::shared_ptr<Peer>, std::less<>>;
using BannedSet = std::set<std::string, std::less<>>;

struct PeerTable {
  net::AsyncRwLock<PeerMap> peers;
  net::AsyncRwLock<BannedSet> banned;
};

// Makes room in a full `peers` (kMaxPeers) for one more peer by dropping a peer that
// never answered: first one out of every decision (kUsableStrikeLimit strikes), else
// one with strikes that never served anything. True when a peer may be added (the
// table was not full or a peer was dropped); false leaves the table as it is. The
// caller holds `peers` for writing.
[[nodiscard]] bool make_room_for_peer(PeerMap& peers);

// Replaces the peer's `have` with the vector of a new bitfield and sets `have_count` to
// its number of non-zero bytes. Takes the peer's `have` for writing.
[[nodiscard]] asio::awaitable<void> replace_have(Peer& peer, std::vector<std::uint8_t> have);

// Clears the peer's byte of `chunk_index` (the peer answered CHUNK_MISSING); an index
// beyond `have` changes nothing, and `have_count` stays as the last bitfield set it.
[[nodiscard]] asio::awaitable<void> clear_have(Peer& peer, std::uint64_t chunk_index);

// Adds `peer_id` to `banned` (once), then removes it from `peers`; a removed peer's
// cached connection is broken at once (requests still waiting for replies on it fail,
// nothing more is read from it) after the write under way on it, if any (the `peers`
// write lock is held meanwhile). Cannot fail.
[[nodiscard]] asio::awaitable<void> ban_peer(PeerTable& table, std::string peer_id);

// In the queries below, strikes are those of current_strikes.

// Peers not banned with fewer than 3 strikes (the count the window shows).
[[nodiscard]] asio::awaitable<std::uint64_t> usable_peer_count(PeerTable& table);

// Peers not banned with fewer than 4 strikes.
[[nodiscard]] asio::awaitable<std::uint64_t> usable_peer_count_lenient(PeerTable& table);

// Whether a peer not banned with fewer than 4 strikes offers chunk `chunk_index`; a
// `have` too short for the index does not offer it.
[[nodiscard]] asio::awaitable<bool> any_usable_peer_has(PeerTable& table, std::uint64_t chunk_index);

// Whether such a peer offers it that could take a request now: not pausing after a
// refusal for want of a session (backing_off) and with fewer than `room` of our
// requests under way.
[[nodiscard]] asio::awaitable<bool> any_free_peer_has(PeerTable& table, std::uint64_t chunk_index,
                                                      std::uint64_t room);

}  // namespace orv
