/*
 * Connects the window to the sync pipeline. Creating the app record fills its options and shared
 * state, then spawns the first task on the runtime: either the self-update followed by the sync,
 * or the sync alone. Tasks report through the status record and the notice slot, and clear
 * `sync_busy` when done. Settings changes reach a running swarm only through the swarm slot's read
 * lock, so they cannot land on a swarm that is being replaced.
 */
#include "ui/app.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "core/constants.h"
#include "downloader/pipeline.h"
#include "p2p_swarm/swarm.h"
#include "platform/platform.h"
#include "self_update/client.h"
#include "self_update/relaunch.h"
#include "self_update/self_update.h"

namespace orv {
namespace {

// Lets callers invoke optional GUI hooks without each checking for emptiness.
void call(const std::function<void()>& f) {
  if (f) f();
}

void end_process_now(const GuiContext& gui) {
  if (gui.exit_process) {
    gui.exit_process();
    return;
  }
  // `std::_Exit` runs no atexit handlers and flushes no streams, so without this flush any
  // buffered output would be lost.
  std::fflush(nullptr);
  std::_Exit(0);
}

// The update half of update_then_sync_task; returns without a value when the sync
// should follow (the relaunch path never returns).
asio::awaitable<void> window_self_update(const SyncOptions& options, std::shared_ptr<UiSharedState> shared,
                                         const GuiContext& gui, const SelfUpdateNotice& notice, bool no_relaunch) {
  // This early return, and the one after building the client, skip the update silently: no notice
  // is set and the sync follows.
  Result<std::filesystem::path> exe = platform::current_exe_path();
  if (!exe) co_return;
  auto ex = co_await asio::this_coro::executor;
  Result<net::Client> client = build_self_update_client(ex, options.server_url);
  if (!client) co_return;
  // Captures `shared` and `gui` by value, so the callback stays valid however long
  // `run_self_update` keeps it. Every progress line leaves the phase at Verifying.
  SelfUpdateProgress log_line_callback = [shared, gui](const std::string& text) {
    shared->set_status(SyncPhase::Verifying, text);
    call(gui.request_redraw);
  };
  Result<SelfUpdateOutcome> outcome =
      co_await run_self_update(options.pinned_pubkey_hex, std::move(log_line_callback), options.server_url,
                               kLauncherVersion, *exe, std::move(*client), true);
  // A rejected update only sets the notice; the caller still runs the sync.
  if (!outcome) {
    notice->set("Launcher self-update rejected (Zero-Trust): " + outcome.error().message());
    co_return;
  }
  const auto* updated = std::get_if<Updated>(&*outcome);
  // Any outcome other than `Updated` means the binary was left as it is, so the sync follows.
  if (updated == nullptr) co_return;
  shared->set_status(SyncPhase::Verifying,
                     "SELF-UPDATING ORVANE LAUNCHER TO v" + updated->to_version + "... RELAUNCHING");
  call(gui.request_redraw);
  // With `no_relaunch`, or when the relaunch fails, the new binary stays on disk. The running
  // process goes on to sync, and the notice tells the user why.
  if (!no_relaunch && relaunch_updated_launcher(updated->exe_path, updated->from_version, false)) {
    call(gui.close_window);
    end_process_now(gui);
    // Reached only if a supplied `exit_process` hook returns.
    co_return;
  }
  notice->set("Launcher binary updated on disk (v" + updated->from_version + " -> v" + updated->to_version + ").");
}

}  // namespace

SyncOptions options_for_sync(const SyncOptions& startup, std::string_view install_dir_text,
                             const LauncherUserConfig& config) {
  SyncOptions options = startup;
  // The directory comes from the window's text field, trimmed, not from `config.install_dir`.
  options.install_dir = platform::path_from_utf8(trimmed(install_dir_text));
  options.upload_cap_kbps = config.upload_cap_kbps;
  return options;
}

void push_settings_to_swarm(UiSharedState& state, bool seeding, std::optional<std::uint32_t> upload_cap_kbps) {
  // Under the slot's read lock, so a sync that is retiring the swarm at this moment
  // either sees the new values or the values go to no swarm at all.
  state.swarm.read([&](const std::shared_ptr<Swarm>& swarm) {
    // With no running swarm, nothing is pushed; the next sync picks up the config through its
    // options.
    if (!swarm) return;
    swarm->set_seeding(seeding);
    // The limiter takes the cap without its mutex: the next grant reads it.
    if (upload_cap_kbps && swarm->upload_limiter) swarm->upload_limiter->set_cap_kbps(*upload_cap_kbps);
  });
}

asio::awaitable<void> run_window_sync(SyncOptions options, std::shared_ptr<UiSharedState> shared, bool seeding) {
  Result<SyncReport> report = co_await run_sync_pipeline(std::move(options), shared, std::nullopt, std::nullopt);
  if (!report) {
    const std::string msg = report.error().message();
    // The error is stored before the phase, so a reader that sees Interrupted already finds
    // `last_error` set.
    shared->last_error.set(msg);
    shared->set_status(SyncPhase::Interrupted, "SYNC INTERRUPTED \u2014 " + msg);
    co_return;
  }
  // Only the seeding switch captured when the task was spawned is pushed; the cap already reached
  // the swarm through the options.
  push_settings_to_swarm(*shared, seeding, std::nullopt);
}

asio::awaitable<void> sync_task(SyncOptions options, std::shared_ptr<UiSharedState> shared, SyncBusy sync_busy,
                                bool seeding) {
  co_await run_window_sync(std::move(options), shared, seeding);
  // Runs after success and failure alike, since `run_window_sync` reports failures itself rather
  // than returning them.
  sync_busy->store(false);
}

asio::awaitable<void> update_then_sync_task(SyncOptions options, std::shared_ptr<UiSharedState> shared, GuiContext gui,
                                            SelfUpdateNotice notice, SyncBusy sync_busy, bool no_relaunch,
                                            bool seeding) {
  // The sync follows whatever the update's outcome, unless the process ended during a relaunch.
  co_await window_self_update(options, shared, gui, notice, no_relaunch);
  co_await run_window_sync(std::move(options), shared, seeding);
  sync_busy->store(false);
  // Asks for a frame so the window picks up the cleared flag and the final status.
  call(gui.request_redraw);
}

void LauncherApp::start_sync() {
  bool expected = false;
  // Only the caller that flips the flag from false to true spawns; any later caller returns until
  // the running task stores false.
  if (!sync_busy->compare_exchange_strong(expected, true)) return;
  SyncOptions options = options_for_sync(sync_options, install_dir_text, config);
  (void)runtime->spawn(sync_task(std::move(options), shared, sync_busy, config.seeding_enabled));
}

void LauncherApp::apply_settings() {
  // Saving first means the file holds the settings even when no swarm is running to receive them.
  save_config();
  push_settings_to_swarm(*shared, config.seeding_enabled, config.upload_cap_kbps);
}

void LauncherApp::save_config() const {
  if (services.save_config) services.save_config(config);
}

std::unique_ptr<LauncherApp> create_launcher_app(LauncherAppInputs inputs, GuiContext gui, AppServices services) {
  auto app = std::make_unique<LauncherApp>();
  app->sync_options = std::move(inputs.sync_options);
  // The start-up directory and cap are replaced by the config's values; the untrimmed directory
  // here is trimmed again by `options_for_sync` on every sync.
  app->sync_options.install_dir = platform::path_from_utf8(inputs.config.install_dir);
  app->sync_options.upload_cap_kbps = inputs.config.upload_cap_kbps;
  app->shared = UiSharedState::create();
  app->shared->version_text.set(kLauncherVersion);
  app->sync_busy = std::make_shared<std::atomic<bool>>(false);
  app->self_update_notice = std::make_shared<SharedSlot<std::optional<std::string>>>();
  app->install_dir_text = inputs.config.install_dir;
  app->config = std::move(inputs.config);
  app->self_updated_from = std::move(inputs.self_updated_from);
  app->skip_self_update = inputs.skip_self_update;
  app->no_relaunch = inputs.no_relaunch;
  app->runtime = std::move(inputs.runtime);
  app->gui = std::move(gui);
  app->services = std::move(services);

  // A set `self_updated_from` means this process was started by a relaunch, so it goes straight to
  // the sync instead of updating again.
  if (app->skip_self_update || app->self_updated_from) {
    app->start_sync();
  } else {
    bool expected = false;
    // The flag is freshly false here, so this exchange takes ownership exactly as `start_sync`
    // would, keeping a single owner.
    if (app->sync_busy->compare_exchange_strong(expected, true)) {
      SyncOptions options = options_for_sync(app->sync_options, app->install_dir_text, app->config);
      (void)app->runtime->spawn(update_then_sync_task(std::move(options), app->shared, app->gui,
                                                      app->self_update_notice, app->sync_busy, app->no_relaunch,
                                                      app->config.seeding_enabled));
    }
  }
  return app;
}

}  // namespace orv
