#include "downloader/webseed_worker.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "core/bytes_append.h"
#include "downloader/webseed_share.h"
#include "net/runtime.h"
#include "net/time_limit.h"

namespace orv {
namespace {

using std::chrono::milliseconds;

// With a swarm the webseed starts a little after the peers, worker 1 later than 0.
constexpr milliseconds kSwarmStartDelayBase{120};
constexpr milliseconds kSwarmStartDelayStep{80};
constexpr const char* kWebseedBodyLimitText = "WebSeed chunk exceeded 8 MiB compressed limit";
// How often a worker looks whether the swarm's members changed (its shares with them).
constexpr milliseconds kShareLookInterval{300};
// Pause after the end-game refresh of the peers.
constexpr milliseconds kEndGameRefreshPause{350};
// The end game begins when at most this many chunks are missing.
constexpr std::uint64_t kEndGameMissing = 2;
// A chunk is left to peers that have it only until a peer request for it has failed:
// a peer that claims a chunk and never delivers must not keep it from the webseed.
constexpr std::uint64_t kPeerFailuresTolerated = 0;

// Whether chunk `i` is in one of the in-flight sets (tested under its lock alone).
asio::awaitable<bool> in_set(net::AsyncMutex<std::unordered_set<std::size_t>>& set, std::size_t i) {
  auto guard = co_await set.lock();
  co_return guard->contains(i);
}

// Whether the peers have not delivered a chunk yet and most of what the peer workers
// are fetching is still within the webseed's bound for it: peers that have only just
// begun have not filled the meter yet, and would otherwise lose to the webseed every
// chunk they hold. Once a chunk has come from peers the meter alone judges them: a
// peer answering each request just inside the bound would otherwise keep fresh
// requests under way, and the webseed idle, for as long as it liked.
bool peer_claims_fresh(const WebseedWorkerInputs& in) {
  if (in.state->chunks_from_p2p.load() > 0) return false;
  const auto claims = in.shared->p2p_claim_ages();
  if (claims.empty()) return false;  // nothing under way: nothing to judge them by
  std::size_t stuck = 0;
  for (const auto& [i, age] : claims) {
    if (i < in.store->chunk_count() && age >= in.shared->webseed_pace.stuck_bound(in.store->index().unique_chunks[i].zstd_size)) ++stuck;
  }
  return 2 * stuck < claims.size();
}

// Whether the peers are worth holding back for (sync_state/webseed_pace.h states the
// bound this keeps): lately they delivered at least one webseed worker's pace, or most
// of their requests under way are younger than the webseed's bound for their chunk.
bool peers_keep_pace(const WebseedWorkerInputs& in) {
  constexpr double kBytesPerMiB = 1024.0 * 1024.0;
  if (in.shared->webseed_pace.peers_keep_pace(in.state->p2p_meter.rate() * kBytesPerMiB)) return true;
  return peer_claims_fresh(in);
}

// Whether chunk `i`, which no peer worker is fetching, is left to the peers: they have
// it, are worth holding back for (`keep_pace`) and have not failed it too often. `held`
// is whether a usable peer offers it.
asio::awaitable<bool> left_to_peers(const WebseedWorkerInputs& in, std::size_t i, bool held, bool keep_pace) {
  if (!held || !keep_pace) co_return false;
  auto guard = co_await in.shared->p2p_failures.lock();
  const std::uint64_t failures = i < guard->size() ? (*guard)[i] : 0;
  co_return failures <= kPeerFailuresTolerated;
}

// How long the peer workers' requests take lately (sync_state/webseed_pace.h): the
// bytes of the chunks they hold over the bytes per second peers delivered lately.
std::optional<std::chrono::steady_clock::duration> peers_reply_time(const WebseedWorkerInputs& in) {
  constexpr double kBytesPerMiB = 1024.0 * 1024.0;
  std::uint64_t under_way = 0;
  for (const auto& [i, age] : in.shared->p2p_claim_ages()) {
    if (i < in.store->chunk_count()) under_way += in.store->index().unique_chunks[i].raw_size;
  }
  return peer_reply_time(under_way, in.state->p2p_meter.rate() * kBytesPerMiB);
}

// A peer worker has held chunk `i` longer than the webseed would take to fetch it
// twice, and, while the peers keep pace, than twice their recent reply time: the
// webseed fetches it as well, and the first verified copy is kept.
bool stuck_with_peer(const WebseedWorkerInputs& in, std::size_t i) {
  const std::optional<std::chrono::steady_clock::duration> age = in.shared->p2p_claim_age(i);
  if (!age) return true;  // let go since the set was read
  const auto bound = in.shared->webseed_pace.stuck_bound(in.store->index().unique_chunks[i].zstd_size);
  if (*age < bound) return false;  // the usual answer, without looking at the peers
  return *age >= stuck_bound_beside_peers(bound, peers_reply_time(in), peers_keep_pace(in));
}

constexpr std::chrono::steady_clock::duration kZeroLag{0};

// A worker's view of its share (webseed_share.h) and where its walk may start.
struct ShareState {
  ShareOrder share;              // the order walked, with each chunk's rank
  std::vector<std::string> ids;  // the usable peers it was computed for, sorted
  std::optional<std::chrono::steady_clock::time_point> share_done_at;  // own share ran out
  std::chrono::steady_clock::time_point next_look{};
  // The length of the start of the order known to be present; presence only grows, so
  // each pass starts after it instead of testing the whole order again (each test takes
  // the store's lock: thousands per pick near the end).
  std::size_t present_prefix = 0;
  // Since when each chunk left to the peers has been offered only by peers that cannot
  // take a request now (see waited_for_busy_holders).
  std::unordered_map<std::size_t, std::chrono::steady_clock::time_point> busy_since;
  // When the worker began to pick chunks (see peers_starting).
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

ShareState initial_share(const DownloadShared& shared) {
  ShareState state;
  state.share.order = shared.fetch_order;
  state.share.rank.assign(shared.fetch_order.size(), 0);
  return state;
}

// Recomputes the shares when the swarm's usable peers changed (looked at every
// kShareLookInterval). The sort runs on the blocking pool: a large release has many
// chunks to rank.
asio::awaitable<void> update_share(const WebseedWorkerInputs& in, ShareState& state) {
  const auto now = std::chrono::steady_clock::now();
  if (!in.swarm || now < state.next_look) co_return;
  state.next_look = now + kShareLookInterval;
  std::vector<std::string> ids = co_await in.swarm->usable_peer_ids();
  std::sort(ids.begin(), ids.end());
  if (ids == state.ids) co_return;
  std::vector<std::uint64_t> others;
  others.reserve(ids.size());
  for (const std::string& id : ids) others.push_back(share_key(id));
  const std::uint64_t self = share_key(in.swarm->fetch_order_label());
  auto rank_them = [shared = in.shared, self, others = std::move(others)] {
    return share_order(shared->fetch_order, self, others);
  };
  Result<ShareOrder> ranked = co_await net::run_blocking(std::move(rank_them));
  if (!ranked) co_return;  // looked at again next time
  state.share = std::move(*ranked);
  state.ids = std::move(ids);
  state.present_prefix = 0;
}

// Whether chunk `i`, left to the peers, has waited long enough for holders that are all
// busy: each is at its request allowance or pausing after a refusal for want of a
// session, so no peer worker can ask for it. Such a chunk waits at most the webseed's
// stuck bound for it (as one a peer worker holds does), and then the webseed takes it:
// the end of a download does not wait for a crowd's busiest seeds while the server
// idles. A holder that is busy only for a moment (the reply to another of our requests
// is on its way) frees up well within the bound, so the server is not asked for what a
// peer is about to send.
asio::awaitable<bool> waited_for_busy_holders(const WebseedWorkerInputs& in, ShareState& state, std::size_t i) {
  if (co_await in.swarm->any_free_peer_has(i)) {
    state.busy_since.erase(i);
    co_return false;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto since = state.busy_since.try_emplace(i, now).first->second;
  co_return now - since >= in.shared->webseed_pace.stuck_bound(in.store->index().unique_chunks[i].zstd_size);
}

// Whether the peer workers have had no time yet to ask for anything: nothing has come
// from peers, none of their requests is under way, and the worker began less than
// kStuckChunkFloor ago. A launcher that starts after the others finds most chunks held
// already; were the peers judged by an empty meter then, its webseed would fetch its
// whole share from the server before its peer workers had asked for a single chunk.
bool peers_starting(const WebseedWorkerInputs& in, const ShareState& state) {
  if (std::chrono::steady_clock::now() - state.started >= kStuckChunkFloor) return false;
  return in.state->chunks_from_p2p.load() == 0 && in.shared->p2p_claim_ages().empty();
}

// Whether chunk `i`, which no peer worker is fetching, is ours to fetch now: left to
// no peer (or to busy ones for too long), and when no peer holds it, due by the shares.
asio::awaitable<bool> ours_now(const WebseedWorkerInputs& in, ShareState& state, std::size_t i) {
  if (!in.swarm) co_return true;
  const std::uint32_t rank = state.share.rank[i];
  if (rank > 0 && !state.share_done_at) state.share_done_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> since;
  if (state.share_done_at) since = std::chrono::steady_clock::now() - *state.share_done_at;
  const auto chunk_time = in.shared->webseed_pace.stuck_bound(in.store->index().unique_chunks[i].zstd_size) / 2;
  // The peers' reply time is looked at only when the answer depends on it.
  const bool due = rank == 0 || (since && share_due(rank, since, chunk_time,
                                                    kPeerViewLag + peers_reply_time(in).value_or(kZeroLag)));
  // Holders are asked only when the answer matters.
  const bool keep_pace = peers_keep_pace(in) || peers_starting(in, state);
  if (due && !keep_pace) co_return true;
  const bool held = co_await in.swarm->any_usable_peer_has(i);
  if (co_await left_to_peers(in, i, held, keep_pace)) co_return co_await waited_for_busy_holders(in, state, i);
  co_return due || held;
}

// The first chunk of the worker's order nobody is fetching and ours now, marked as
// this worker's.
asio::awaitable<std::optional<std::size_t>> pick_chunk(const WebseedWorkerInputs& in, ShareState& state) {
  DownloadShared& shared = *in.shared;
  const std::vector<std::size_t>& order = state.share.order;
  std::size_t& present_prefix = state.present_prefix;
  while (present_prefix < order.size() && in.store->is_present(order[present_prefix])) ++present_prefix;
  for (std::size_t k = present_prefix; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (in.store->is_present(i)) continue;
    if (co_await in_set(shared.webseed_in_flight, i)) continue;
    if (co_await in_set(shared.p2p_in_flight, i)) {
      state.busy_since.erase(i);  // a peer worker took it: its holders were not all busy
      if (!stuck_with_peer(in, i)) continue;
    } else if (!co_await ours_now(in, state, i)) {
      continue;
    }
    // The tests above ran under separate locks: test again while claiming.
    auto guard = co_await shared.webseed_in_flight.lock();
    if (guard->contains(i) || in.store->is_present(i)) continue;
    guard->insert(i);
    co_return i;
  }
  co_return std::nullopt;
}

// The swarm's rules at the start of a pass; true when the pass ends here.
asio::awaitable<bool> yield_to_peers(const WebseedWorkerInputs& in, bool& refreshed) {
  if (!in.swarm) co_return false;
  // Peers that deliver less than the webseed would are not waited for.
  if (!peers_keep_pace(in)) co_return false;
  const std::uint64_t present = in.store->present_count();
  const std::uint64_t total = in.store->chunk_count();
  const std::uint64_t missing = total > present ? total - present : 0;
  if (refreshed || missing > kEndGameMissing) co_return false;
  const std::size_t usable = co_await in.swarm->usable_peer_count_lenient();
  if (usable > 0) {
    refreshed = true;
    co_await in.swarm->refresh_all_peers();
    co_await net::sleep_for(kEndGameRefreshPause);
    co_return true;
  }
  co_return false;
}

// What a store task hands back: its outcome and the body's buffer, whose room the
// worker reuses for a later body.
struct StoreDone {
  StoreResult<bool> stored;
  Bytes spare;
};

// Stores a received body on the blocking pool. A store task that could not complete
// counts as a store I/O error.
asio::awaitable<StoreDone> store_body(const ChunkStorePtr& store, std::size_t i, Bytes body) {
  // The task is named and moved in: g++ 12 may destroy a lambda temporary of a
  // co_await expression twice.
  auto store_it = [store, i, body = std::move(body)]() mutable {
    StoreResult<bool> stored = store->store_chunk(i, body);
    return StoreDone{std::move(stored), std::move(body)};
  };
  Result<StoreDone> done = co_await net::run_blocking(std::move(store_it));
  if (!done) {
    co_return StoreDone{tl::unexpected(ChunkStoreError::io(Error("WebSeed ingest failed: " + done.error().message()))),
                        Bytes{}};
  }
  co_return std::move(*done);
}

void count_new_chunk(const WebseedWorkerInputs& in, std::size_t i, std::size_t body_len) {
  const std::uint64_t raw_size = in.store->index().unique_chunks[i].raw_size;
  UiSharedState& state = *in.state;
  state.chunks_from_webseed.fetch_add(1);
  state.bytes_from_webseed.fetch_add(raw_size);
  state.zstd_bytes_from_webseed.fetch_add(body_len);
  state.webseed_meter.record(raw_size);
  state.done_chunks.store(in.store->present_count());
}

asio::awaitable<void> release_claim(DownloadShared& shared, std::size_t i) {
  auto guard = co_await shared.webseed_in_flight.lock();
  guard->erase(i);
}

// A received body being stored on the blocking pool while the worker fetches its next
// chunks. The store task itself counts a new chunk and then releases the claim, so the
// claim ends when the store ends, and a chunk is counted also when the worker is
// cancelled meanwhile (the store completes regardless).
struct StoreInFlight {
  net::JoinHandle<StoreDone> done;
};

// The stores in flight of one worker, oldest first: at most kWebseedStoreWindow.
using StoreWindow = std::deque<StoreInFlight>;

asio::awaitable<StoreDone> store_count_release(WebseedWorkerInputs in, std::size_t i, Bytes body) {
  const DownloadShared::StoreUnderWay under_way(*in.shared);
  const std::size_t body_len = body.size();
  StoreDone done = co_await store_body(in.store, i, std::move(body));
  if (done.stored && *done.stored) count_new_chunk(in, i, body_len);
  co_await release_claim(*in.shared, i);
  co_return done;
}

asio::awaitable<StoreInFlight> start_store(const WebseedWorkerInputs& in, std::size_t i, Bytes body) {
  WebseedWorkerInputs task_in{{}, in.store, in.shared, in.client, in.state, nullptr, in.index};
  const asio::any_io_executor ex = net::context_executor(co_await asio::this_coro::executor);
  co_return StoreInFlight{net::spawn(ex, store_count_release(std::move(task_in), i, std::move(body)))};
}

// Waits for the oldest store in flight and acts on its outcome. False when the worker
// gives up: more than kWebseedMaxStoreFailures store failures in a row (the give-up
// text is written). The stored body's buffer is kept in `spare` for the next fetch.
asio::awaitable<bool> settle_oldest(const WebseedWorkerInputs& in, StoreWindow& window, std::uint64_t& attempts,
                                    Bytes& spare) {
  net::JoinHandle<StoreDone> oldest = std::move(window.front().done);
  window.pop_front();
  Result<StoreDone> joined = co_await oldest.join();
  StoreResult<bool> stored =
      joined ? std::move(joined->stored)
             : StoreResult<bool>(tl::unexpected(
                   ChunkStoreError::io(Error("WebSeed ingest failed: " + joined.error().message()))));
  if (joined) spare = std::move(joined->spare);
  if (!stored) {
    if (++attempts > kWebseedMaxStoreFailures) {
      in.shared->set_download_error(webseed_verification_failed_text(stored.error().message()));
      co_return false;
    }
    co_return true;  // the chunk is free again and is retried on a later pass
  }
  attempts = 0;
  co_return true;
}

// Settles, oldest first, the stores that have ended, stopping at the first still
// running: outcomes are counted in the order the chunks arrived. False when the
// worker gives up.
asio::awaitable<bool> settle_ended(const WebseedWorkerInputs& in, StoreWindow& window, std::uint64_t& attempts,
                                   Bytes& spare) {
  while (!window.empty() && window.front().done.is_finished()) {
    const bool going = co_await settle_oldest(in, window, attempts, spare);
    if (!going) co_return false;
  }
  co_return true;
}

// Settles every store in flight, oldest first. False when the worker gives up.
asio::awaitable<bool> settle_all(const WebseedWorkerInputs& in, StoreWindow& window, std::uint64_t& attempts,
                                 Bytes& spare) {
  while (!window.empty()) {
    const bool going = co_await settle_oldest(in, window, attempts, spare);
    if (!going) co_return false;
  }
  co_return true;
}

// How long the swarm may deliver nothing before a failing webseed ends the sync.
constexpr std::chrono::seconds kSwarmQuietLimit{15};

// When peers last delivered a chunk, as this worker has seen it.
struct SwarmProgress {
  std::uint64_t chunks = 0;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

  // Whether nothing came from peers in the last kSwarmQuietLimit.
  bool quiet(const UiSharedState& state) {
    const std::uint64_t now_chunks = state.chunks_from_p2p.load();
    const auto now = std::chrono::steady_clock::now();
    if (now_chunks != chunks) {
      chunks = now_chunks;
      since = now;
    }
    return now - since >= kSwarmQuietLimit;
  }
};

// After a failed fetch: false when the worker gives up (more than
// kWebseedMaxFetchFailures failures in a row while chunks are missing and, with a
// swarm, no usable peer has the chunk and no chunk came from peers lately: a busy
// seeder answers that it is missing a chunk it has, and its slow deliveries still
// finish the release; the give-up text is written), else true after the retry pause.
asio::awaitable<bool> after_failed_fetch(const WebseedWorkerInputs& in, std::size_t i, const std::string& url,
                                         const Error& error, std::uint64_t& attempts, SwarmProgress& progress) {
  ++attempts;
  const bool swarm_quiet = !in.swarm || progress.quiet(*in.state);
  if (attempts > kWebseedMaxFetchFailures && swarm_quiet && in.store->present_count() < in.store->chunk_count()) {
    // The peers are asked only once giving up is on the table.
    bool peers_have_it = false;
    if (in.swarm) peers_have_it = co_await in.swarm->any_usable_peer_has(i);
    if (!peers_have_it) {
      in.shared->set_download_error(webseed_download_failed_text(url, error.message()));
      co_return false;
    }
  }
  co_await net::sleep_for(kWebseedRetryPause);
  co_return true;
}

// A request under way: its chunk, its URL, when it was sent, and the task fetching it.
struct FetchInFlight {
  std::size_t i = 0;
  std::string url;
  std::chrono::steady_clock::time_point started;
  net::JoinHandle<WebseedFetchOutcome> done;
};

// A worker's requests under way, oldest first. Those still running when the worker
// ends (given up, or cancelled by the download stage) are stopped; their chunks stay
// claimed, as the chunk of a cancelled worker does.
class FetchWindow {
 public:
  FetchWindow() = default;
  FetchWindow(const FetchWindow&) = delete;
  FetchWindow& operator=(const FetchWindow&) = delete;
  ~FetchWindow() {
    for (const FetchInFlight& f : fetches_) f.done.abort();
  }
  [[nodiscard]] bool empty() const { return fetches_.empty(); }
  [[nodiscard]] std::size_t size() const { return fetches_.size(); }
  void push(FetchInFlight f) { fetches_.push_back(std::move(f)); }
  [[nodiscard]] FetchInFlight& oldest() { return fetches_.front(); }
  [[nodiscard]] FetchInFlight pop_oldest() {
    FetchInFlight f = std::move(fetches_.front());
    fetches_.pop_front();
    return f;
  }

 private:
  std::deque<FetchInFlight> fetches_;
};

// The fetch as a task of its own, owning what it uses: it may outlive the worker's
// frame until its abort takes effect.
asio::awaitable<WebseedFetchOutcome> fetch_owned(net::Client client, ChunkStorePtr store, std::string url,
                                                 std::size_t i, Bytes into) {
  co_return co_await fetch_webseed_chunk(client, *store, std::move(url), i, std::move(into));
}

// Claims chunks and sends their requests until `fetches` holds `limit` or nothing is
// left to claim now.
asio::awaitable<void> fill_fetch_window(const WebseedWorkerInputs& in, ShareState& share, FetchWindow& fetches,
                                        std::size_t limit, Bytes& spare) {
  const asio::any_io_executor ex = net::context_executor(co_await asio::this_coro::executor);
  while (fetches.size() < limit) {
    const std::optional<std::size_t> picked = co_await pick_chunk(in, share);
    if (!picked) co_return;
    FetchInFlight f;
    f.i = *picked;
    f.url = webseed_chunk_url(in.base, in.store->index().unique_chunks[f.i].hash_hex());
    f.started = std::chrono::steady_clock::now();
    f.done = net::spawn(ex, fetch_owned(in.client, in.store, f.url, f.i, std::move(spare)));
    spare = Bytes();
    fetches.push(std::move(f));
  }
}

// The outcome of the oldest request under way, once it has one. A fetch task that
// could not complete counts as a failed fetch.
asio::awaitable<WebseedFetchOutcome> oldest_outcome(FetchInFlight& f) {
  Result<WebseedFetchOutcome> joined = co_await f.done.join();
  if (!joined) co_return ChunkFetchFailed{Error("request to " + f.url + " failed: " + joined.error().message())};
  co_return std::move(*joined);
}

}  // namespace

std::string webseed_chunk_url(std::string_view base, std::string_view hash_hex) {
  std::string url(base);
  url += "/api/v1/dist/chunks/";
  url += hash_hex;
  return url;
}

Status ChunkBodyBuffer::append(std::span<const std::uint8_t> piece) {
  if (piece.size() > kWebseedBodyLimit - bytes_.size()) {
    return fail(kWebseedBodyLimitText);
  }
  append_bytes(bytes_, piece);
  return {};
}

std::string webseed_download_failed_text(std::string_view url, std::string_view message) {
  return "VU8 WebSeed download failed (" + std::string(url) + "): " + std::string(message);
}

std::string webseed_verification_failed_text(std::string_view store_error) {
  return "WebSeed verification failed: " + std::string(store_error);
}

asio::awaitable<WebseedFetchOutcome> fetch_webseed_chunk(const net::Client& client, const ChunkStore& store,
                                                         std::string url, std::uint64_t index, Bytes into) {
  if (store.is_present(index)) co_return ChunkPresent{};
  // The body is gathered whole by the client, straight into one buffer of its declared
  // length, before the reply is handed over: handing it over piece by piece costs a
  // wake-up of this task and of the transfer's driver per piece.
  net::Request request;
  request.url = url;
  request.gather_limit = kWebseedBodyLimit;
  request.gather_into = std::move(into);
  Result<net::Response> response = co_await client.send(std::move(request));
  if (!response) co_return ChunkFetchFailed{std::move(response).error()};
  if (!response->is_success()) {
    co_return ChunkFetchFailed{Error("HTTP " + response->status_text() + " from " + url)};
  }
  // A declared length over the limit fails now rather than after the stall limit.
  if (const auto declared = response->content_length(); declared && *declared > kWebseedBodyLimit) {
    co_return ChunkFetchFailed{Error(kWebseedBodyLimitText)};
  }
  Result<std::optional<Bytes>> body = co_await response->rest_of_body(kWebseedBodyLimit);
  if (store.is_present(index)) co_return ChunkPresent{};
  if (!body) co_return ChunkFetchFailed{std::move(body).error()};
  if (!*body) co_return ChunkFetchFailed{Error(kWebseedBodyLimitText)};
  co_return ChunkBody{std::move(**body)};
}

asio::awaitable<void> webseed_worker(WebseedWorkerInputs in) {
  if (in.swarm) co_await net::sleep_for(kSwarmStartDelayBase + kSwarmStartDelayStep * in.index);
  std::uint64_t attempts = 0;
  SwarmProgress progress;
  bool refreshed = false;
  ChunkStore& store = *in.store;
  // The received chunks being stored while the next ones are fetched. Their outcomes
  // are settled oldest first, and all of them before a failed or dropped fetch is
  // acted on, so failures still count in the order the chunks arrived.
  StoreWindow window;
  // The requests under way, acted on oldest first.
  FetchWindow fetches;
  const std::size_t fetch_limit = in.swarm ? 1 : std::max<std::size_t>(in.fetch_window, 1);
  // The buffer of the last stored body, reused for the next one.
  Bytes spare;
  ShareState share = initial_share(*in.shared);
  for (;;) {
    if (store.present_count() >= store.chunk_count()) {
      (void)co_await settle_all(in, window, attempts, spare);
      co_return;
    }
    if (co_await yield_to_peers(in, refreshed)) continue;
    co_await update_share(in, share);
    co_await fill_fetch_window(in, share, fetches, fetch_limit, spare);
    if (fetches.empty()) {
      // Nothing to take while chunks are being stored: the oldest outcome first.
      if (!window.empty()) {
        if (!co_await settle_oldest(in, window, attempts, spare)) co_return;
        continue;
      }
      co_await net::sleep_for(kWebseedIdlePause);
      continue;
    }
    // Taken from the window only once it has ended, so that a cancel meanwhile stops it.
    WebseedFetchOutcome outcome = co_await oldest_outcome(fetches.oldest());
    const FetchInFlight fetch = fetches.pop_oldest();
    const std::size_t i = fetch.i;
    const std::string& url = fetch.url;
    if (auto* body = std::get_if<ChunkBody>(&outcome)) {
      in.shared->webseed_pace.record(body->bytes.size(), std::chrono::steady_clock::now() - fetch.started);
      // The stores that have ended are settled, then room is made for this one.
      bool going = co_await settle_ended(in, window, attempts, spare);
      while (going && window.size() >= kWebseedStoreWindow) going = co_await settle_oldest(in, window, attempts, spare);
      if (!going) {
        co_await release_claim(*in.shared, i);
        co_return;
      }
      // The chunk stays claimed until it is stored: released right after the fetch,
      // the other worker would fetch it a second time while it is being verified.
      StoreInFlight started = co_await start_store(in, i, std::move(body->bytes));
      window.push_back(std::move(started));
      continue;
    }
    if (!co_await settle_all(in, window, attempts, spare)) {
      co_await release_claim(*in.shared, i);
      co_return;
    }
    co_await release_claim(*in.shared, i);
    if (std::holds_alternative<ChunkPresent>(outcome)) {
      attempts = 0;
      continue;
    }
    if (!co_await after_failed_fetch(in, i, url, std::get<ChunkFetchFailed>(outcome).error, attempts, progress)) co_return;
  }
}

}  // namespace orv
