// A webseed worker: one of the two tasks of a sync that fetch missing chunks from the
// server's chunk endpoint ("{base}/api/v1/dist/chunks/{hash_hex}") and hand them to
// the chunk store, which verifies and keeps them.
//
// A worker walks the sync's fetch order, claims the first chunk that is neither present
// nor being fetched (by the other worker or a peer), downloads it into memory under an
// 8 MiB ceiling and stores it on the blocking pool while it fetches the next ones (at
// most kWebseedStoreWindow stores in flight); the claim (webseed_in_flight) is held
// until the store step has finished, so the two workers never fetch one chunk twice.
// Up to `fetch_window` requests are under way at once, claimed in the fetch order and
// acted on in that order, so a reply that comes early waits for the ones before it.
// Failures are counted in the order the chunks were claimed: more than 7
// failed fetches in a row, or more than 5 failed stores, make the worker write its
// give-up text into the sync's download error and end, which fails the sync. With a
// swarm the worker starts late and does not give up on a chunk a usable peer has; it
// walks the fetch order sorted by this launcher's shares (downloader/webseed_share.h),
// so that the launchers of a swarm fetch different chunks from the server: a chunk no
// peer holds is fetched at once when it is ours, and after a bounded wait when another
// launcher owns it. While the peers keep pace with the webseed
// (sync_state/webseed_pace.h), and for the first kStuckChunkFloor while the peer
// workers have neither asked for nor received anything (a launcher that starts late
// finds most chunks held already), it leaves a chunk to peers that have it, and near
// the end it refreshes the peers once. A chunk a peer worker has held past the webseed's bound
// for it (while the peers keep pace, at least twice their recent reply time, within a
// ceiling: a busy seeder answers late but steadily) is fetched as well, and so is one
// whose holders have all been too busy to take a request for that long.
//
// Thread-safety: a worker is one task; everything it shares is in DownloadShared, the
// chunk store and UiSharedState, each with its own locking. It holds at most one lock
// at a time and never across the network wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "chunk_store/chunk_store.h"
#include "core/encoding.h"
#include "core/error.h"
#include "downloader/download_stage.h"
#include "net/http_client.h"
#include "sync_state/status.h"

namespace orv {

// Largest compressed chunk body accepted from the webseed (exactly this is allowed).
inline constexpr std::size_t kWebseedBodyLimit = 8 * 1024 * 1024;
// Room reserved for a body before its first piece arrives.
inline constexpr std::size_t kWebseedBodyInitialCapacity = 2 * 1024 * 1024;
// Received chunks being stored at once per worker while it fetches the next: enough
// that a slow store (disk writes, decoding, SHA-256) rarely holds the fetches up, few
// enough that a worker holds at most this many plus one compressed bodies.
inline constexpr std::size_t kWebseedStoreWindow = 4;
// Requests under way at once per worker without a swarm. One request at a time leaves
// the connection idle for a round trip and a wake-up of the worker per chunk, which
// dominates when chunks are small; three per worker keep both workers within the
// client's eight connections per host with room to spare, and hold at most this many
// more bodies (each under the 8 MiB ceiling).
inline constexpr std::size_t kWebseedFetchWindow = 3;
// Consecutive failed fetches tolerated before giving up (giving up at one more).
inline constexpr std::uint64_t kWebseedMaxFetchFailures = 7;
// Consecutive failed stores tolerated before giving up (giving up at one more).
inline constexpr std::uint64_t kWebseedMaxStoreFailures = 5;
inline constexpr std::chrono::milliseconds kWebseedRetryPause{250};
inline constexpr std::chrono::milliseconds kWebseedIdlePause{80};

// "{base}/api/v1/dist/chunks/{hash_hex}".
[[nodiscard]] std::string webseed_chunk_url(std::string_view base, std::string_view hash_hex);

// The outcome of fetching one chunk.
struct ChunkPresent {};  // the chunk became present before or while it was fetched
struct ChunkFetchFailed {
  Error error;
};
struct ChunkBody {
  Bytes bytes;
};
using WebseedFetchOutcome = std::variant<ChunkPresent, ChunkFetchFailed, ChunkBody>;

// A body received piece by piece, growing up to kWebseedBodyLimit bytes.
class ChunkBodyBuffer {
 public:
  ChunkBodyBuffer() { bytes_.reserve(kWebseedBodyInitialCapacity); }
  // Appends `piece`. Error "WebSeed chunk exceeded 8 MiB compressed limit" when the
  // body would grow beyond the limit (nothing is appended then).
  [[nodiscard]] Status append(std::span<const std::uint8_t> piece);
  [[nodiscard]] Bytes take() && { return std::move(bytes_); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// Fetches chunk `index` from `url`: Present when the store has it (checked before the
// request and when the body has arrived; the body is then dropped), Failed on
// a transport error, a status outside 2xx ("HTTP {status text} from {url}"), a body
// read error or an oversized body, else Body. No time limit besides the client's.
// `into` may bring a buffer whose room is reused for the body.
[[nodiscard]] asio::awaitable<WebseedFetchOutcome> fetch_webseed_chunk(const net::Client& client,
                                                                       const ChunkStore& store,
                                                                       std::string url, std::uint64_t index,
                                                                       Bytes into = {});

// The give-up texts written into the download error.
[[nodiscard]] std::string webseed_download_failed_text(std::string_view url, std::string_view message);
[[nodiscard]] std::string webseed_verification_failed_text(std::string_view store_error);

// What a worker is given.
struct WebseedWorkerInputs {
  std::string base;  // the server URL without trailing '/'
  ChunkStorePtr store;
  std::shared_ptr<DownloadShared> shared;
  net::Client client;
  std::shared_ptr<UiSharedState> state;
  std::shared_ptr<SwarmDownload> swarm;  // null: no swarm
  unsigned index = 0;                    // 0 or 1
  // Requests under way at once (at least 1; a swarm's worker always makes one at a
  // time, as its rules judge each fetch on its own).
  std::size_t fetch_window = 1;
};

// The worker task. Ends when every chunk is present or after writing its give-up text;
// stops at its next wait when aborted (a chunk it had claimed stays in
// webseed_in_flight).
[[nodiscard]] asio::awaitable<void> webseed_worker(WebseedWorkerInputs in);

}  // namespace orv
