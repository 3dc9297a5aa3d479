// The headless self-update mode (--self-update-only): one self-update without a window
// or a sync, one report line on standard output (and in --report-out when given), the
// relaunch of the new executable unless --no-relaunch, and an exit code that tells the
// outcome.
//
// Runs on the calling (main) thread, which blocks on the self-update run while the
// mode's own runtime (2 worker threads) does the network and file work.
#pragma once

#include "core/error.h"
#include "main/cli.h"

namespace orv {

// Returns the process exit code: 0 when up to date, updated or in the report-only
// branch (--self-updated-from given: no request, the running executable is reported);
// 1 when the update was rejected, after the report line and "SELF-UPDATE REJECTED: {}"
// on standard error. Errors (the start-up renders them, exit code 1): the runtime
// cannot be built; "Failed resolving current_exe path" (cause: the system error); the
// client cannot be built; the report cannot be written; the relaunch fails (after the
// report line was printed).
[[nodiscard]] Result<int> run_headless_self_update(const CliArgs& args);

}  // namespace orv
