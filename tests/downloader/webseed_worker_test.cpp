#include "downloader/webseed_worker.h"

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/fetch_order.h"
#include "downloader/release_fixture.h"
#include "downloader/webseed_share.h"

namespace orv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ChunkBodyBuffer, AcceptsExactlyEightMibAndNotOneByteMore) {
  ChunkBodyBuffer body;
  const Bytes piece(kWebseedBodyLimit / 4, 0x5a);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(body.append(piece)) << i;
  EXPECT_EQ(body.size(), 8u * 1024 * 1024);
  const Bytes one{1};
  const auto over = body.append(one);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "WebSeed chunk exceeded 8 MiB compressed limit");
  EXPECT_EQ(body.size(), kWebseedBodyLimit);
}

class WebseedWorkerTest : public ReleaseFixture {
 protected:
  void SetUp() override { publish(); }

  // Runs worker 0 alone until it ends; returns its give-up text, if any.
  std::optional<std::string> run_one_worker() {
    const std::size_t n = store_->chunk_count();
    shared_ = std::make_shared<DownloadShared>(n, chunk_fetch_order(kSoloWebseedLabel, n));
    WebseedWorkerInputs in{server_->url(), store_, shared_, client_, state_, nullptr, 0};
    auto done = runtime_.block_on(webseed_worker(std::move(in)));
    EXPECT_TRUE(done) << done.error().chain();
    return shared_->download_error();
  }

  WebseedFetchOutcome fetch(std::size_t i) {
    auto outcome = runtime_.block_on(fetch_webseed_chunk(client_, *store_, chunk_url(i), i));
    EXPECT_TRUE(outcome);
    return outcome ? std::move(*outcome) : WebseedFetchOutcome{ChunkPresent{}};
  }

  std::shared_ptr<DownloadShared> shared_;
};

// Consecutive failures of one worker: fetch failures are tolerated 7 times, store
// failures 5 times; one more gives up with the worker's text. A good chunk between
// failures starts the count again.
TEST_F(WebseedWorkerTest, GivesUpOnlyAfterTooManyConsecutiveFailures) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::optional<std::string> error_prefix;  // none: the worker fetches everything
  };
  const std::string first_url = chunk_url(chunk_fetch_order(kSoloWebseedLabel, store_->chunk_count())[0]);
  const std::array cases{
      Case{"seven 404", {{"status", 404}, {"times", 7}}, std::nullopt},
      Case{"eight 404",
           {{"status", 404}, {"times", 8}},
           "VU8 WebSeed download failed (" + first_url + "): HTTP 404 Not Found from " + first_url},
      Case{"five corrupt", {{"corrupt", 3}, {"times", 5}}, std::nullopt},
      Case{"six corrupt", {{"corrupt", 3}, {"times", 6}},
           "WebSeed verification failed: Corrupt or tampered chunk rejected: "},
      Case{"eight oversized", {{"padTo", kWebseedBodyLimit + 1}, {"times", 8}},
           "VU8 WebSeed download failed (" + first_url + "): WebSeed chunk exceeded 8 MiB compressed limit"},
      // The second fault answers its first request normally: 14 failures, a good chunk
      // after the seventh.
      Case{"seven 404, a good chunk, seven 404",
           nlohmann::json::array({{{"status", 404}, {"times", 7}}, {{"status", 404}, {"times", 7}, {"skip", 1}}}),
           std::nullopt},
      Case{"five corrupt, a good chunk, five corrupt",
           nlohmann::json::array({{{"corrupt", 3}, {"times", 5}}, {{"corrupt", 3}, {"times", 5}, {"skip", 1}}}),
           std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case over a fresh cache.
    const auto install = dir_ / c.name;
    std::filesystem::create_directories(install / ".hv_chunks");
    store_ = ChunkStore::create(install, install / ".hv_chunks", index_);
    state_ = UiSharedState::create();
    ASSERT_TRUE(server_->control({{"faults", {{"chunks", c.fault}}}}));

    const auto error = run_one_worker();
    if (c.error_prefix) {
      ASSERT_TRUE(error.has_value());
      EXPECT_THAT(*error, StartsWith(*c.error_prefix));
      EXPECT_LT(store_->present_count(), store_->chunk_count());
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(store_->present_count(), store_->chunk_count());
      EXPECT_EQ(state_->chunks_from_webseed.load(), store_->chunk_count());
      EXPECT_EQ(state_->done_chunks.load(), store_->chunk_count());
    }
    ASSERT_TRUE(server_->clear_faults());
  }
}

TEST_F(WebseedWorkerTest, CountsRawAndCompressedBytesOfNewChunks) {
  ASSERT_EQ(run_one_worker(), std::nullopt);
  std::uint64_t raw = 0, zstd = 0;
  for (const auto& chunk : index_->unique_chunks) {
    raw += chunk.raw_size;
    zstd += chunk.zstd_size;
  }
  EXPECT_EQ(state_->bytes_from_webseed.load(), raw);
  EXPECT_EQ(state_->zstd_bytes_from_webseed.load(), zstd);
  EXPECT_GT(state_->webseed_meter.rate(), 0.0);
}

TEST_F(WebseedWorkerTest, BodyCeilingIsExactlyEightMib) {
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.pad_to = kWebseedBodyLimit}));
  auto at_limit = fetch(0);
  ASSERT_TRUE(std::holds_alternative<ChunkBody>(at_limit));
  EXPECT_EQ(std::get<ChunkBody>(at_limit).bytes.size(), kWebseedBodyLimit);

  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.pad_to = kWebseedBodyLimit + 1}));
  auto over = fetch(0);
  ASSERT_TRUE(std::holds_alternative<ChunkFetchFailed>(over));
  EXPECT_EQ(std::get<ChunkFetchFailed>(over).error.message(), "WebSeed chunk exceeded 8 MiB compressed limit");

  // A declared length over the ceiling is refused from the head: the body that never
  // comes would otherwise be waited for until the stall limit.
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.delivery = Delivery::Stall,
                                                         .content_length = std::uint64_t{1} << 62}));
  auto declared = fetch(0);
  ASSERT_TRUE(std::holds_alternative<ChunkFetchFailed>(declared));
  EXPECT_EQ(std::get<ChunkFetchFailed>(declared).error.message(), "WebSeed chunk exceeded 8 MiB compressed limit");
}

TEST_F(WebseedWorkerTest, FailedStatusNamesTheStatusAndUrl) {
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.status = 503}));
  auto outcome = fetch(1);
  ASSERT_TRUE(std::holds_alternative<ChunkFetchFailed>(outcome));
  EXPECT_EQ(std::get<ChunkFetchFailed>(outcome).error.message(),
            "HTTP 503 Service Unavailable from " + chunk_url(1));
}

// A chunk that becomes present from elsewhere while its reply is on the way is
// dropped: the outcome is Present and nothing is counted.
TEST_F(WebseedWorkerTest, ChunkPresentFromElsewhereDropsTheBody) {
  ASSERT_TRUE(store_->mark_present(0, false));
  EXPECT_TRUE(std::holds_alternative<ChunkPresent>(fetch(0)));
  EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(99), 0u) << "no request for a present chunk";

  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.delay_ms = 600}));
  auto pending = runtime_.spawn(fetch_webseed_chunk(client_, *store_, chunk_url(1), 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(store_->mark_present(1, false));
  auto outcome = pending.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<ChunkPresent>(*outcome));
  EXPECT_EQ(server_->chunk_requests(index_->unique_chunks[1].hash_hex()).value_or(0), 1u);
}

// With several requests under way, replies that fail after their head (cut short,
// stalled mid-body) or fail outright are retried until every chunk is stored, each
// counted once and no claim left; a server that fails every reply still makes the
// worker give up, after a bounded number of requests.
TEST_F(WebseedWorkerTest, SeveralRequestsUnderWaySurviveRepliesThatFailAfterTheHead) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    bool gives_up;
  };
  const std::array cases{
      Case{"two bodies cut short", {{"delivery", "truncate"}, {"times", 2}}, false},
      Case{"a body stalled mid-way", {{"delivery", "stall"}, {"times", 1}, {"holdMs", 5000}}, false},
      Case{"a stall beside a cut body",
           nlohmann::json::array({{{"delivery", "stall"}, {"times", 1}, {"holdMs", 5000}},
                                  {{"delivery", "truncate"}, {"times", 1}, {"skip", 1}}}),
           false},
      Case{"seven 404", {{"status", 404}, {"times", 7}}, false},
      Case{"404 for every reply", {{"status", 404}}, true},
  };
  net::ClientOptions options;
  options.stall_timeout = std::chrono::milliseconds(400);
  auto client = net::Client::build(runtime_.executor(), options);
  ASSERT_TRUE(client) << client.error().chain();
  const std::size_t n = store_->chunk_count();
  ASSERT_GT(n, kWebseedFetchWindow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto install = dir_ / c.name;
    std::filesystem::create_directories(install / ".hv_chunks");
    store_ = ChunkStore::create(install, install / ".hv_chunks", index_);
    state_ = UiSharedState::create();
    ASSERT_TRUE(server_->control({{"faults", {{"chunks", c.fault}}}}));
    ASSERT_TRUE(server_->reset_counters());

    auto shared = std::make_shared<DownloadShared>(n, chunk_fetch_order(kSoloWebseedLabel, n));
    WebseedWorkerInputs in{server_->url(), store_, shared, *client, state_, nullptr, 0, kWebseedFetchWindow};
    auto worker = runtime_.spawn(webseed_worker(std::move(in)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!worker.is_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!worker.is_finished()) worker.abort();
    auto done = worker.wait();
    ASSERT_TRUE(done) << "the worker did not end: " << done.error().chain();
    const std::uint64_t requests = server_->count(Endpoint::Chunks).value_or(0);
    if (c.gives_up) {
      ASSERT_TRUE(shared->download_error().has_value());
      EXPECT_THAT(*shared->download_error(), StartsWith("VU8 WebSeed download failed ("));
      EXPECT_EQ(store_->present_count(), 0u);
      EXPECT_LE(requests, kWebseedMaxFetchFailures + kWebseedFetchWindow);
    } else {
      EXPECT_EQ(shared->download_error(), std::nullopt);
      EXPECT_EQ(store_->present_count(), n);
      EXPECT_EQ(state_->chunks_from_webseed.load(), n);
      auto claims = shared->webseed_in_flight.try_lock();
      ASSERT_TRUE(claims);
      EXPECT_TRUE((*claims)->empty());
    }
    ASSERT_TRUE(server_->clear_faults());
  }
}

// Runs `f` on the blocking pool of the task's runtime.
asio::awaitable<int> on_blocking_pool(std::function<int()> f) {
  Result<int> done = co_await net::run_blocking(std::move(f));
  co_return done.value_or(-1);
}

// While no store can run (the runtime's only blocking thread is held), a worker holds
// its window of received chunks plus the one waiting for room, and fetches nothing
// more. Cancelled then, the stores it started still store, count and release their
// chunks once they run; only the chunk that waited for room stays claimed.
TEST_F(WebseedWorkerTest, HoldsAtMostItsStoreWindowAndCountsStoresEndedAfterACancel) {
  const std::size_t n = store_->chunk_count();
  ASSERT_GE(n, kWebseedStoreWindow + 2);
  net::Runtime rt{2, 1};
  auto client = net::Client::build(rt.executor(), net::ClientOptions{});
  ASSERT_TRUE(client) << client.error().chain();
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::function<int()> hold = [&holding, released] {
    holding.set_value();
    released.wait();
    return 0;
  };
  auto holder = rt.spawn(on_blocking_pool(std::move(hold)));
  holding.get_future().wait();

  shared_ = std::make_shared<DownloadShared>(n, chunk_fetch_order(kSoloWebseedLabel, n));
  WebseedWorkerInputs in{server_->url(), store_, shared_, *client, state_, nullptr, 0};
  auto worker = rt.spawn(webseed_worker(std::move(in)));
  const std::size_t held = kWebseedStoreWindow + 1;
  auto requested = [&] { return server_->count(Endpoint::Chunks).value_or(0); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (requested() < held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a fetch too many
  EXPECT_EQ(requested(), held);
  EXPECT_EQ(store_->present_count(), 0u);
  auto claimed = [&] {
    auto guard = shared_->webseed_in_flight.try_lock();
    return guard ? (*guard)->size() : std::size_t{999};
  };
  EXPECT_EQ(claimed(), held);

  worker.abort();
  EXPECT_FALSE(worker.wait());
  release.set_value();
  ASSERT_TRUE(holder.wait());
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (claimed() != 1 && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(claimed(), 1u);
  EXPECT_EQ(store_->present_count(), kWebseedStoreWindow);
  EXPECT_EQ(state_->chunks_from_webseed.load(), kWebseedStoreWindow);
  EXPECT_EQ(state_->done_chunks.load(), kWebseedStoreWindow);
}


// A swarm whose peers have the chunks `has` names, of which those `free` names (all by
// default) are offered by a peer that could take a request now; counts its peer
// refreshes.
class FakePeers : public SwarmDownload {
 public:
  explicit FakePeers(std::function<bool(std::uint64_t)> has, std::vector<std::string> ids = {},
                     std::function<bool(std::uint64_t)> free = {})
      : has_(std::move(has)), free_(std::move(free)), ids_(std::move(ids)) {}
  std::string fetch_order_label() const override { return "peer-under-test"; }
  std::vector<net::JoinHandle<void>> start_download_tasks(std::shared_ptr<DownloadShared>) override { return {}; }
  asio::awaitable<std::size_t> usable_peer_count_lenient() override { co_return 1; }
  asio::awaitable<bool> any_usable_peer_has(std::uint64_t index) override { co_return has_(index); }
  asio::awaitable<bool> any_free_peer_has(std::uint64_t index) override {
    co_return has_(index) && (!free_ || free_(index));
  }
  asio::awaitable<std::vector<std::string>> usable_peer_ids() override { co_return ids_; }
  asio::awaitable<void> refresh_all_peers() override {
    ++refreshes;
    co_return;
  }
  std::atomic<int> refreshes{0};

 private:
  std::function<bool(std::uint64_t)> has_;
  std::function<bool(std::uint64_t)> free_;
  std::vector<std::string> ids_;
};

// Peers that deliver far faster than any webseed here: feeds the sync's peer meter
// until destroyed.
class PeersDelivering {
 public:
  explicit PeersDelivering(UiSharedState& state)
      : feeder_([this, &state] {
          for (int i = 0; i < 2000 && !stop_.load(); ++i) {
            state.p2p_meter.record(std::uint64_t{1} << 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~PeersDelivering() {
    stop_.store(true);
    feeder_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

class WebseedWithPeersTest : public WebseedWorkerTest {
 protected:
  // Starts worker `index` beside fake peers that have the chunks `has` names. With
  // `measured` the webseed's pace is known from the start (as after its first chunk).
  net::JoinHandle<void> start(unsigned index, std::function<bool(std::uint64_t)> has, bool measured = true,
                              const std::function<void(DownloadShared&)>& prepare = {},
                              std::vector<std::string> peer_ids = {}, std::function<bool(std::uint64_t)> free = {}) {
    const std::size_t n = store_->chunk_count();
    shared_ = std::make_shared<DownloadShared>(n, chunk_fetch_order("peer-under-test", n));
    if (measured) shared_->webseed_pace.record(1 << 20, std::chrono::seconds(1));
    if (prepare) prepare(*shared_);
    peers_ = std::make_shared<FakePeers>(std::move(has), std::move(peer_ids), std::move(free));
    WebseedWorkerInputs in{server_->url(), store_, shared_, client_, state_, peers_, index};
    return runtime_.spawn(webseed_worker(std::move(in)));
  }

  // Waits (at most 20 s) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::uint64_t requests(std::size_t i) { return server_->chunk_requests(index_->unique_chunks[i].hash_hex()).value_or(99); }

  std::shared_ptr<FakePeers> peers_;
};

// Peers that keep pace: worker 0 leaves to them a chunk they have, fetches the rest,
// refreshes the peers once in the end game and ends when the peers' chunk arrives.
TEST_F(WebseedWithPeersTest, LeavesChunksPeersHaveAndRefreshesOnceNearTheEnd) {
  const PeersDelivering delivering(*state_);
  const std::size_t n = store_->chunk_count();
  auto worker = start(0, [](std::uint64_t i) { return i == 0; });
  ASSERT_TRUE(eventually([&] { return store_->present_count() == n - 1 && peers_->refreshes == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(peers_->refreshes, 1);
  EXPECT_EQ(requests(0), 0u);
  ASSERT_TRUE(store_->mark_present(0, false));  // the peers delivered it
  ASSERT_TRUE(worker.wait());
  for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(requests(i), 1u) << i;
}

// A chunk the peers have but failed once is fetched from the webseed at once.
TEST_F(WebseedWithPeersTest, FetchesAChunkThePeersKeepFailing) {
  const PeersDelivering delivering(*state_);
  auto worker = start(0, [](std::uint64_t) { return true; });
  {
    auto failures = shared_->p2p_failures.try_lock();
    ASSERT_TRUE(failures);
    (**failures)[1] = 1;
  }
  ASSERT_TRUE(eventually([&] { return store_->is_present(1); }));
  worker.abort();
  EXPECT_EQ(requests(1), 1u);
  EXPECT_EQ(requests(0), 0u);
}

// Peers that keep pace but hold nothing yet: each worker (the second one too) fetches
// the launcher's own share first, the other launchers' shares only after a bounded
// wait, and nothing twice.
TEST_F(WebseedWithPeersTest, FetchesItsOwnShareFirstAndTheRestAfterABoundedWait) {
  const PeersDelivering delivering(*state_);
  const std::size_t n = store_->chunk_count();
  // Peer ids that leave this launcher some chunks of its own and some of others.
  std::vector<std::string> ids;
  ShareOrder share;
  for (int k = 0; k < 50; ++k) {
    ids = {"peer-" + std::to_string(k)};
    share = share_order(chunk_fetch_order("peer-under-test", n), share_key("peer-under-test"), {{share_key(ids[0])}});
    const auto own = std::count(share.rank.begin(), share.rank.end(), 0);
    if (own > 0 && static_cast<std::size_t>(own) < n) break;
  }
  auto own_present = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (share.rank[i] == 0 && !store_->is_present(i)) return false;
    }
    return true;
  };
  auto others_requested = [&] {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += share.rank[i] == 0 ? 0 : requests(i);
    return sum;
  };
  auto worker = start(1, [](std::uint64_t) { return false; }, true, {}, ids);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!own_present() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(own_present());
  EXPECT_EQ(others_requested(), 0u) << "another launcher's share was fetched before a wait";
  ASSERT_TRUE(eventually([&] { return store_->present_count() == n; }));
  EXPECT_TRUE(worker.wait());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(requests(i), 1u) << i;
  EXPECT_EQ(shared_->download_error(), std::nullopt);
}

// Peers that have every chunk but deliver less than the webseed (here: nothing), or
// before the webseed has a pace to compare with, are not waited for: both workers
// fetch everything themselves.
TEST_F(WebseedWithPeersTest, PeersThatDoNotKeepPaceAreNotWaitedFor) {
  for (const bool measured : {true, false}) {
    SCOPED_TRACE(measured ? "webseed measured" : "webseed not measured yet");
    const std::filesystem::path install = dir_ / (measured ? "install-measured" : "install-unmeasured");
    std::filesystem::create_directories(install / ".hv_chunks");
    store_ = ChunkStore::create(install, install / ".hv_chunks", index_);
    state_ = UiSharedState::create();
    auto w0 = start(0, [](std::uint64_t) { return true; }, measured);
    WebseedWorkerInputs in{server_->url(), store_, shared_, client_, state_, peers_, 1};
    auto w1 = runtime_.spawn(webseed_worker(std::move(in)));
    ASSERT_TRUE(eventually([&] { return store_->present_count() == store_->chunk_count(); }));
    EXPECT_TRUE(w0.wait());
    EXPECT_TRUE(w1.wait());
    EXPECT_EQ(state_->chunks_from_webseed.load(), store_->chunk_count());
    EXPECT_EQ(peers_->refreshes, 0);
  }
}

// A launcher that starts after the others finds the chunks held already, before its
// peer workers have asked for any: for a moment its webseed leaves them to the peers,
// and only then, the peers having delivered nothing and asked for nothing, takes them
// (each once).
TEST_F(WebseedWithPeersTest, ChunksHeldAtTheStartAreLeftToPeersForAMomentOnly) {
  const std::size_t n = store_->chunk_count();
  const auto begun = std::chrono::steady_clock::now();
  auto worker = start(0, [](std::uint64_t) { return true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // One look at the server's count of chunk requests, judged only if it came within
  // the moment (a loaded machine may have slept longer).
  const Result<std::uint64_t> early = server_->count(Endpoint::Chunks);
  ASSERT_TRUE(early) << early.error().chain();
  if (std::chrono::steady_clock::now() - begun < kStuckChunkFloor) {
    EXPECT_EQ(*early, 0u) << "the webseed fetched chunks the peers had not had time to ask for";
  }
  ASSERT_TRUE(eventually([&] { return store_->present_count() == n; }));
  EXPECT_TRUE(worker.wait());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(requests(i), 1u) << i;
}

// Peers that have not filled the meter yet are still waited for while most of what
// the peer workers are fetching is younger than the webseed's bound, until a chunk
// has come from them: once most of it is stuck, or once they have delivered (their
// meter now says what they are worth; here: nothing lately), the webseed takes the
// chunks the peers hold.
TEST_F(WebseedWithPeersTest, FreshPeerRequestsHoldTheWebseedBackOnlyBeforePeersDeliver) {
  ASSERT_GT(store_->chunk_count(), 3u);
  struct Case {
    const char* name;
    bool stuck;            // the requests under way are past their bound
    bool delivered;        // a chunk has come from peers already
    bool webseed_fetches;  // the webseed takes the chunks the peers hold
  };
  const Case cases[] = {
      {"fresh requests under way", false, false, false},
      {"requests under way past their bound", true, false, true},
      {"fresh requests of peers that delivered before", false, true, true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path install = dir_ / ("install-" + std::to_string(k++));
    std::filesystem::create_directories(install / ".hv_chunks");
    store_ = ChunkStore::create(install, install / ".hv_chunks", index_);
    state_ = UiSharedState::create();  // an empty peer meter
    if (c.delivered) state_->chunks_from_p2p.store(1);
    const auto before = server_->count(Endpoint::Chunks).value_or(0);
    auto worker = start(0, [](std::uint64_t) { return true; }, true, [&](DownloadShared& shared) {
      auto in_flight = shared.p2p_in_flight.try_lock();
      ASSERT_TRUE(in_flight);
      const auto now = std::chrono::steady_clock::now();
      for (const std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        (*in_flight)->insert(i);
        shared.p2p_claimed(i, c.stuck ? now - std::chrono::hours(1) : now + std::chrono::hours(1));
      }
    });
    if (c.webseed_fetches) {
      ASSERT_TRUE(eventually([&] { return store_->present_count() >= store_->chunk_count() - 2; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(99), before) << "chunks the peers hold were fetched";
    }
    worker.abort();
  }
}

// A chunk a peer worker has held past the webseed's bound for it is fetched as well;
// one it took just now is left to it.
TEST_F(WebseedWithPeersTest, TakesAChunkStuckWithAPeer) {
  ASSERT_GT(store_->chunk_count(), 2u);
  const PeersDelivering delivering(*state_);
  const std::size_t stuck = 1;
  const std::size_t fresh = 2;
  const auto now = std::chrono::steady_clock::now();
  auto worker = start(0, [](std::uint64_t) { return true; }, true, [&](DownloadShared& shared) {
    auto in_flight = shared.p2p_in_flight.try_lock();
    ASSERT_TRUE(in_flight);
    (*in_flight)->insert(stuck);
    (*in_flight)->insert(fresh);
    shared.p2p_claimed(stuck, now - shared.webseed_pace.stuck_bound(index_->unique_chunks[stuck].zstd_size));
    shared.p2p_claimed(fresh, now + std::chrono::hours(1));
  });
  ASSERT_TRUE(eventually([&] { return store_->is_present(stuck); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  worker.abort();
  EXPECT_EQ(requests(stuck), 1u);
  EXPECT_EQ(requests(fresh), 0u);
  EXPECT_EQ(requests(0), 0u) << "a chunk the peers have is still left to them";
}

// Peers that keep pace and hold every chunk: a chunk some holder could be asked for is
// left to them, but one whose holders are all too busy to take a request is fetched
// once it has waited the webseed's bound for it, not before.
TEST_F(WebseedWithPeersTest, TakesAChunkWhoseHoldersStayBusy) {
  ASSERT_GT(store_->chunk_count(), 2u);
  const PeersDelivering delivering(*state_);
  const std::size_t busy = 1;
  const auto started = std::chrono::steady_clock::now();
  auto worker = start(0, [](std::uint64_t) { return true; }, true, {}, {}, [](std::uint64_t i) { return i != busy; });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto early = std::chrono::steady_clock::now() - started;
  const auto bound = shared_->webseed_pace.stuck_bound(index_->unique_chunks[busy].zstd_size);
  if (early < bound) {
    EXPECT_EQ(requests(busy), 0u) << "fetched before its holders had been busy for the bound";
  }
  ASSERT_TRUE(eventually([&] { return store_->is_present(busy); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  worker.abort();
  EXPECT_EQ(requests(busy), 1u);
  for (std::size_t i = 0; i < store_->chunk_count(); ++i) {
    if (i != busy) {
      EXPECT_EQ(requests(i), 0u) << "chunk " << i << " has a free holder";
    }
  }
}

// Failed fetches of a chunk a usable peer has never make the worker give up.
TEST_F(WebseedWithPeersTest, KeepsRetryingAChunkAPeerHas) {
  const std::size_t target = chunk_fetch_order("peer-under-test", store_->chunk_count())[0];
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.hash = index_->unique_chunks[target].hash_hex(), .status = 404}));
  auto worker = start(0, [target](std::uint64_t i) { return i == target; });
  {
    auto failures = shared_->p2p_failures.try_lock();
    ASSERT_TRUE(failures);
    (**failures)[target] = 3;  // not left to the peers, but they still have it
  }
  ASSERT_TRUE(eventually([&] { return requests(target) >= 10; }));
  worker.abort();
  EXPECT_EQ(shared_->download_error(), std::nullopt);
}

}  // namespace
}  // namespace orv::test
