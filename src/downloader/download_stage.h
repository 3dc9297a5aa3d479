// The download stage of a sync: the workers' start and the progress monitor that watches them until every chunk is present or a webseed
// worker has given up.
//
// Without a swarm the stage runs two webseed workers; with one it also starts the
// swarm's download tasks (the download announce loop and the peer workers) through
// SwarmDownload. The stage never assembles files.
//
// The state the workers share (DownloadShared) and the swarm's side (SwarmDownload)
// live in sync_state, below both this library and the swarm.
//
// Thread-safety: run_download_stage must be awaited from a task of the Runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "chunk_store/chunk_store.h"
#include "core/error.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "sync_state/download_shared.h"
#include "sync_state/status.h"

namespace orv {

// Everything the stage is given by the pipeline.
struct DownloadStageInputs {
  // The runtime's executor (not a task's strand): each worker gets a strand of its own.
  asio::any_io_executor executor;
  ChunkStorePtr store;
  std::shared_ptr<UiSharedState> state;
  net::Client client;
  std::string server_url;
  std::shared_ptr<SwarmDownload> swarm;  // null: no swarm
};

inline constexpr std::chrono::milliseconds kProgressInterval{100};
// How often the monitor looks whether every chunk is present or a worker gave up.
inline constexpr std::chrono::milliseconds kDoneLookInterval{10};

// "SYNCING HYBRID SWARM — {present}/{total} CHUNKS ({pct:.1f}%)", pct = present × 100 ÷
// total in doubles.
[[nodiscard]] std::string sync_progress_text(std::uint64_t present, std::uint64_t total);

// One look of the progress monitor: Done when every chunk is present (tested first),
// else the give-up text when a worker wrote one, else the status text to show.
struct MonitorDone {};
struct MonitorFailed {
  std::string text;
};
struct MonitorProgress {
  std::string status_text;
};
using MonitorStep = std::variant<MonitorDone, MonitorFailed, MonitorProgress>;
[[nodiscard]] MonitorStep monitor_step(std::uint64_t present, std::uint64_t total,
                                       const std::optional<std::string>& download_error);

// Sets up the shared state, starts the workers, then looks every 10 ms and updates the
// status text every 100 ms. Returns
// success when every chunk is present, or the error whose message is the first
// give-up text the monitor finds. Either way every started task is asked to stop
// (without waiting for it). Must run in a task of the Runtime.
[[nodiscard]] asio::awaitable<Status> run_download_stage(DownloadStageInputs inputs);

}  // namespace orv
