// A small swarm of real launchers started together: each keeps one connection to each
// of its peers for refreshes and requests alike, so a seeder's sessions stay near its
// number of peers. The connections are watched from outside, in the kernel's socket
// table of the test's network namespace, where even a connection that lived for a
// moment still shows while it waits out TIME-WAIT.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One TCP socket of the kernel's table: its two ends and whether it is established.
struct SocketRow {
  std::string local;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool established = false;
};

std::uint16_t port_of(const std::string& hex_endpoint) {
  const auto colon = hex_endpoint.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(hex_endpoint.substr(colon + 1), nullptr, 16));
}

// The TCP sockets of this network namespace (IPv4 and IPv6).
std::vector<SocketRow> socket_table() {
  std::vector<SocketRow> rows;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      rows.push_back({local, port_of(local), port_of(remote), state == "01"});
    }
  }
  return rows;
}

// What the table showed for one seeder's port over a run.
struct PortWatch {
  std::set<std::string> callers;  // client ends of every connection made to the port
  std::size_t most_established = 0;
};

class SwarmSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set";
    ASSERT_TRUE(fs::exists("/proc/net/tcp")) << "the socket table is read from /proc";
    TreeSpec spec;
    spec.total_bytes = 24 << 20;
    spec.file_count = 6;
    spec.seed = 59;
    ASSERT_TRUE(write_release_tree(dir_ / "release", spec));
    auto server = serve_release(dir_ / "release");
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }

  std::vector<std::string> args(std::size_t k, std::uint16_t port) const {
    std::vector<std::string> argv = launcher_command();
    argv.insert(argv.end(), {"--headless-sync", "--server-url", server_->url(), "--udp-addr", "127.0.0.1:9",
                             "--install-dir", launcher_path(dir_ / ("install-" + std::to_string(k))), "--p2p-port",
                             std::to_string(port), "--seed-seconds", "4"});
    return argv;
  }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(SwarmSessionsTest, EachSeederHoldsAboutOneConnectionPerPeer) {
  constexpr std::size_t kLaunchers = 6;
  constexpr std::size_t kPeers = kLaunchers - 1;
  // Reconnections after a failure under load (a handshake past its limit) are honest;
  // a connection per request or per refresh pass is not.
  constexpr std::size_t kSlack = 3;
  std::map<std::uint16_t, PortWatch> watch;
  std::vector<std::uint16_t> ports;
  while (ports.size() < kLaunchers) {
    const std::uint16_t port = free_loopback_port();
    if (port != 0 && !watch.contains(port)) {
      ports.push_back(port);
      watch[port];
    }
  }
  SpawnOptions spawn;
  spawn.cwd = dir_.path();
  std::vector<ChildProcess> launchers;
  for (std::size_t k = 0; k < kLaunchers; ++k) {
    auto child = ChildProcess::spawn(args(k, ports[k]), spawn);
    ASSERT_TRUE(child) << child.error().chain();
    launchers.push_back(std::move(*child));
  }

  // Watches until every launcher has ended (each syncs, then seeds for 4 s).
  std::vector<ChildProcess::Finished> finished(kLaunchers);
  std::atomic<bool> all_done{false};
  std::thread waiter([&] {
    for (std::size_t k = 0; k < kLaunchers; ++k) finished[k] = launchers[k].finish(std::chrono::seconds(150));
    all_done.store(true);
  });
  const auto give_up = Clock::now() + 160s;
  while (!all_done.load() && Clock::now() < give_up) {
    std::map<std::uint16_t, std::size_t> established;
    for (const SocketRow& row : socket_table()) {
      if (auto it = watch.find(row.remote_port); it != watch.end() && row.local_port != row.remote_port) {
        it->second.callers.insert(row.local);
      }
      if (row.established && watch.contains(row.local_port)) ++established[row.local_port];
    }
    for (const auto& [port, count] : established) {
      watch[port].most_established = std::max(watch[port].most_established, count);
    }
    std::this_thread::sleep_for(20ms);
  }
  waiter.join();

  for (std::size_t k = 0; k < kLaunchers; ++k) {
    ASSERT_FALSE(finished[k].timed_out) << k;
    EXPECT_EQ(finished[k].status.exit_code, 0) << k << ": " << finished[k].err;
    const json report = json::parse(finished[k].out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << finished[k].out;
  }
  std::uint64_t from_peers = 0;
  for (const auto& f : finished) from_peers += json::parse(f.out, nullptr, false).value("chunksFromP2p", std::uint64_t{0});
  EXPECT_GT(from_peers, 0u) << "the launchers traded chunks";
  for (const auto& [port, seen] : watch) {
    EXPECT_LE(seen.callers.size(), kPeers + kSlack) << "connections made to the launcher on port " << port;
    EXPECT_LE(seen.most_established, kPeers + kSlack) << "sessions at once on port " << port;
  }
}

}  // namespace
}  // namespace orv::test
