// The webseed's pace, against which the sync judges its peers.
//
// Leaving chunks to peers saves the server's bandwidth, but peers are strangers: one
// that claims every chunk and answers each request just inside the reply limit would
// otherwise hold the whole sync to its pace. The bound kept here: the webseed holds
// back for the peers only while they, all together, have lately delivered at least
// what one webseed worker delivers (two run, so at least half of the webseed's
// speed), or, until the first chunk has come from peers, while most of the requests
// the peer workers have under way are younger than the webseed's bound for their chunk
// (peers that have only just begun to deliver have not filled the meter yet); and a chunk a peer has held for longer than twice
// the webseed's time for it (stuck_bound, at least kStuckChunkFloor) is fetched by the
// webseed as well, the first verified copy being kept.
// Each chunk thus waits for the peers at most its stuck bound, and while the webseed
// holds back the peers deliver at least about half its speed; otherwise the webseed
// runs at full speed beside the peers: whatever any set of peers does, a sync takes at
// most about twice its webseed-only time plus the floor. Before the webseed has
// delivered a chunk there is nothing to compare with, and the meter alone holds it back
// for nobody.
//
// Thread-safety: every member may be called from any thread (a plain mutex is held for
// the arithmetic only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The pace counts as measured once its fetches brought at least this many bytes. A
// fetch of a few hundred bytes measures the round trip, not the link: taken alone as a
// speed it made every larger chunk look minutes long, and the webseed then held back
// for peers it had no reason to wait for.
inline constexpr std::uint64_t kPaceMeasuredBytes = 64 * 1024;

// A chunk stays with a peer at least this long before the webseed fetches it too:
// below it, an honest reply delayed on a loaded machine (or by a peer serving many
// launchers at once) would be taken for slowness and its chunk sent by the server a
// second time; a crowd of launchers once fetched every sixth chunk twice that way.
// Also the bound while the webseed has delivered nothing yet: its first fetch then
// measures it.
inline constexpr std::chrono::milliseconds kStuckChunkFloor{1000};

class WebseedPace {
 public:
  using Clock = std::chrono::steady_clock;

  // One chunk of `bytes` compressed bytes fetched by one worker in `took`.
  void record(std::uint64_t bytes, Clock::duration took);

  // One worker's recent speed in bytes per second: the moving average of the bytes
  // fetched over that of the time taken, so that each fetch counts by its size and a
  // small one, whose time is mostly the round trip, does not pass for a slow link. None
  // until the fetches recorded hold kPaceMeasuredBytes.
  [[nodiscard]] std::optional<double> bytes_per_second() const;

  // Whether peers that lately delivered `peer_bytes_per_second` are worth holding the
  // webseed back for: at least one worker's speed, and the webseed measured.
  [[nodiscard]] bool peers_keep_pace(double peer_bytes_per_second) const;

  // How long a chunk of `bytes` compressed bytes may stay with a peer before the
  // webseed fetches it as well: twice the webseed's time for it, at least
  // kStuckChunkFloor; kStuckChunkFloor while unmeasured.
  [[nodiscard]] Clock::duration stuck_bound(std::uint64_t bytes) const;

 private:
  mutable std::mutex mu_;
  // Moving averages of one fetch's bytes and seconds (none before the first record),
  // and the bytes recorded in all.
  std::optional<double> bytes_;
  double seconds_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// Requests one peer may have under way from this launcher at once. They share the one
// connection to the peer, written one behind the other and answered in turn, so the
// peer has the next request at hand when it finishes a reply. A peer whose replies come
// slower than the webseed delivers (per worker) gets a single request, so that it ties
// up one peer worker and no more; one not yet measured gets a few; one measured at
// least as fast gets more, so that a lone fast seeder is kept busy.
inline constexpr std::uint64_t kPeerRequestsSlow = 1;
inline constexpr std::uint64_t kPeerRequests = 2;
inline constexpr std::uint64_t kPeerRequestsFast = 4;
// Peers whose pace is remembered; a newcomer beyond it displaces one of them.
inline constexpr std::size_t kMaxPacedPeers = 256;

// kPeerRequestsSlow when both paces are known and the peer's is below the webseed's;
// kPeerRequests while the peer is unmeasured (the benefit of the doubt); else
// kPeerRequestsFast (also while the webseed is unmeasured).
[[nodiscard]] std::uint64_t peer_request_allowance(std::optional<double> peer_bytes_per_second,
                                                   std::optional<double> webseed_bytes_per_second);

// The recent reply pace of each peer (bytes of a reply over the time from its request to
// its end), a moving average per peer id, as WebseedPace keeps the webseed's.
// Thread-safety: every member may be called from any thread.
class PeerPaces {
 public:
  void record(std::string_view peer_id, std::uint64_t bytes, WebseedPace::Clock::duration took);
  // None before the peer's first reply.
  [[nodiscard]] std::optional<double> bytes_per_second(std::string_view peer_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, WebseedPace, std::less<>> paces_;  // at most kMaxPacedPeers
};

}  // namespace orv
