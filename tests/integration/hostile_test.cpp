// The real launcher against hostile servers and peers on loopback: endless and
// oversized bodies, an inbound flood, peer lists and HELLO floods meant to exhaust
// descriptors, and peers that claim every chunk and never deliver. Each case checks
// that the launcher stays bounded in memory and descriptors and that the sync ends with
// the webseed's help well within a stated bound.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hostile.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kHugeLength = std::uint64_t{1} << 62;
// Whatever a server or peer does, a launcher under test stays below these.
constexpr std::uint64_t kMemoryBoundKib = 300 * 1024;
constexpr std::size_t kDescriptorBound = 512;
// A stall of the HTTP client lasts 30 s: a case that waited for one runs past this.
constexpr auto kFailFastBound = 20s;

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set";
    TreeSpec spec;
    spec.total_bytes = 24 << 20;
    spec.file_count = 5;
    spec.seed = 31;
    ASSERT_TRUE(write_release_tree(dir_ / "release", spec));
    auto server = serve_release(dir_ / "release");
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
    chunks_ = server_->state().value_or(json::object())["release"].value("chunks", std::uint64_t{0});
    ASSERT_GT(chunks_, 8u);
  }

  // A headless sync into `install`; the relay is a closed loopback port.
  // `seed_seconds` applies with the swarm on.
  std::vector<std::string> args(const fs::path& install, bool p2p, const std::vector<std::string>& extra = {},
                                int seed_seconds = 0) const {
    std::vector<std::string> argv = launcher_command();
    argv.insert(argv.end(), {"--headless-sync", "--server-url", server_->url(), "--udp-addr", "127.0.0.1:9",
                             "--install-dir", launcher_path(install), "--seed-seconds", std::to_string(seed_seconds)});
    if (!p2p) argv.push_back("--disable-p2p");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  void set_faults(const json& faults) {
    auto done = server_->control(json{{"clearFaults", true}, {"faults", faults}});
    ASSERT_TRUE(done) << done.error().chain();
  }

  struct Run {
    ChildProcess::Finished finished;
    PeakUsage usage;
    Clock::duration took{};
    json report;
  };

  // Runs `argv` to its end (at most 120 s), watching its memory and descriptors.
  Run run_watched(const std::vector<std::string>& argv) {
    Run r;
    SpawnOptions spawn;
    spawn.cwd = dir_.path();
    spawn.env = {small_sanitizer_quarantine()};
    const auto started = Clock::now();
    auto child = ChildProcess::spawn(argv, spawn);
    EXPECT_TRUE(child) << child.error().chain();
    if (!child) return r;
    r.finished = finish_watched(*child, 200s, r.usage);
    r.took = Clock::now() - started;
    r.report = json::parse(r.finished.out, nullptr, false);
    return r;
  }

  // The report of a sync that must have succeeded with every chunk from the webseed.
  void expect_webseed_sync(const Run& r) {
    EXPECT_FALSE(r.finished.timed_out);
    ASSERT_EQ(r.finished.status.exit_code, 0) << r.finished.err;
    ASSERT_TRUE(r.report.is_object()) << r.finished.out;
    EXPECT_EQ(r.report["chunksFromWebseed"], chunks_);
    EXPECT_EQ(r.report["chunksFromP2p"], 0);
  }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  std::uint64_t chunks_ = 0;
};

// Endless bodies and declared lengths of 2^62 bytes: a body read whole fails at its
// limit (manifest 512 MiB, error pages 64 KiB, health and announce 1 MiB) with an error
// naming the URL and the limit, within seconds and in little memory. Health and
// announce are not needed for a sync: it still succeeds from the webseed.
TEST_F(HostileTest, OversizedBodiesFailAtTheirLimit) {
  const std::string manifest_url = server_->url() + "/api/v1/dist/manifest.json";
  struct Case {
    const char* name;
    json faults;
    bool p2p;
    std::string error;  // empty: the sync succeeds
    // Sending and reading a manifest to its 512 MiB limit takes the sanitized server and
    // launcher of a heavily loaded machine up to a few minutes (the server then holds
    // the endless body longer than its usual minute); the data keeps coming, so no
    // stall is waited for.
    std::chrono::seconds bound = kFailFastBound;
  };
  const json endless = {{"delivery", "endless"}};
  const json declared = {{"contentLength", kHugeLength}, {"delivery", "stall"}};
  const std::vector<Case> cases{
      {"endless manifest", {{"manifest", {{"delivery", "endless"}, {"holdMs", 175000}}}}, false,
       "Reply from " + manifest_url + " passed its 536870912 byte limit", 180s},
      {"declared manifest", {{"manifest", declared}}, false,
       "Reply from " + manifest_url + " declares 4611686018427387904 bytes, over its 536870912 byte limit"},
      {"endless error page", {{"manifest", {{"status", 503}, {"delivery", "endless"}}}}, false,
       "GET " + manifest_url + " returned HTTP 503 Service Unavailable: Reply from " + manifest_url +
           " passed its 65536 byte limit"},
      {"declared error page",
       {{"manifest", {{"status", 503}, {"contentLength", kHugeLength}, {"delivery", "stall"}}}},
       false,
       "GET " + manifest_url + " returned HTTP 503 Service Unavailable: Reply from " + manifest_url +
           " declares 4611686018427387904 bytes, over its 65536 byte limit"},
      {"endless health", {{"health", endless}}, false, ""},
      {"declared health", {{"health", declared}}, false, ""},
      {"endless announce", {{"announce", endless}}, true, ""},
      {"declared announce", {{"announce", declared}}, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_faults(c.faults);
    const Run r = run_watched(args(dir_ / ("install-" + std::to_string(n++)), c.p2p));
    EXPECT_FALSE(r.finished.timed_out);
    EXPECT_LT(r.took, c.bound);
    EXPECT_LT(r.usage.rss_kib, kMemoryBoundKib);
    if (c.error.empty()) {
      expect_webseed_sync(r);
    } else {
      EXPECT_EQ(r.finished.status.exit_code, 1);
      EXPECT_THAT(r.finished.err, HasSubstr(c.error));
    }
  }
}

// 400 callers that each announce a 5 MiB frame and then trickle it: the seeding
// launcher's memory stays bounded, and afterwards it still serves a real peer whose
// webseed is broken.
TEST_F(HostileTest, InboundFloodLeavesTheSeederBoundedAndServing) {
  const fs::path report = dir_ / "seeder-report.json";
  SpawnOptions spawn;
  spawn.cwd = dir_.path();
  spawn.env = {small_sanitizer_quarantine()};
  auto seeder = ChildProcess::spawn(args(dir_ / "seeder", true, {"--report-out", launcher_path(report)}, 90),
                                    spawn);
  ASSERT_TRUE(seeder) << seeder.error().chain();
  const auto give_up = Clock::now() + 120s;
  while (!fs::exists(report) && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(report)) << "the seeding launcher never finished its sync";
  const json seeded = json::parse(read_file(report).value_or(""), nullptr, false);
  ASSERT_TRUE(seeded.is_object());
  const auto port = seeded["p2pTcpPort"].get<std::uint16_t>();

  PeakUsage usage;
  std::atomic<bool> flooding{true};
  std::thread watcher([&] {
    for (int i = 0; i < 1000 && flooding.load(); ++i) {
      usage.rss_kib = std::max(usage.rss_kib, peak_rss_kib(seeder->pid()));
      usage.fds = std::max(usage.fds, open_fds(seeder->pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::size_t opened = trickle_flood(port, 400, 5s);
  flooding.store(false);
  watcher.join();
  EXPECT_GT(opened, 0u);
  EXPECT_LT(usage.rss_kib, kMemoryBoundKib);
  EXPECT_LT(usage.fds, kDescriptorBound);

  set_faults({{"chunks", {{"status", 503}}}});
  auto leecher = run_process(args(dir_ / "leecher", true), {}, 120s, dir_.path());
  ASSERT_TRUE(leecher) << leecher.error().chain();
  ASSERT_EQ(leecher->exit_code, 0) << leecher->err;
  const json got = json::parse(leecher->out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << leecher->out;
  EXPECT_EQ(got["chunksFromP2p"], chunks_);
  seeder->terminate();
}

// Peers meant to exhaust descriptors, under the common limit of 1024 open files: a
// tracker reply too large to read (20,000 peers), one that fits (4,000 peers, more than
// the table takes), and 4,096 HELLOs from made-up peers. Every listed peer is a
// listener that never answers. The sync succeeds from the webseed and its descriptors
// stay far below the limit.
TEST_F(HostileTest, PeerListsAndHelloFloodsNeverExhaustDescriptors) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::size_t tracker_peers;
    std::size_t hellos;
  };
  const Case cases[] = {
      {"tracker lists 20000 peers", 20000, 0},
      {"tracker lists 4000 peers", 4000, 0},
      {"4096 HELLOs", 0, 4096},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json faults = {{"chunks", {{"delayMs", 400}}}};  // a sync long enough to be flooded
    if (c.tracker_peers > 0) {
      faults["announce"] = {{"status", 200},
                            {"contentType", "application/json"},
                            {"body", tracker_reply_with_peers(c.tracker_peers, silent.port(), chunks_)}};
    }
    set_faults(faults);
    const std::uint16_t p2p_port = free_loopback_port();
    std::vector<std::string> argv{"prlimit", "--nofile=1024"};
    for (const auto& a : args(dir_ / ("install-" + std::to_string(n++)), true, {"--p2p-port", std::to_string(p2p_port)})) {
      argv.push_back(a);
    }
    std::size_t sent = 0;
    std::thread flood;
    if (c.hellos > 0) flood = std::thread([&] { sent = hello_flood(p2p_port, c.hellos, silent.port(), 30s); });
    const Run r = run_watched(argv);
    if (flood.joinable()) flood.join();
    expect_webseed_sync(r);
    EXPECT_LT(r.usage.fds, kDescriptorBound);
    EXPECT_LT(r.usage.rss_kib, kMemoryBoundKib);
    if (c.hellos > 0) {
      EXPECT_GT(sent, 0u);
    }
  }
}

// A tracker-announced peer that claims every chunk and never delivers (silent, or one
// byte a second) costs the sync a bounded delay: its failed requests hand its chunks to
// the webseed at once and its strikes, which handshakes do not clear, take it out. The
// release has many small chunks, as many as the peer could hold back: the bound stated
// here (45 s) is far below what such a peer cost before (each chunk waited for three
// failed requests of 8 s, eight at a time: about 4 minutes).
TEST_F(HostileTest, PeersThatClaimEverythingAndNeverDeliverDoNotStallTheSync) {
  TreeSpec spec;
  spec.total_bytes = 16 << 20;
  spec.file_count = 80;
  spec.seed = 37;
  ASSERT_TRUE(write_release_tree(dir_ / "many-chunks", spec));
  ASSERT_TRUE(server_->publish(dir_ / "many-chunks", "2.0.0"));
  chunks_ = server_->state().value_or(json::object())["release"].value("chunks", std::uint64_t{0});
  ASSERT_GE(chunks_, 80u);
  const std::pair<const char*, ClaimingPeer::Mode> cases[] = {{"silent", ClaimingPeer::Mode::Silent},
                                                              {"trickling", ClaimingPeer::Mode::Trickle}};
  int n = 0;
  for (const auto& [name, mode] : cases) {
    SCOPED_TRACE(name);
    ClaimingPeer peer(chunks_, mode);
    // The webseed is slowed so that the sync still needs chunks when the peer is known.
    set_faults({{"chunks", {{"delayMs", 100}}},
                {"announce",
                 {{"status", 200},
                  {"contentType", "application/json"},
                  {"body", tracker_reply_with_peers(1, peer.port(), chunks_)}}}});
    const Run r = run_watched(args(dir_ / ("install-" + std::to_string(n++)), true));
    expect_webseed_sync(r);
    EXPECT_LT(r.took, 45s);
    EXPECT_GT(peer.hellos(), 0) << "the peer was known";
    EXPECT_GT(peer.requests(), 0) << "the peer was asked for chunks";
  }
}

}  // namespace
}  // namespace orv::test
