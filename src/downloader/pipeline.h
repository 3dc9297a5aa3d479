// One release sync from start to end.
//
// run_sync_pipeline probes the server, fetches and checks the signed manifest, reuses
// what is already on disk, retires the previous sync's swarm and (unless P2P is
// disabled) starts its own and puts it into the `swarm` slot, announces to the tracker,
// downloads the missing chunks from peers and the webseed, assembles and verifies the
// release files, announces again, builds the sync report (writing it when a path is
// given) and hands over to seeding: in the window a background announce loop, in the
// headless mode a seeding window of its own before it returns. It reports progress
// only through UiSharedState and its result. The swarm outlives the call: it stays in
// the slot, serving, until the next sync retires it or the runtime shuts down.
//
// It must run as a task of a multi-threaded Runtime (it spawns worker tasks on the
// runtime's threads and runs file work on its blocking pool). One sync per call; the
// record `state` is shared with the caller and outlives the sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "downloader/sync_options.h"
#include "downloader/sync_report.h"
#include "sync_state/status.h"

namespace orv {

// The user agent of every request of a sync.
inline constexpr const char* kSyncUserAgent = "HalvornLauncher/2.2.0 (Orvane-HybridP2P)";

// Runs one sync. `seed_seconds` is present only in the headless mode (its seeding
// time after the sync); `report_out` names the report file to write, if any.
// Returns the report, or the error of the first stage that failed: the pipeline's own
// "Failed initializing HTTPS client", "Failed creating install directory {}",
// "Failed creating chunk cache {}", "Delta scanner task panicked", "File assembly task
// panicked" (each with its cause), or the errors of the manifest fetch, the swarm's
// start ("Failed binding P2P TCP listener", or the system error of the UDP bind or of
// reading a local address), the download stage, the assembly and the report writer
// unchanged. Announce failures never fail a sync. Nothing already written to `state` is
// undone on failure.
[[nodiscard]] asio::awaitable<Result<SyncReport>> run_sync_pipeline(SyncOptions options,
                                                                    std::shared_ptr<UiSharedState> state,
                                                                    std::optional<std::uint64_t> seed_seconds,
                                                                    std::optional<std::filesystem::path> report_out);

}  // namespace orv
