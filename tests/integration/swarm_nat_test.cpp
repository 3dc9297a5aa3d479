// Players behind one address: real launchers whose sockets all carry one loopback
// address (the source-address library of the test support, preloaded into each) find
// each other through the tracker and fetch the release from each other while the
// server's chunk upload is capped. Many callers from one address must not look like a
// fault of the peer they all ask: while other players of the address hold every
// session it may have at the one seeder, the launchers are refused there, and once
// those sessions end they must come back to it rather than fetch the release from the
// server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p_swarm/inbound_limits.h"
#include "support/hostile.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/report.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSharedAddress = "127.0.3.1";
constexpr int kFollowers = 4;

// The source-address library built beside the test server; empty when there is none.
fs::path source_addr_library() {
  auto server = test_server_binary();
  if (!server) return {};
  const fs::path lib = server->parent_path() / "liborv_source_addr.so";
  std::error_code ec;
  return fs::exists(lib, ec) ? fs::absolute(lib) : fs::path();
}

// The environment of a launcher behind the shared address. The sanitized build checks
// that its runtime comes first among the libraries; the preloaded one comes before it.
std::vector<EnvChange> behind_shared_address(const fs::path& library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
  asan_options += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", library.string()}, {"ORV_SOURCE_ADDR", kSharedAddress}, {"ASAN_OPTIONS", asan_options}};
}

// Idle connections from the shared address to a listener on it: other players of the
// address holding their sessions at a seeder. Closed when destroyed.
class SessionHolder {
 public:
  SessionHolder(std::uint16_t port, std::size_t count) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kSharedAddress, &from.sin_addr);
    sockaddr_in to = from;
    to.sin_port = htons(port);
    for (std::size_t k = 0; k < count; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        break;
      }
      ++connected_;
    }
  }
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;
  ~SessionHolder() { release(); }

  [[nodiscard]] std::size_t connected() const { return connected_; }
  void release() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  std::size_t connected_ = 0;
};

TEST(SwarmNatTest, LaunchersBehindOneAddressFetchMostBytesFromEachOther) {
  if (launcher_binary().empty() || launcher_is_windows()) GTEST_SKIP() << "needs the Linux launcher";
  const fs::path library = source_addr_library();
  ASSERT_FALSE(library.empty()) << "liborv_source_addr.so is not built beside dist_test_server";
  TempDir dir("orv-swarm-nat");
  TreeSpec spec;
  spec.total_bytes = 8 << 20;
  spec.file_count = 4;
  spec.seed = 29;
  ASSERT_TRUE(write_release_tree(dir / "release", spec));
  // The seeding player has the release already.
  fs::copy(dir / "release", dir / "seeder", fs::copy_options::recursive);
  TestServerOptions options;
  options.release_dir = dir / "release";
  // The webseed alone would need about 16 s for one copy.
  options.extra_args = {"--chunk-upload-mibps", "0.5"};
  auto server = TestServer::start(options);
  ASSERT_TRUE(server) << server.error().chain();
  const json release = server->state().value_or(json::object())["release"];
  ASSERT_TRUE(release.is_object());

  const std::uint16_t seeder_port = free_loopback_port();
  ASSERT_NE(seeder_port, 0);
  auto args = [&](const std::string& name, int seed_seconds) {
    std::vector<std::string> argv = launcher_command();
    argv.insert(argv.end(), {"--headless-sync", "--server-url", server->url(), "--udp-addr", "127.0.0.1:9",
                             "--install-dir", (dir / name).string(), "--seed-seconds", std::to_string(seed_seconds),
                             "--report-out", (dir / (name + ".json")).string()});
    if (name == "seeder") argv.insert(argv.end(), {"--p2p-port", std::to_string(seeder_port)});
    return argv;
  };
  SpawnOptions spawn;
  spawn.env = behind_shared_address(library);
  spawn.cwd = dir.path();
  spawn.out = Stream::Null;

  // One player has the release already and seeds; the others start together.
  auto seeder = ChildProcess::spawn(args("seeder", 150), spawn);
  ASSERT_TRUE(seeder) << seeder.error().chain();
  const auto seeder_gives_up = Clock::now() + 120s;
  while (!fs::exists(dir / "seeder.json") && Clock::now() < seeder_gives_up) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(dir / "seeder.json")) << "the seeding launcher never finished its sync";

  // Other players of the address hold every session it may have at the seeder.
  SessionHolder others(seeder_port, kMaxInboundSessionsPerAddress);
  ASSERT_GT(others.connected(), 0U) << "nothing reached the seeder at " << kSharedAddress << ":" << seeder_port;
  ASSERT_TRUE(server->reset_counters());
  std::vector<ChildProcess> followers;
  for (int k = 0; k < kFollowers; ++k) {
    auto child = ChildProcess::spawn(args("player-" + std::to_string(k), 10), spawn);
    ASSERT_TRUE(child) << child.error().chain();
    followers.push_back(std::move(*child));
  }
  // The players are refused by the seeder and begin with the webseed; a little later
  // (several refresh passes, each refused) the other players' sessions end.
  const auto webseed_gives_up = Clock::now() + 60s;
  while (server->state().value_or(json::object()).value("chunkBytesServed", std::uint64_t{0}) == 0 &&
         Clock::now() < webseed_gives_up) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  others.release();
  for (int k = 0; k < kFollowers; ++k) {
    SCOPED_TRACE("player-" + std::to_string(k));
    const ChildProcess::Finished done = followers[static_cast<std::size_t>(k)].finish(120s);
    ASSERT_FALSE(done.timed_out);
    ASSERT_EQ(done.status.exit_code, 0) << done.err;
    const Report got = json::parse(read_file(dir / ("player-" + std::to_string(k) + ".json")).value_or(""), nullptr,
                                   false);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["verifiedFiles"], release["files"]);
    EXPECT_EQ(got["bytesFromP2p"].get<std::uint64_t>() + got["bytesFromWebseed"].get<std::uint64_t>(),
              release["totalBytes"].get<std::uint64_t>());
    EXPECT_GT(2 * got["bytesFromP2p"].get<std::uint64_t>(), release["totalBytes"].get<std::uint64_t>())
        << "most bytes come from the other players";
  }
  // The seeder had every chunk: beyond what the server sent while the address was
  // full (about half a copy, counting the replies under way then), the players took
  // the release from it and each other. Players that never came back to the seeder
  // take every chunk from the server at least once.
  const json state = server->state().value_or(json::object());
  EXPECT_LT(10 * state.value("chunkBytesServed", std::uint64_t{0}), 9 * release["totalZstdBytes"].get<std::uint64_t>())
      << "the server sent nine tenths of a copy of the release or more";
  (void)seeder->terminate(3s);
}

}  // namespace
}  // namespace orv::test
