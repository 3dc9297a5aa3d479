/*
 * Runs one self-update check without a window: it builds a two-thread runtime, resolves the
 * running executable and its effective version, blocks on the self-update run, and turns the
 * outcome into one report row through emit. ReportContext carries the fields that every row
 * shares, including the start time, so elapsed_ms covers the whole run. Up to date and updated
 * give exit code 0, a rejection gives 1, and failures to emit or relaunch propagate as errors.
 */
#include "main/headless_self_update.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "net/runtime.h"
#include "platform/platform.h"
#include "self_update/client.h"
#include "self_update/relaunch.h"
#include "self_update/report.h"
#include "self_update/self_update.h"
#include "self_update/version.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Everything the report rows share.
struct ReportContext {
  // May come from the version-override environment variable rather than the built-in version.
  std::string current_version;
  fs::path exe_path;
  Clock::time_point start;
  // Held by reference, so the context must not outlive the caller's CliArgs.
  const CliArgs& args;
};

// The running executable's digest, or empty when it cannot be read.
std::string running_digest(const fs::path& exe_path) {
  // An empty digest still lets the report row be written.
  return sha256_file_hex(exe_path).value_or(std::string());
}

// Fills the shared fields, reads the clock last, and emits.
Status emit(const ReportContext& ctx, SelfUpdateReport report) {
  report.exe_path = report_exe_path_text(ctx.exe_path);
  // The clock is read after the other fields are filled, so hashing the executable counts in the
  // elapsed time.
  report.elapsed_ms = report_elapsed_ms(Clock::now() - ctx.start);
  return emit_self_update_report(report, ctx.args.report_out);
}

Result<int> report_up_to_date(const ReportContext& ctx, std::string remote_version) {
  // Positional fields; the trailing 0.0 is overwritten by emit.
  SelfUpdateReport report{"PASS",
                          "UP_TO_DATE",
                          ctx.current_version,
                          std::move(remote_version),
                          running_digest(ctx.exe_path),
                          {},
                          std::nullopt,
                          false,
                          0.0};
  // A report that cannot be written becomes an error, not an exit code.
  if (auto s = emit(ctx, std::move(report)); !s) return tl::unexpected(std::move(s).error());
  return 0;
}

Result<int> report_updated(const ReportContext& ctx, const Updated& updated) {
  const bool relaunch = !ctx.args.no_relaunch;
  SelfUpdateReport report{
      "PASS", "UPDATED", updated.from_version, updated.to_version, updated.sha256, {}, std::nullopt, relaunch, 0.0};
  if (auto s = emit(ctx, std::move(report)); !s) return tl::unexpected(std::move(s).error());
  if (relaunch) {
    // Relaunch runs only after the report is written, so a failed relaunch still leaves a report
    // behind.
    if (auto s = relaunch_updated_launcher(ctx.exe_path, updated.from_version, true); !s) {
      return tl::unexpected(std::move(s).error());
    }
  }
  return 0;
}

Result<int> report_rejected(const ReportContext& ctx, const std::string& rejection) {
  // A rejection has no known remote version, so that field is left empty.
  SelfUpdateReport report{"REJECTED", "REJECTED", ctx.current_version, "", running_digest(ctx.exe_path), {}, rejection,
                          false,      0.0};
  if (auto s = emit(ctx, std::move(report)); !s) return tl::unexpected(std::move(s).error());
  const std::string line = "SELF-UPDATE REJECTED: " + rejection + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // A rejection is an outcome with exit code 1, not an error.
  return 1;
}

Result<int> run_with_runtime(net::Runtime& runtime, const ReportContext& ctx) {
  // Report-only branch: no client is built and no request is made, and the current version doubles
  // as the remote one.
  if (ctx.args.self_updated_from) return report_up_to_date(ctx, ctx.current_version);
  auto client = build_self_update_client(runtime.executor(), ctx.args.server_url);
  if (!client) return tl::unexpected(std::move(client).error());
  auto run = runtime.block_on(run_self_update(ctx.args.pinned_pubkey_hex, SelfUpdateProgress(), ctx.args.server_url,
                                              ctx.current_version, ctx.exe_path, *client, false));
  // Flattens the two layers, so a failure of the run itself also ends in a rejection report
  // carrying its error chain.
  Result<SelfUpdateOutcome> outcome = run ? std::move(*run) : tl::unexpected(std::move(run).error());
  if (!outcome) return report_rejected(ctx, outcome.error().chain());
  if (const auto* up = std::get_if<UpToDate>(&*outcome)) return report_up_to_date(ctx, up->remote_version);
  if (const auto* updated = std::get_if<Updated>(&*outcome)) return report_updated(ctx, *updated);
  // Without soft_fail the run never skips; should it, the update did not happen.
  return report_rejected(ctx, std::get<Skipped>(*outcome).reason);
}

}  // namespace

// The runtime's constructor may throw; catching here turns that into an error result.
Result<int> run_headless_self_update(const CliArgs& args) {
  std::unique_ptr<net::Runtime> runtime;
  try {
    runtime = std::make_unique<net::Runtime>(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const std::string current_version = effective_launcher_version(platform::get_env(kVersionOverrideEnv));
  // Started after the version is resolved but before the executable path lookup.
  const Clock::time_point start = Clock::now();
  auto exe_path = platform::current_exe_path();
  if (!exe_path) return fail("Failed resolving current_exe path", std::move(exe_path).error());
  const ReportContext ctx{current_version, *exe_path, start, args};
  return run_with_runtime(*runtime, ctx);
}

}  // namespace orv
