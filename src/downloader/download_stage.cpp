#include "downloader/download_stage.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "downloader/fetch_order.h"
#include "downloader/webseed_worker.h"
#include "net/time_limit.h"

namespace orv {
namespace {

constexpr unsigned kWebseedWorkers = 2;
// How soon the end of the download is looked for again while the last stores count.
constexpr std::chrono::milliseconds kCountsLookInterval{1};

void abort_all(std::vector<net::JoinHandle<void>>& handles) {
  for (const auto& handle : handles) handle.abort();
  handles.clear();
}

}  // namespace

std::string sync_progress_text(std::uint64_t present, std::uint64_t total) {
  const double pct = static_cast<double>(present) * 100.0 / static_cast<double>(total);
  char pct_text[64];
  std::snprintf(pct_text, sizeof pct_text, "%.1f", pct);
  return "SYNCING HYBRID SWARM \u2014 " + std::to_string(present) + "/" + std::to_string(total) + " CHUNKS (" +
         pct_text + "%)";
}

MonitorStep monitor_step(std::uint64_t present, std::uint64_t total,
                         const std::optional<std::string>& download_error) {
  if (present >= total) return MonitorDone{};
  if (download_error) return MonitorFailed{*download_error};
  return MonitorProgress{sync_progress_text(present, total)};
}

asio::awaitable<Status> run_download_stage(DownloadStageInputs in) {
  const std::size_t chunk_count = in.store->chunk_count();
  auto shared = std::make_shared<DownloadShared>(chunk_count);

  // The peers start first; the webseed workers' order is computed while they connect.
  std::vector<net::JoinHandle<void>> handles;
  if (in.swarm) handles = in.swarm->start_download_tasks(shared);
  const std::string label = in.swarm ? in.swarm->fetch_order_label() : std::string(kSoloWebseedLabel);
  shared->fetch_order = chunk_fetch_order(label, chunk_count);
  const std::string base = net::trim_trailing_slashes(in.server_url);
  // The webseed workers do little but wait for the HTTP client: they run where its
  // transfers run, so that a request and its reply are not handed between threads.
  const asio::any_io_executor webseed_executor = net::network_executor(in.executor);
  for (unsigned w = 0; w < kWebseedWorkers; ++w) {
    WebseedWorkerInputs worker{base, in.store, shared, in.client, in.state, in.swarm, w, kWebseedFetchWindow};
    handles.push_back(net::spawn(webseed_executor, webseed_worker(std::move(worker))));
  }

  // The status text changes every kProgressInterval; the end of the download is looked
  // for more often, so that the assembly does not wait up to a whole interval for it.
  const std::uint64_t looks_per_text = static_cast<std::uint64_t>(kProgressInterval / kDoneLookInterval);
  for (std::uint64_t look = 0;; ++look) {
    MonitorStep step = monitor_step(in.store->present_count(), chunk_count, shared->download_error());
    if (std::holds_alternative<MonitorDone>(step)) {
      // The last chunks' counts are in a moment after they are present.
      if (shared->stores_under_way.load() != 0) {
        co_await net::sleep_for(kCountsLookInterval);
        continue;
      }
      abort_all(handles);
      co_return Status{};
    }
    if (auto* failed = std::get_if<MonitorFailed>(&step)) {
      abort_all(handles);
      co_return fail(std::move(failed->text));
    }
    if (look % looks_per_text == 0) {
      in.state->status_text.set(std::move(std::get<MonitorProgress>(step).status_text));
    }
    co_await net::sleep_for(kDoneLookInterval);
  }
}

}  // namespace orv
