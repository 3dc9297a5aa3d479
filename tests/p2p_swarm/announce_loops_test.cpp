/*
 * Checks the download announce schedule and loop against a loopback HTTP tracker.
 * download_announce_gap maps the pass number to a wait. download_announce_loop announces to the
 * fixture's server through the swarm's client, calls the refresh callback and publishes seeders,
 * peers and same-LAN peers to UiSharedState. It ends once every unique chunk of the store is
 * marked present. The fixture builds an incomplete release, points a hand-built swarm at the
 * server, and counts announces and refreshes.
 */
#include "p2p_swarm/announce_loops.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/loopback_servers.h"
#include "p2p_swarm/swarm_fixture.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(DownloadAnnounceGapTest, QuickensThenSettles) {
  // Pass number to gap in ms: 650, 1200, then a flat 4500 from pass 3 on, pass 100 included.
  const std::array<std::pair<std::uint64_t, long>, 5> cases = {
      {{1, 650}, {2, 1200}, {3, 4500}, {4, 4500}, {100, 4500}}};
  for (const auto& [n, ms] : cases) EXPECT_EQ(download_announce_gap(n).count(), ms) << n;
}

class DownloadAnnounceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Post("/api/v1/dist/swarm/announce", [this](const httplib::Request&, httplib::Response& res) {
      ++announces_;
      // One same-LAN peer and 7 seeders, which the loop publishes as peers 1, lan_fastpath 1 and
      // seeders 7.
      res.set_content(R"({"peers":[{"peerId":"lan","tcpPort":5,"sameLan":true}],"seeders":7})", "application/json");
    });
    server_.start();
    net::ClientOptions options;
    options.proxy = net::ProxyMode::None;
    swarm_->client = *net::Client::build(rt_.executor(), options);
    swarm_->base_url = server_.url();
  }
  void TearDown() override { swarm_->client = net::Client(); }

  RefreshPeers counting_refresh() {
    // Counts each refresh the loop asks for.
    return [this]() -> asio::awaitable<void> {
      ++refreshes_;
      co_return;
    };
  }
  // Waits (bounded) for the loop to end.
  bool ended(const net::JoinHandle<void>& loop) {
    // Polls up to 100 × 50 ms, that is 5 s.
    for (int i = 0; i < 100 && !loop.is_finished(); ++i) std::this_thread::sleep_for(50ms);
    return loop.is_finished();
  }

  test::HttpServer server_;
  net::Runtime rt_{2};
  test::SwarmRelease release_{/*complete=*/false};
  std::shared_ptr<Swarm> swarm_ = test::hand_built_swarm(release_.store);
  std::shared_ptr<UiSharedState> state_ = UiSharedState::create();
  std::atomic<int> announces_{0};
  std::atomic<int> refreshes_{0};
};

TEST_F(DownloadAnnounceLoopTest, AnnouncesRefreshesAndPublishesUntilEveryChunkIsPresent) {
  auto loop = rt_.spawn(download_announce_loop(release_.store, swarm_, state_, counting_refresh()));
  // At the 650 ms and 1200 ms gaps the first two announces come within about 1.85 s.
  for (int i = 0; i < 100 && announces_ < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(announces_.load(), 2) << "the first two announces come within about 2 s";
  // Marking every unique chunk present is what ends the loop.
  for (const UniqueChunk& c : release_.rel.index->unique_chunks) release_.store->mark_present(c.index, false);
  ASSERT_TRUE(ended(loop));
  const int announced = announces_.load();
  EXPECT_GE(refreshes_.load(), announced) << "a refresh on every pass";
  EXPECT_EQ(state_->seeders.load(), 7u);
  EXPECT_EQ(state_->peers.load(), 1u);
  EXPECT_EQ(state_->lan_fastpath.load(), 1u);
  // Waits 400 ms to show that no further announce follows the end.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(announces_.load(), announced) << "no announce after the last chunk";
}

TEST_F(DownloadAnnounceLoopTest, EndsAtOnceWhenEveryChunkIsPresent) {
  for (const UniqueChunk& c : release_.rel.index->unique_chunks) release_.store->mark_present(c.index, false);
  // With the release already complete, the loop returns before announcing or refreshing even once.
  auto done = rt_.block_on(download_announce_loop(release_.store, swarm_, state_, counting_refresh()));
  EXPECT_TRUE(done);
  EXPECT_EQ(announces_.load(), 0);
  EXPECT_EQ(refreshes_.load(), 0);
}

}  // namespace
}  // namespace orv
