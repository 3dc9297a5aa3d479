// What hostile servers and peers cost the launcher: peak resident memory and peak open
// descriptors of a sync (and of a seeding launcher) under the floods and peer lists of
// the hostile integration tests, on loopback against the test distribution server.
//
// Each case runs once (these are figures, not timings to repeat) and reports the
// counters peak_rss_MiB and peak_fds, with seconds for the whole run. Goals: memory
// under 300 MiB and descriptors under 512 in every case. The launcher is
// $ORV_LAUNCHER_BIN (scripts/bench sets it); the release has BENCH_HOSTILE_MIB MiB
// (default 64).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// One release and one server for every case.
struct Setup {
  // Holds the release tree and each case's install folder, all under one temporary folder.
  TempDir dir{"hostile-bench"};
  std::unique_ptr<TestServer> server;
  // Chunk count of the served release, read from the server's state; 0 when the state lacks it.
  std::uint64_t chunks = 0;
  // Non-empty once any step of construction fails; every case then skips with this text and never
  // touches the missing server.
  std::string error;

  // Writes a six-file release (seed 41), then serves it, stopping at the first failure so that
  // `server` stays null.
  Setup() {
    if (launcher_binary().empty()) {
      error = "ORV_LAUNCHER_BIN is not set";
      return;
    }
    const char* mib = std::getenv("BENCH_HOSTILE_MIB");
    TreeSpec spec;
    // The size is in MiB, shifted to bytes: the default 64 gives 64 << 20 = 67,108,864 bytes.
    spec.total_bytes = static_cast<std::uint64_t>(mib != nullptr ? std::atoi(mib) : 64) << 20;
    spec.file_count = 6;
    spec.seed = 41;
    if (!write_release_tree(dir / "release", spec)) {
      error = "the release could not be written";
      return;
    }
    auto started = serve_release(dir / "release");
    if (!started) {
      error = started.error().chain();
      return;
    }
    server = std::move(*started);
    chunks = server->state().value_or(json::object())["release"].value("chunks", std::uint64_t{0});
  }

  std::vector<std::string> args(const std::string& name, std::vector<std::string> extra = {}, int seed_seconds = 0) {
    std::vector<std::string> argv{launcher_binary(),     "--headless-sync", "--server-url",  server->url(),
                                  "--udp-addr",          "127.0.0.1:9",     "--install-dir", (dir / name).string(),
                                  "--seed-seconds",      std::to_string(seed_seconds)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Clears every earlier fault before setting `faults`, so that no case inherits another's; true
  // when the control call returned a value.
  bool set_faults(const json& faults) {
    return server->control(json{{"clearFaults", true}, {"faults", faults}}).has_value();
  }
};

// Function-local static: the release is written and served once, on the first case's call, and
// shared by all later cases.
Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, const PeakUsage& usage, Clock::duration took) {
  // KiB to MiB: for example 307,200 KiB reports 300, the memory goal.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.rss_kib) / 1024.0;
  state.counters["peak_fds"] = static_cast<double>(usage.fds);
  state.counters["seconds"] = std::chrono::duration<double>(took).count();
}

// A sync (under prlimit --nofile=1024) with `faults` set and, when `hellos` > 0, a HELLO
// flood against its listener.
void run_sync(benchmark::State& state, const std::string& name, const json& faults, std::size_t hellos,
              const SilentListener& silent) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    // Set anew on each iteration, so the case runs against exactly its own faults.
    if (!s.set_faults(faults)) return state.SkipWithError("the faults could not be set");
    const std::uint16_t port = free_loopback_port();
    // The sync runs under prlimit, so its descriptor limit is 1024 whatever the shell allows.
    std::vector<std::string> argv{"prlimit", "--nofile=1024"};
    for (auto& a : s.args(name, {"--p2p-port", std::to_string(port)})) argv.push_back(a);
    std::thread flood;
    // The flood starts before the launcher is spawned and aims at the P2P port handed to it; the
    // silent listener's port goes with each HELLO.
    if (hellos > 0) flood = std::thread([&] { (void)hello_flood(port, hellos, silent.port(), 60s); });
    const auto started = Clock::now();
    PeakUsage usage;
    auto child = ChildProcess::spawn(argv);
    if (!child) {
      // Joined before returning: a std::thread destroyed while still joinable ends the process.
      if (flood.joinable()) flood.join();
      return state.SkipWithError(child.error().chain().c_str());
    }
    // Waits up to 600 s for the launcher to exit, recording its peak memory and descriptors in
    // `usage`.
    const ChildProcess::Finished done = finish_watched(*child, 600s, usage);
    if (flood.joinable()) flood.join();
    // A sync that failed yields no figures; its stderr goes into the skip message.
    if (done.status.exit_code != 0) return state.SkipWithError(("the sync failed: " + done.err).c_str());
    report(state, usage, Clock::now() - started);
  }
}

// A canned announce reply: HTTP 200 with a JSON body that lists `peers` peers at `port`, each
// built with the release's chunk count.
json tracker_fault(std::size_t peers, std::uint16_t port) {
  return {{"status", 200}, {"contentType", "application/json"},
          {"body", tracker_reply_with_peers(peers, port, setup().chunks)}};
}

void BM_SyncHonest(benchmark::State& state) {
  SilentListener silent;
  run_sync(state, "honest", json::object(), 0, silent);
}

void BM_SyncTracker20000Peers(benchmark::State& state) {
  SilentListener silent;
  run_sync(state, "tracker-20000", {{"announce", tracker_fault(20000, silent.port())}}, 0, silent);
}

void BM_SyncTracker4000Peers(benchmark::State& state) {
  SilentListener silent;
  run_sync(state, "tracker-4000", {{"announce", tracker_fault(4000, silent.port())}}, 0, silent);
}

void BM_SyncHelloFlood4096(benchmark::State& state) {
  SilentListener silent;
  // The chunks fault with a 100 ms delay stretches the sync so that it is still running while the
  // 4096 HELLOs arrive.
  run_sync(state, "hello-flood", {{"chunks", {{"delayMs", 100}}}}, 4096, silent);
}

void BM_SyncSilentClaimingPeer(benchmark::State& state) {
  SilentListener silent;
  // One peer claiming the release's chunks, announced as the only peer; in Silent mode, set
  // against Trickle below.
  ClaimingPeer peer(setup().chunks, ClaimingPeer::Mode::Silent);
  run_sync(state, "silent-peer", {{"chunks", {{"delayMs", 100}}}, {"announce", tracker_fault(1, peer.port())}}, 0,
           silent);
}

void BM_SyncTricklingClaimingPeer(benchmark::State& state) {
  SilentListener silent;
  ClaimingPeer peer(setup().chunks, ClaimingPeer::Mode::Trickle);
  run_sync(state, "trickling-peer", {{"chunks", {{"delayMs", 100}}}, {"announce", tracker_fault(1, peer.port())}},
           0, silent);
}

// A seeding launcher while 400 callers announce 5 MiB frames and trickle them.
void BM_SeederInboundFlood400(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    // Clears the previous case's faults so that the seeder first syncs from an honest server.
    if (!s.set_faults(json::object())) return state.SkipWithError("the faults could not be cleared");
    const fs::path report_file = s.dir / "seeder-report.json";
    // Not under prlimit; the seeder seeds for 120 s and writes its ports to the report file.
    auto seeder = ChildProcess::spawn(
        s.args("seeder", {"--report-out", report_file.string()}, 120));
    if (!seeder) return state.SkipWithError(seeder.error().chain().c_str());
    const auto give_up = Clock::now() + 300s;
    while (!fs::exists(report_file) && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
    // Parsed without exceptions: a missing or partial file yields a discarded value, which is not
    // an object.
    const json seeded = json::parse(read_file(report_file).value_or(""), nullptr, false);
    if (!seeded.is_object()) return state.SkipWithError("the seeder did not report");
    PeakUsage usage;
    std::atomic<bool> flooding{true};
    std::thread watcher([&] {
      // Samples every 20 ms, at most 5000 times (100 s), until the flood ends; `usage` is read
      // only after the join, so only this thread writes it.
      for (int i = 0; i < 5000 && flooding.load(); ++i) {
        usage.rss_kib = std::max(usage.rss_kib, peak_rss_kib(seeder->pid()));
        usage.fds = std::max(usage.fds, open_fds(seeder->pid()));
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto started = Clock::now();
    (void)trickle_flood(seeded["p2pTcpPort"].get<std::uint16_t>(), 400, 10s);
    flooding.store(false);
    watcher.join();
    report(state, usage, Clock::now() - started);
    seeder->terminate();
  }
}

// One iteration each: each case is a full sync or seed, run once for its figures.
BENCHMARK(BM_SyncHonest)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncTracker20000Peers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncTracker4000Peers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncHelloFlood4096)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncSilentClaimingPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncTricklingClaimingPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SeederInboundFlood400)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orv::test
