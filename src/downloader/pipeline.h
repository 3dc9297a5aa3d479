// One release sync from start to end.
//
// run_sync_pipeline probes the server, fetches and checks the signed manifest, reuses
// what is already on disk, retires the previous sync's swarm, downloads the missing
// chunks, assembles and verifies the release files, builds the sync report (writing it
// when a path is given) and hands over to seeding. It reports progress only through
// UiSharedState and its result.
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
#include "downloader/status.h"
#include "downloader/sync_options.h"
#include "downloader/sync_report.h"

namespace orv {

// The user agent of every request of a sync.
inline constexpr const char* kSyncUserAgent = "HalvornLauncher/2.2.0 (Orvane-HybridP2P)";

// Runs one sync. `seed_seconds` is present only in the headless mode (its seeding
// time after the sync); `report_out` names the report file to write, if any.
// Returns the report, or the error of the first stage that failed: the pipeline's own
// "Failed initializing HTTPS client", "Failed creating install directory {}",
// "Failed creating chunk cache {}", "Delta scanner task panicked", "File assembly task
// panicked" (each with its cause), or the errors of the manifest fetch, the download
// stage, the assembly and the report writer unchanged. Nothing already written to
// `state` is undone on failure.
[[nodiscard]] asio::awaitable<Result<SyncReport>> run_sync_pipeline(SyncOptions options,
                                                                    std::shared_ptr<UiSharedState> state,
                                                                    std::optional<std::uint64_t> seed_seconds,
                                                                    std::optional<std::filesystem::path> report_out);

}  // namespace orv
