// Headless syncs with the swarm switched on: real launchers against the test
// distribution server and its tracker on loopback. A launcher that keeps seeding serves
// a second one whose webseed is broken; the report carries the swarm's identity and
// upload counts; the final announce decides whether a zero seeding time still seeds.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/report.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) { return read_file(path).value_or(""); }

class SwarmSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set";
    TreeSpec spec;
    spec.total_bytes = 12 << 20;
    spec.file_count = 5;
    spec.seed = 23;
    ASSERT_TRUE(write_release_tree(dir_ / "release", spec));
    auto server = serve_release(dir_ / "release");
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }

  // A headless sync with P2P on; the relay address is a closed loopback port so that
  // nothing is looked up or sent beyond this machine.
  std::vector<std::string> args(const fs::path& install, std::uint64_t seed_seconds,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = launcher_command();
    argv.insert(argv.end(), {"--headless-sync", "--server-url", server_->url(), "--udp-addr", "127.0.0.1:9",
                             "--install-dir", launcher_path(install), "--seed-seconds", std::to_string(seed_seconds)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  static Report parse_line(const std::string& out) {
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line: " << out;
    return json::parse(out, nullptr, false);
  }

  void set_faults(const json& faults) {
    auto done = server_->control(json{{"faults", faults}});
    ASSERT_TRUE(done) << done.error().chain();
  }

  json release() { return server_->state().value_or(json::object())["release"]; }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
};

// The swarm's fields of a report: the peer id names the TCP port it reports.
void expect_swarm_identity(const Report& report) {
  const std::string peer_id = report.value("peerId", "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(peer_id, m, std::regex("hv-peer-[0-9a-f]{8}-([0-9]+)"))) << peer_id;
  EXPECT_EQ(m[1].str(), std::to_string(report["p2pTcpPort"].get<std::uint64_t>()));
  EXPECT_NE(report["p2pTcpPort"], 0);
  EXPECT_NE(report["p2pUdpPort"], 0);
}

TEST_F(SwarmSyncTest, SeedingLauncherServesASecondOneWhoseWebseedFails) {
  const fs::path seeder_dir = dir_ / "seeder";
  const fs::path seeder_report = dir_ / "seeder-report.json";
  SpawnOptions spawn;
  spawn.cwd = dir_.path();
  // The seeding window must outlast the second launcher's whole sync, also on a slow,
  // loaded machine.
  auto seeder = ChildProcess::spawn(args(seeder_dir, 30, {"--report-out", launcher_path(seeder_report)}), spawn);
  ASSERT_TRUE(seeder) << seeder.error().chain();

  // The report file is written before the seeding window opens.
  const auto give_up = Clock::now() + 120s;
  while (!fs::exists(seeder_report) && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(seeder_report)) << "the seeding launcher never finished its sync";
  const Report first_write = json::parse(slurp(seeder_report), nullptr, false);
  ASSERT_TRUE(first_write.is_object());
  expect_swarm_identity(first_write);
  EXPECT_EQ(first_write["chunksUploadedP2p"], 0);
  const json tracked = server_->state().value_or(json::object())["swarm"];
  EXPECT_NE(tracked.dump().find(first_write["peerId"].get<std::string>()), std::string::npos) << tracked.dump();

  // From now on the webseed only fails: every chunk must come from the seeder.
  set_faults({{"chunks", {{"status", 503}}}});
  auto leecher = run_process(args(dir_ / "leecher", 0), {}, std::chrono::seconds(120), dir_.path());
  ASSERT_TRUE(leecher) << leecher.error().chain();
  ASSERT_EQ(leecher->exit_code, 0) << leecher->err;
  const Report got = parse_line(leecher->out);
  ASSERT_TRUE(got.is_object()) << leecher->out;
  expect_swarm_identity(got);
  EXPECT_NE(got["peerId"], first_write["peerId"]);
  EXPECT_EQ(got["chunksFromWebseed"], 0);
  EXPECT_EQ(got["chunksFromP2p"], release()["chunks"]);
  EXPECT_EQ(got["zstdBytesFromP2p"], release()["totalZstdBytes"]);
  EXPECT_EQ(got["bytesFromP2p"], release()["totalBytes"]);
  EXPECT_EQ(got["rejectedCorruptP2pChunks"], 0);
  EXPECT_EQ(got["verifiedFiles"], release()["files"]);
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "release")) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), dir_ / "release");
    EXPECT_EQ(slurp(dir_ / "leecher" / rel), slurp(entry.path())) << rel;
  }

  // The seeder's line comes after its seeding window, with what it uploaded; the
  // report file is rewritten with the same counts.
  ChildProcess::Finished done = seeder->finish(std::chrono::seconds(90));
  ASSERT_FALSE(done.timed_out);
  ASSERT_EQ(done.status.exit_code, 0) << done.err;
  const Report seeded = parse_line(done.out);
  ASSERT_TRUE(seeded.is_object()) << done.out;
  EXPECT_EQ(seeded["peerId"], first_write["peerId"]);
  EXPECT_EQ(seeded["chunksUploadedP2p"], got["chunksFromP2p"]);
  EXPECT_EQ(seeded["bytesUploadedP2p"], got["zstdBytesFromP2p"]);
  EXPECT_EQ(seeded["elapsedSec"], first_write["elapsedSec"]) << "the seeding time is not counted";
  EXPECT_EQ(json::parse(slurp(seeder_report), nullptr, false), seeded);
}

// With a zero seeding time the launcher seeds only when the final announce names
// leechers (briefly, 2.4 s); an announce that fails counts as none.
TEST_F(SwarmSyncTest, ZeroSeedingTimeSeedsBrieflyOnlyForLeechers) {
  struct Case {
    const char* name;
    json announce_fault;
    bool seeds;
  };
  const std::string with_leechers = R"({"peers":[],"seeders":1,"leechers":2,"observedIp":"127.0.0.1"})";
  const Case cases[] = {
      {"leechers", {{"status", 200}, {"body", with_leechers}, {"contentType", "application/json"}}, true},
      {"failed announce", {{"status", 500}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_faults({{"announce", c.announce_fault}});
    const fs::path install = dir_ / ("install-" + std::to_string(n++));
    const auto started = Clock::now();
    auto r = run_process(args(install, 0), {}, std::chrono::seconds(120), dir_.path());
    const auto took = Clock::now() - started;
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->exit_code, 0) << r->err;
    const Report report = parse_line(r->out);
    ASSERT_TRUE(report.is_object()) << r->out;
    expect_swarm_identity(report);
    if (c.seeds) {
      EXPECT_GE(took, 2400ms);
      EXPECT_LT(report["elapsedSec"].get<double>() + 2.4, std::chrono::duration<double>(took).count() + 0.001)
          << "the seeding window comes after the report's elapsed time";
    }
  }
}

}  // namespace
}  // namespace orv::test
