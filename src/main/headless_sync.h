// The headless sync mode: one complete release sync without a window, its report
// printed as one compact JSON line on standard output.
//
// Called once, on the main thread, by main after the options and the runtime are
// prepared. The main thread blocks on the sync while its tasks run on the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.h"
#include "downloader/sync_options.h"
#include "net/runtime.h"

namespace orv {

// Creates a fresh status record, runs the sync pipeline to completion (including its
// seeding window of `seed_seconds`) and, on success, writes the report as one compact
// JSON line followed by a newline to standard output and ends the process with code 0
// without tearing it down (AddressSanitizer builds return instead). Returns the
// pipeline's error unchanged (nothing is printed then); main renders it and exits with
// code 1. Also fails with "Failed writing sync report to standard output" when that line
// cannot be written.
[[nodiscard]] Status run_headless_sync(const SyncOptions& options, std::uint64_t seed_seconds,
                                       const std::optional<std::filesystem::path>& report_out,
                                       std::shared_ptr<net::Runtime> runtime);

}  // namespace orv
