// The real launcher's swarm against peers and callers that try to hold it back, on
// loopback: callers that take every inbound slot and then ask for nothing, peers that
// claim every chunk and answer each request correctly but just inside the reply limit.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p_swarm/inbound_limits.h"
#include "support/hostile.h"
#include "support/process.h"
#include "support/publisher.h"
#include "support/release_tree.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class SwarmHostileTest : public ::testing::Test {
 protected:
  // Publishes a release of `spec` and serves it.
  void serve(TreeSpec spec) {
    ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set";
    ASSERT_TRUE(write_release_tree(dir_ / "release", spec));
    auto server = serve_release(dir_ / "release");
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
    chunks_ = server_->state().value_or(json::object())["release"].value("chunks", std::uint64_t{0});
    ASSERT_GT(chunks_, 2u);
  }

  // The release's chunks as the server holds them, published again here.
  PublishedRelease published() {
    auto released = publish_release(dir_ / "release", PublishOptions{}, SigningKey::generate());
    EXPECT_TRUE(released) << released.error().chain();
    return released ? std::move(*released) : PublishedRelease{};
  }

  // A headless sync with the swarm on into `install`; the relay is a closed port.
  std::vector<std::string> args(const fs::path& install, int seed_seconds,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = launcher_command();
    argv.insert(argv.end(), {"--headless-sync", "--server-url", server_->url(), "--udp-addr", "127.0.0.1:9",
                             "--install-dir", launcher_path(install), "--seed-seconds", std::to_string(seed_seconds)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Starts `count` leechers, each syncing into its own folder with the swarm on.
  std::vector<ChildProcess> start_leechers(std::size_t count) {
    std::vector<ChildProcess> leechers;
    SpawnOptions spawn;
    spawn.cwd = dir_.path();
    for (std::size_t i = 0; i < count; ++i) {
      auto leecher = ChildProcess::spawn(args(dir_ / ("leecher-" + std::to_string(i)), 0), spawn);
      EXPECT_TRUE(leecher) << leecher.error().chain();
      if (leecher) leechers.push_back(std::move(*leecher));
    }
    return leechers;
  }

  // Waits for every leecher, all of them within `limit`, and checks that each synced
  // the whole release from peers; the reports of those that did.
  std::vector<json> expect_all_from_peers(std::vector<ChildProcess>& leechers, std::chrono::seconds limit) {
    std::vector<json> reports;
    const auto give_up = Clock::now() + limit;
    for (std::size_t i = 0; i < leechers.size(); ++i) {
      SCOPED_TRACE("leecher " + std::to_string(i));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      ChildProcess::Finished done = leechers[i].finish(std::max(left, std::chrono::milliseconds{1000}));
      EXPECT_FALSE(done.timed_out);
      EXPECT_EQ(done.status.exit_code, 0) << done.err;
      json got = json::parse(done.out, nullptr, false);
      EXPECT_TRUE(got.is_object()) << done.out;
      if (done.timed_out || done.status.exit_code != 0 || !got.is_object()) continue;
      EXPECT_EQ(got["chunksFromP2p"], chunks_);
      reports.push_back(std::move(got));
    }
    return reports;
  }

  void set_faults(const json& faults) {
    auto done = server_->control(json{{"clearFaults", true}, {"faults", faults}});
    ASSERT_TRUE(done) << done.error().chain();
  }

  // The tracker lists `count` made-up peers, all at 127.0.0.1:`port`.
  json tracker_lists(std::size_t count, std::uint16_t port) const {
    return {{"status", 200}, {"contentType", "application/json"}, {"body", tracker_reply_with_peers(count, port, chunks_)}};
  }

  // A launcher that syncs and then seeds for `seed_seconds`; its P2P port once its
  // first report is written (0 when it never is).
  std::uint16_t start_seeder(const std::vector<std::string>& extra = {}, int seed_seconds = 90) {
    const fs::path report = dir_ / "seeder-report.json";
    std::vector<std::string> with_report = extra;
    with_report.insert(with_report.end(), {"--report-out", launcher_path(report)});
    SpawnOptions spawn;
    spawn.cwd = dir_.path();
    auto seeder = ChildProcess::spawn(args(dir_ / "seeder", seed_seconds, with_report), spawn);
    EXPECT_TRUE(seeder) << seeder.error().chain();
    if (!seeder) return 0;
    seeder_ = std::make_unique<ChildProcess>(std::move(*seeder));
    const auto give_up = Clock::now() + 120s;
    while (!fs::exists(report) && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
    const json seeded = json::parse(read_file(report).value_or(""), nullptr, false);
    EXPECT_TRUE(seeded.is_object()) << "the seeding launcher never finished its sync";
    return seeded.is_object() ? seeded["p2pTcpPort"].get<std::uint16_t>() : 0;
  }

  // Runs a sync to its end (at most 120 s) and returns its report (null on failure).
  json run_sync(const fs::path& install) {
    auto r = run_process(args(install, 0), {}, 120s, dir_.path());
    EXPECT_TRUE(r) << r.error().chain();
    if (!r) return nullptr;
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    const json report = json::parse(r->out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << r->out;
    return report.is_object() && r->exit_code == 0 ? report : json(nullptr);
  }

  void TearDown() override {
    if (seeder_) seeder_->terminate();
  }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<ChildProcess> seeder_;
  std::uint64_t chunks_ = 0;
};

// Callers from four addresses hold every inbound slot of a seeding launcher and send
// only frames that ask for nothing (one a second, more often than any time limit):
// a peer that comes to fetch the release is still served, in the place of the caller
// idle longest.
TEST_F(SwarmHostileTest, CallersThatAskForNothingGiveWayToAPeer) {
  TreeSpec spec;
  spec.total_bytes = 8 << 20;
  spec.file_count = 4;
  spec.seed = 43;
  serve(spec);
  const std::uint16_t port = start_seeder();
  ASSERT_NE(port, 0);
  IdleHolders holders(port, 4, kMaxInboundSessions / 4, 1s);
  ASSERT_EQ(holders.opened(), kMaxInboundSessions);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(holders.closed_by_server(), 0u) << "the holders did not all get a slot";

  set_faults({{"chunks", {{"status", 503}}}});  // every chunk must come from the seeder
  const json got = run_sync(dir_ / "leecher");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["chunksFromP2p"], chunks_);
  // The holders look at their connections once a step (1 s).
  for (int i = 0; i < 150 && holders.closed_by_server() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(holders.closed_by_server(), 0u);
}

// Callers that keep sending frames that ask for nothing, each well within the idle
// limit (every 5 s), are ended once the limit has passed since they were admitted,
// whatever the kind of frame; a caller that says HELLO as often keeps its session.
// Before, any frame started the limit again, and such callers held their slots for good.
TEST_F(SwarmHostileTest, OnlyRequestsKeepAnInboundSessionOpen) {
  TreeSpec spec;
  spec.total_bytes = 2 << 20;
  spec.file_count = 2;
  spec.seed = 41;
  serve(spec);
  const std::uint16_t port = start_seeder({}, 150);
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::string frame;
  };
  const std::vector<Case> ignored = {
      {"a bitfield sent to the seeder", wire_frame(2, std::string(4, '\xff'))},
      {"chunk data nobody asked for", wire_frame(4, std::string(40, 'x'))},
      {"CHUNK_MISSING", wire_frame(5, std::string(32, '\0'))},
      {"a frame of an unknown kind", wire_frame(0x7e, "")},
  };
  constexpr auto kStep = 5s;
  std::vector<std::unique_ptr<IdleHolders>> holders;
  for (const Case& c : ignored) holders.push_back(std::make_unique<IdleHolders>(port, 1, 1, kStep, 150s, c.frame));
  const std::string hello = R"({"version":"1.0.0","peerId":"hv-peer-chatty","tcpPort":9})";
  IdleHolders greeter(port, 1, 1, kStep, 150s, wire_frame(1, hello));
  for (const auto& h : holders) ASSERT_EQ(h->opened(), 1u);
  ASSERT_EQ(greeter.opened(), 1u);

  const auto admitted = Clock::now();
  const auto all_ended = [&] {
    return std::all_of(holders.begin(), holders.end(), [](const auto& h) { return h->closed_by_server() == 1; });
  };
  // The holders look at their connections once a step.
  const auto give_up = admitted + kInboundIdleLimit + 3 * kStep;
  while (!all_ended() && Clock::now() < give_up) std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    EXPECT_EQ(holders[i]->closed_by_server(), 1u) << ignored[i].name << " kept the session open past its idle limit";
  }
  EXPECT_EQ(greeter.closed_by_server(), 0u) << "a caller saying HELLO was ended";
}

// Peers that claim every chunk and answer each request correctly, but 7 s after it
// (inside the 8 s reply limit), one of them or 64: the sync takes at most twice its
// time with the webseed alone, measured here under the same load (plus slack for a
// loaded machine). Before, each chunk waited for such a peer and the webseed fetched
// nothing.
TEST_F(SwarmHostileTest, SlowPeersCostAtMostTwiceTheWebseedOnlyTime) {
  TreeSpec spec;
  spec.total_bytes = 10 << 20;
  spec.file_count = 5;
  spec.seed = 47;
  serve(spec);
  ClaimingPeer::Bodies bodies;
  const PublishedRelease release = published();
  for (const auto& [hex, chunk] : release.chunks) {
    auto body = release.chunk_body(hex);
    ASSERT_TRUE(body && *body) << hex;
    bodies.emplace(hex, std::move(**body));
  }
  ASSERT_EQ(bodies.size(), chunks_);

  set_faults({{"announce", tracker_lists(0, 9)}});
  const json alone = run_sync(dir_ / "webseed-only");
  ASSERT_TRUE(alone.is_object());
  const double webseed_only = alone["elapsedSec"].get<double>();
  constexpr double kSlackSeconds = 3.0;

  for (const std::size_t count : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(std::to_string(count) + " slow peers");
    ClaimingPeer peer(chunks_, bodies, 7s);
    set_faults({{"announce", tracker_lists(count, peer.port())}});
    const json got = run_sync(dir_ / ("install-" + std::to_string(count)));
    ASSERT_TRUE(got.is_object());
    EXPECT_LE(got["elapsedSec"].get<double>(), 2 * webseed_only + kSlackSeconds)
        << "webseed alone: " << webseed_only << " s";
    EXPECT_EQ(got["chunksFromWebseed"], chunks_);
    EXPECT_GT(peer.requests(), 0) << "the peers were asked for chunks";
  }
}

// A seeder capped at 4 MiB/s and five leechers that know only it, each keeping eight
// requests for chunks of about 2 MiB waiting on it — more than the seeder's whole
// inbound byte budget together — with the webseed down: every leecher gets the whole
// release from the seeder. Before, the seeder ended up out of use for good at some
// leechers (refused connections and late replies counted as its faults, never
// forgiven), and a failing webseed then ended their syncs while it was still delivering.
TEST_F(SwarmHostileTest, ACappedSeederServesMoreRequestsThanItsBudgetHolds) {
  TreeSpec spec;
  spec.total_bytes = 16 << 20;
  spec.file_count = 3;
  spec.seed = 53;
  spec.text_fraction = 0.0;  // chunks stay about 2 MiB once compressed
  serve(spec);
  constexpr std::size_t kLeechers = 5;
  static_assert(kLeechers * 8 * (std::size_t{2} << 20) > kInboundByteBudget);
  const std::uint16_t port = start_seeder({"--upload-cap-kbps", "4096"});
  ASSERT_NE(port, 0);

  // Every chunk must come from the seeder: the leechers are not told of each other.
  set_faults({{"chunks", {{"status", 503}}}, {"announce", tracker_lists(1, port)}});
  std::vector<ChildProcess> leechers = start_leechers(kLeechers);
  ASSERT_EQ(leechers.size(), kLeechers);
  (void)expect_all_from_peers(leechers, 150s);
}

// A seeder capped at 32 MiB/s: callers that ask at once for its largest chunk (near
// 4 MiB), more of them than its whole inbound byte budget holds, while three leechers
// fetch the release from it alone (the webseed down). The requests wait their turn at
// the cap (all of them together well inside a leecher's reply limit) and none is cut:
// every caller gets its chunk, every leecher the whole release from the seeder, and
// none of them bans it. Before, each request took its bytes of the budget before its
// wait at the cap, and those that found it full had their connection cut (a strike
// against an honest seeder at every leecher).
TEST_F(SwarmHostileTest, ACappedSeederCutsNoRequestWhileItsBudgetIsFull) {
  // Chunks of the largest size, incompressible.
  ASSERT_TRUE(write_file(dir_ / "release" / "Game" / "Content" / "Paks" / "uncut.pak", make_uncut_content(3, 59)));
  TreeSpec spec;
  spec.total_bytes = 1 << 20;
  spec.file_count = 2;
  spec.seed = 59;
  serve(spec);
  const PublishedRelease release = published();
  std::string largest;
  std::uint64_t largest_size = 0;
  for (const auto& [hex, chunk] : release.chunks) {
    if (chunk.zstd_size > largest_size) std::tie(largest, largest_size) = std::tie(hex, chunk.zstd_size);
  }
  ASSERT_GT(largest_size, std::uint64_t{7} << 19) << "no chunk near the largest size";
  const std::size_t callers = kInboundByteBudget / largest_size + 2;
  ASSERT_LE(callers, kMaxInboundSessionsPerAddress - 4);
  const std::uint16_t port = start_seeder({"--upload-cap-kbps", "32768"});
  ASSERT_NE(port, 0);

  set_faults({{"chunks", {{"status", 503}}}, {"announce", tracker_lists(1, port)}});
  constexpr std::size_t kLeechers = 3;
  std::vector<ChildProcess> leechers = start_leechers(kLeechers);
  ASSERT_EQ(leechers.size(), kLeechers);
  const RequestTally tally = request_in_parallel(port, largest, callers, 1, 45s);
  EXPECT_EQ(tally.cut, 0u) << tally.data << " answered, " << tally.missing << " missing";
  EXPECT_EQ(tally.data, callers);

  for (const json& got : expect_all_from_peers(leechers, 60s)) EXPECT_EQ(got["bannedPeers"], 0);
}

}  // namespace
}  // namespace orv::test
