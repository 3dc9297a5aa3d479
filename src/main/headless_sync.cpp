#include "main/headless_sync.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "downloader/pipeline.h"
#include "sync_state/status.h"

namespace orv {
namespace {

Status print_line(const std::string& line) {
  const std::string out = line + "\n";
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  if (!written || std::fflush(stdout) != 0) {
    return fail("Failed writing sync report to standard output",
                Error(std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

// Ends the process once its report is out. By then every release file is in place and
// closed and the report is written and flushed; what the runtime may still run (a
// swarm's listener, its peer connections) needs no orderly end, as its descriptors and
// sockets close with the process. Stopping the runtime's threads and running every
// destructor and exit handler would add a few milliseconds to each re-sync for nothing.
// AddressSanitizer builds keep the whole teardown, so that the leak check at exit still
// covers the sync.
void end_process_after_report() {
#if !defined(__SANITIZE_ADDRESS__)
  std::fflush(nullptr);
  std::_Exit(0);
#endif
}

}  // namespace

Status run_headless_sync(const SyncOptions& options, std::uint64_t seed_seconds,
                         const std::optional<std::filesystem::path>& report_out,
                         std::shared_ptr<net::Runtime> runtime) {
  auto state = UiSharedState::create();
  Result<Result<SyncReport>> outcome = runtime->block_on(run_sync_pipeline(options, state, seed_seconds, report_out));
  if (!outcome) return tl::unexpected(std::move(outcome).error());
  Result<SyncReport> report = std::move(*outcome);
  if (!report) return tl::unexpected(std::move(report).error());
  if (Status printed = print_line(sync_report_compact(*report)); !printed) return printed;
  end_process_after_report();
  return {};
}

}  // namespace orv
