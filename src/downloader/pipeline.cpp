#include "downloader/pipeline.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "chunk_store/chunk_store.h"
#include "chunk_store/delta_scan.h"
#include "chunk_store/early_digests.h"
#include "chunk_store/file_io.h"
#include "platform/install_root.h"
#include "platform/platform.h"
#include "downloader/download_stage.h"
#include "downloader/health.h"
#include "manifest/manifest_fetch.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "net/time_limit.h"
#include "p2p_swarm/announce_loops.h"
#include "p2p_swarm/peer_table.h"
#include "p2p_swarm/swarm.h"
#include "p2p_swarm/swarm_download.h"
#include "p2p_swarm/tracker_records.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::size_t kIdleConnectionsPerHost = 8;

// What one sync keeps while it runs.
struct SyncRun {
  SyncOptions options;
  std::shared_ptr<UiSharedState> state;
  std::optional<std::uint64_t> seed_seconds;
  std::optional<fs::path> report_out;
  Clock::time_point start;
  asio::any_io_executor executor;  // the runtime's, so spawned work is not tied to this task
  net::Client client{};
  ReleaseIndexPtr index{};
  ChunkStorePtr store{};
  std::shared_ptr<AssemblyAhead> assembly_ahead{};  // files built while chunks arrive; none when nothing was fetched
  std::shared_ptr<Swarm> swarm{};  // the sync's own swarm; none without P2P
  std::uint64_t verified_files = 0;
  std::uint64_t leechers = 0;
};

Result<net::Client> build_sync_client(const asio::any_io_executor& ex) {
  net::ClientOptions options;
  options.user_agent = kSyncUserAgent;
  options.connect_timeout = kConnectTimeout;
  options.max_connections_per_host = kIdleConnectionsPerHost;
  Result<net::Client> client = net::Client::build(ex, std::move(options));
  if (!client) return fail("Failed initializing HTTPS client", std::move(client).error());
  return client;
}

// A best-effort look at the server's health, bounded in time; its failure
// only means there is no health data.
asio::awaitable<HealthDecision> probe_health(const SyncRun& run) {
  std::optional<ServerHealthInfo> reply = co_await probe_health_within_limit(run.client, run.options.server_url);
  co_return apply_health(reply, run.options, *run.state);
}

// The verified release's texts and totals; the per-source counters restart.
void publish_release(UiSharedState& state, const ReleaseIndex& index) {
  const Manifest& manifest = index.manifest;
  state.server_online.store(1);
  state.version_text.set(manifest.version);
  state.game_exe.set(manifest.exe_rel_path);
  if (!manifest.patch_notes.empty()) state.release_notes.set(manifest.patch_notes);
  state.total_chunks.store(index.unique_chunks.size());
  state.file_count.store(manifest.files.size());
  state.total_bytes.store(manifest.total_bytes);
  for (auto* counter : {&state.chunks_from_p2p, &state.chunks_from_webseed, &state.bytes_from_p2p,
                        &state.bytes_from_webseed, &state.zstd_bytes_from_p2p, &state.zstd_bytes_from_webseed,
                        &state.rejected_corrupt, &state.verified_files}) {
    counter->store(0);
  }
  state.set_status(SyncPhase::Scanning, "SCANNING EXISTING FILES WITH FASTCDC DELTA ENGINE...");
}

Status create_directories(const fs::path& install_dir, const fs::path& cache_dir) {
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return fail("Failed creating install directory " + platform::path_utf8(install_dir), Error(ec.message()));
  // The cache folder is made from inside the install directory: a link planted in its
  // place is replaced by a real folder, never followed.
  auto root = platform::InstallRoot::open(install_dir);
  if (!root) return fail("Failed creating chunk cache " + platform::path_utf8(cache_dir), Error(root.error().message()));
  const fs::path cache_rel = cache_dir.lexically_relative(install_dir);
  // The cache folder is the launcher's own: a file standing in its place is removed.
  if (Status made = make_own_dirs_in(*root, cache_rel, cache_rel); !made) {
    return fail("Failed creating chunk cache " + platform::path_utf8(cache_dir), std::move(made).error());
  }
  return {};
}

// Reuses what the disk already holds; `early` holds what was read of it meanwhile.
asio::awaitable<Status> reuse_local_data(const SyncRun& run, std::shared_ptr<EarlyDigests> early) {
  // The task is named and moved in: g++ 12 may destroy a lambda temporary of a
  // co_await expression twice.
  auto scan = [store = run.store, early = std::move(early)] { return delta_scan(store, early); };
  Result<std::uint64_t> reused = co_await net::run_blocking(std::move(scan));
  if (!reused) co_return fail("Delta scanner task panicked", std::move(reused).error());
  run.state->reused_chunks.store(*reused);
  run.state->done_chunks.store(run.store->present_count());
  co_return Status{};
}

// The report file, when one was asked for (file work runs on the blocking pool).
asio::awaitable<Status> write_report(const SyncRun& run, const SyncReport& report) {
  if (!run.report_out) co_return Status{};
  auto write = [path = *run.report_out, report] { return write_sync_report(path, report); };
  Result<Status> written = co_await net::run_blocking(std::move(write));
  if (!written) co_return tl::unexpected(std::move(written).error());
  co_return std::move(*written);
}

// The upload counts and the banned count of the swarm as of now.
asio::awaitable<void> refresh_upload_fields(const SyncRun& run, SyncReport& report) {
  report.bytes_uploaded_p2p = run.swarm->bytes_uploaded.load();
  report.chunks_uploaded_p2p = run.swarm->chunks_uploaded.load();
  report.banned_peers = co_await banned_peer_count(*run.swarm);
}

// ---------------------------------------------------------------------------------
// The swarm's part of a sync. Each step is a no-op for a sync without a swarm.

constexpr std::chrono::milliseconds kSeedingWithLeechers{2400};
constexpr std::chrono::milliseconds kSeedingPass{250};
constexpr std::chrono::seconds kFirstSeedingAnnounce{5};
constexpr std::chrono::seconds kSeedingAnnounceGap{10};
// Longer seeding times are as good as endless; the cap keeps the clock arithmetic
// from overflowing.
constexpr std::uint64_t kMaxSeedSeconds = 100ULL * 365 * 24 * 3600;

// Retires the previous sync's swarm; runs on every sync, P2P enabled or not.
// The slot is left empty; the old swarm stops serving once it sees its flag.
void take_over_swarm(UiSharedState& state) { Swarm::stop_slot(state.swarm); }

// Starts the sync's own swarm and puts it into the slot (none with P2P disabled).
asio::awaitable<Result<std::shared_ptr<Swarm>>> start_swarm(const SyncRun& run, const HealthDecision& health) {
  if (run.options.disable_p2p) co_return std::shared_ptr<Swarm>();
  Result<std::shared_ptr<Swarm>> swarm =
      co_await Swarm::start(run.options.server_url, health.relay_addr, run.client, run.store,
                            run.options.upload_cap_kbps, run.options.p2p_port);
  if (!swarm) co_return tl::unexpected(std::move(swarm).error());
  run.state->swarm.set(*swarm);
  co_return swarm;
}

// The swarm's side of the download stage; none without a swarm.
std::shared_ptr<SwarmDownload> swarm_download(const SyncRun& run) {
  if (!run.swarm) return nullptr;
  return std::make_shared<SwarmDownloadOf>(run.swarm, run.state, run.executor);
}

// The first announce, once chunks are to be fetched: learn the peers and ask each for
// what it has. Announce failures never fail the sync.
asio::awaitable<void> first_announce(SyncRun& run) {
  if (!run.swarm) co_return;
  Result<SwarmAnnounceResponse> reply = co_await run.swarm->announce();
  if (reply) run.state->seeders.store(reply->seeders);
  co_await refresh_all_peers(run.swarm);
  run.state->peers.store(co_await usable_peer_count(run.swarm->table));
  run.state->lan_fastpath.store(run.swarm->lan_peer_seen.load() ? 1 : 0);
}

// The final announce, after the assembly; its leecher count decides whether the
// headless mode seeds. Without a swarm, or when it fails, the count stays 0.
asio::awaitable<void> final_announce(SyncRun& run) {
  run.leechers = 0;
  if (!run.swarm) co_return;
  Result<SwarmAnnounceResponse> reply = co_await run.swarm->announce();
  if (!reply) co_return;
  run.leechers = reply->leechers;
  run.state->seeders.store(reply->seeders);
}

// The report fields that come from the swarm; they are read again after seeding.
asio::awaitable<void> fill_swarm_fields(const SyncRun& run, SyncReport& report) {
  if (!run.swarm) {
    report.peer_id = "p2p-disabled";
    report.p2p_tcp_port = 0;
    report.p2p_udp_port = 0;
    report.bytes_uploaded_p2p = 0;
    report.chunks_uploaded_p2p = 0;
    report.banned_peers = 0;
    co_return;
  }
  report.peer_id = run.swarm->peer_id;
  report.p2p_tcp_port = run.swarm->tcp_port;
  report.p2p_udp_port = run.swarm->udp_port;
  co_await refresh_upload_fields(run, report);
}

// Keeps the swarm serving for the headless seeding time, announcing now and then,
// then rewrites the report with the upload counts reached.
asio::awaitable<Result<SyncReport>> seed_headless(SyncRun& run, SyncReport report) {
  const std::uint64_t seconds = *run.seed_seconds;
  if (seconds == 0 && run.leechers == 0) co_return report;
  const Clock::duration seeding = seconds == 0 ? Clock::duration(kSeedingWithLeechers)
                                               : Clock::duration(std::chrono::seconds(std::min(seconds, kMaxSeedSeconds)));
  const Clock::time_point deadline = Clock::now() + seeding;
  Clock::time_point next_announce = Clock::now() + kFirstSeedingAnnounce;
  while (Clock::now() < deadline) {
    co_await net::sleep_for(kSeedingPass);
    if (Clock::now() >= next_announce) {
      (void)co_await run.swarm->announce();
      next_announce = Clock::now() + kSeedingAnnounceGap;
    }
  }
  co_await refresh_upload_fields(run, report);
  if (Status written = co_await write_report(run, report); !written) co_return tl::unexpected(written.error());
  co_return report;
}

// The hand-over to seeding: the window keeps announcing in the background, the
// headless mode seeds for its seeding time. Without a swarm the report is returned.
asio::awaitable<Result<SyncReport>> hand_over(SyncRun& run, SyncReport report) {
  if (!run.swarm) co_return report;
  if (!run.seed_seconds) {
    (void)net::spawn(run.executor, seed_announce_loop(run.swarm, run.state));
    co_return report;
  }
  co_return co_await seed_headless(run, std::move(report));
}

// ---------------------------------------------------------------------------------

// Downloads what is missing; with everything present there is no syncing phase.
asio::awaitable<Status> download_missing(SyncRun& run) {
  if (run.store->present_count() >= run.store->chunk_count()) co_return Status{};
  run.state->set_status(SyncPhase::Syncing, "SYNCING CHUNKS VIA HYBRID P2P SWARM & VU8 WEBSEED...");
  // The disk writes the files whose chunks have all arrived while the others are
  // fetched. Without it (it could not begin) the assembly does all of it afterwards,
  // and reports what failed.
  // A named task: g++ 12 mishandles a lambda's captures made inside a co_await expression.
  auto start_ahead = [store = run.store] { return start_assembly_ahead(store); };
  Result<Result<std::shared_ptr<AssemblyAhead>>> ahead = co_await net::run_blocking(std::move(start_ahead));
  if (ahead && *ahead) run.assembly_ahead = std::move(**ahead);
  co_await first_announce(run);
  DownloadStageInputs inputs{run.executor, run.store, run.state, run.client, run.options.server_url,
                             swarm_download(run)};
  co_return co_await run_download_stage(std::move(inputs));
}

// Writes and verifies the release files.
asio::awaitable<Status> assemble(SyncRun& run) {
  run.state->set_status(SyncPhase::Assembling, "VERIFYING SHA-256 & ASSEMBLING RELEASE FILES ATOMICALLY...");
  ChunkStorePtr store = run.store;
  std::shared_ptr<UiSharedState> state = run.state;
  auto task = [store, state, ahead = run.assembly_ahead] {
    const ChunkStore::AssembleProgress progress = [&state](std::uint64_t done, std::uint64_t total,
                                                           const std::string& path) {
      verified_file_progress(*state, done, total, path);
    };
    return ahead ? finish_assembly(*ahead, progress) : store->assemble_files(progress);
  };
  Result<Result<std::uint64_t>> assembled = co_await net::run_blocking(std::move(task));
  run.assembly_ahead.reset();
  if (!assembled) co_return fail("File assembly task panicked", std::move(assembled).error());
  if (!*assembled) co_return tl::unexpected(std::move(*assembled).error());
  run.verified_files = **assembled;
  run.state->verified_files.store(run.verified_files);
  run.state->done_chunks.store(run.store->present_count());
  co_return Status{};
}

SyncReport build_report(const SyncRun& run) {
  const UiSharedState& s = *run.state;
  const std::uint64_t total = run.index->unique_chunks.size();
  SyncReport r;
  r.status = "PASS";
  r.version = run.index->manifest.version;
  r.install_dir = platform::path_utf8(run.options.install_dir);
  r.total_chunks = total;
  r.chunks_from_p2p = s.chunks_from_p2p.load();
  r.chunks_from_webseed = s.chunks_from_webseed.load();
  r.bytes_from_p2p = s.bytes_from_p2p.load();
  r.bytes_from_webseed = s.bytes_from_webseed.load();
  r.zstd_bytes_from_p2p = s.zstd_bytes_from_p2p.load();
  r.zstd_bytes_from_webseed = s.zstd_bytes_from_webseed.load();
  r.rejected_corrupt_p2p_chunks = s.rejected_corrupt.load();
  r.reused_local_chunks = s.reused_chunks.load();
  r.reused_local_percent = reused_local_percent(r.reused_local_chunks, total);
  r.verified_files = run.verified_files;
  r.total_bytes = run.index->manifest.total_bytes;
  r.elapsed_sec = elapsed_seconds_rounded(Clock::now() - run.start);
  return r;
}

// From the start of the sync to a chunk store holding everything found locally.
asio::awaitable<Result<HealthDecision>> prepare(SyncRun& run) {
  run.state->last_error.set(std::nullopt);
  run.state->set_status(SyncPhase::Verifying, "VERIFYING ED25519 MANIFEST FROM " + run.options.server_url + "...");
  const fs::path cache_dir = run.options.install_dir / ".hv_chunks";
  // The installed files are hashed while the release is fetched and checked; the scan
  // uses what was read of the release's files then. Stopped when this returns.
  std::shared_ptr<EarlyDigests> early = EarlyDigests::start(run.options.install_dir, cache_dir);
  Result<net::Client> client = build_sync_client(run.executor);
  if (!client) co_return tl::unexpected(std::move(client).error());
  run.client = std::move(*client);
  HealthDecision health = co_await probe_health(run);
  Result<ReleaseIndexPtr> index = co_await fetch_signed_manifest(run.client, run.options.server_url, health.pinned_key);
  if (!index) co_return tl::unexpected(std::move(index).error());
  run.index = std::move(*index);
  publish_release(*run.state, *run.index);
  // A release whose files cannot all be in place is refused before anything is fetched.
  Result<ReleaseLayoutPtr> layout =
      check_release_layout(run.index, platform::longest_name_in(run.options.install_dir));
  if (!layout) co_return tl::unexpected(std::move(layout).error());
  if (Status made = create_directories(run.options.install_dir, cache_dir); !made) {
    co_return tl::unexpected(std::move(made).error());
  }
  run.store = ChunkStore::create(run.options.install_dir, cache_dir, run.index, std::move(*layout));
  // So is one whose place holds an entry that cannot be moved out of its way. A named
  // task: g++ 12 may destroy a lambda temporary of a co_await expression twice.
  auto check = [store = run.store] { return check_obstacles(*store); };
  Result<Status> checked = co_await net::run_blocking(std::move(check));
  if (!checked) co_return fail("Install directory check task panicked", std::move(checked).error());
  if (!*checked) co_return tl::unexpected(std::move(*checked).error());
  if (Status reused = co_await reuse_local_data(run, std::move(early)); !reused) {
    co_return tl::unexpected(std::move(reused).error());
  }
  co_return health;
}

}  // namespace

asio::awaitable<Result<SyncReport>> run_sync_pipeline(SyncOptions options, std::shared_ptr<UiSharedState> state,
                                                      std::optional<std::uint64_t> seed_seconds,
                                                      std::optional<fs::path> report_out) {
  // Kept out of the initializer below: g++ 12 mishandles temporaries of an aggregate
  // initialization that contains a co_await.
  const asio::any_io_executor task_executor = co_await asio::this_coro::executor;
  SyncRun run{std::move(options), std::move(state), seed_seconds, std::move(report_out), Clock::now(),
              net::context_executor(task_executor)};
  Result<HealthDecision> health = co_await prepare(run);
  if (!health) co_return tl::unexpected(std::move(health).error());

  take_over_swarm(*run.state);
  Result<std::shared_ptr<Swarm>> swarm = co_await start_swarm(run, *health);
  if (!swarm) co_return tl::unexpected(std::move(swarm).error());
  run.swarm = std::move(*swarm);

  if (Status downloaded = co_await download_missing(run); !downloaded) {
    co_return tl::unexpected(std::move(downloaded).error());
  }
  if (Status assembled = co_await assemble(run); !assembled) co_return tl::unexpected(std::move(assembled).error());
  co_await final_announce(run);
  run.state->set_status(SyncPhase::Ready, "READY TO DEPLOY \u2014 v" + run.index->manifest.version + " (" +
                               std::to_string(run.verified_files) + " FILES VERIFIED)");
  SyncReport report = build_report(run);
  co_await fill_swarm_fields(run, report);
  if (Status written = co_await write_report(run, report); !written) co_return tl::unexpected(written.error());
  co_return co_await hand_over(run, std::move(report));
}

}  // namespace orv
