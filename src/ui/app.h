// The launcher window's application record and its background tasks.
//
// `LauncherApp` is what the window keeps between frames: the start-up sync options,
// the settings as edited in the window, the shared status record and the two slots it
// shares with the background tasks (`sync_busy`, `self_update_notice`). It lives on
// the UI thread: `start_sync`, `apply_settings` and `update` are called there only.
//
// The background tasks (`sync_task`, `update_then_sync_task`) run detached on the
// runtime's worker threads. At most one of them owns the sync at a time: ownership is
// taken by a compare-and-set of `sync_busy` from false to true and given back by
// storing false when the task ends. They talk to the window only through
// UiSharedState, the notice slot and the GUI hooks below; no lock is held across a
// wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "downloader/sync_options.h"
#include "net/runtime.h"
#include "settings/settings.h"  // LauncherUserConfig only: saving goes through AppServices
#include "sync_state/status.h"
#include "ui/frame_model.h"

namespace orv {

// The GUI operations a background task may ask for. Every function is safe to call
// from any thread; an empty function does nothing.
struct GuiContext {
  std::function<void()> request_redraw;  // draw the next frame soon
  std::function<void()> close_window;    // the window's close command
  // Ends the process with code 0 at once (after a successful relaunch). Empty: the
  // default, which flushes the standard streams and ends the process without running
  // any further code of this one.
  std::function<void()> exit_process;
};

// What the window needs from outside the UI library.
struct AppServices {
  // Writes `launcher_config.json`; failures are swallowed by the callee.
  std::function<void(const LauncherUserConfig&)> save_config;
  // Starts the game (defaults to platform::spawn_detached when empty).
  GameSpawner spawn_game;
};

// The inputs of the window mode, handed over by start-up.
struct LauncherAppInputs {
  SyncOptions sync_options;
  LauncherUserConfig config;
  std::optional<std::string> self_updated_from;
  bool skip_self_update = false;
  bool no_relaunch = false;
  std::shared_ptr<net::Runtime> runtime;
};

using SyncBusy = std::shared_ptr<std::atomic<bool>>;
using SelfUpdateNotice = std::shared_ptr<SharedSlot<std::optional<std::string>>>;

class LauncherApp {
 public:
  // Spawns `sync_task` unless a task owns the sync already (then does nothing). The
  // task gets the start-up options with the trimmed install-directory text and the
  // current upload cap, and the seeding switch as it is now.
  void start_sync();
  // Saves `config`, then pushes its seeding switch and upload cap into the running
  // swarm, if any (read lock of the swarm slot only).
  void apply_settings();
  // Draws one frame (UI thread, inside an ImGui frame).
  void update();
  // Saves `config` through the services (failures ignored).
  void save_config() const;

  SyncOptions sync_options;
  LauncherUserConfig config;
  std::string install_dir_text;
  std::optional<std::string> self_updated_from;
  bool skip_self_update = false;
  bool no_relaunch = false;
  std::optional<std::string> action_message;
  std::shared_ptr<net::Runtime> runtime;
  std::shared_ptr<UiSharedState> shared;
  SyncBusy sync_busy;
  SelfUpdateNotice self_update_notice;
  GuiContext gui;
  AppServices services;
  // Every element the last frame drew, with its rectangle (rebuilt each frame).
  FrameLayout layout;

 private:
  void draw_top_bar(const FrameSnapshot& snap);
  void draw_bottom_deck(const FrameSnapshot& snap);
  void draw_progress_area(const FrameSnapshot& snap, float width);
  void on_main_action(SyncPhase phase);
  void draw_cards(const FrameSnapshot& snap);
  void draw_release_notes_card(const FrameSnapshot& snap, float column_bottom);
  void draw_install_dir_card();
  void draw_telemetry_card(const FrameSnapshot& snap);
  void draw_seeding_card();
  void commit_install_dir();

  // Heights measured in the previous frame: the release notes' content and the install
  // directory card. They decide how much of the left column the notes may take.
  float notes_content_height_ = 0.0F;
  float install_card_height_ = 0.0F;
};

// Builds the application record (the theme is installed by the window before this
// runs): the options take the config's install directory and upload cap, a fresh
// UiSharedState carries the launcher's version, and the first background task starts
// (a plain sync with `skip_self_update` or after a self-update relaunch, else the
// self-update followed by the sync).
[[nodiscard]] std::unique_ptr<LauncherApp> create_launcher_app(LauncherAppInputs inputs, GuiContext gui,
                                                               AppServices services);

// The options of a sync started now: the start-up options with `install_dir` = the
// trimmed install-directory text and `upload_cap_kbps` = the config's cap.
[[nodiscard]] SyncOptions options_for_sync(const SyncOptions& startup, std::string_view install_dir_text,
                                           const LauncherUserConfig& config);

// Pushes the seeding switch and upload cap into the swarm in `state`'s slot, if one is
// running; `upload_cap_kbps` absent leaves the cap alone.
void push_settings_to_swarm(UiSharedState& state, bool seeding, std::optional<std::uint32_t> upload_cap_kbps);

// One window sync and its aftermath: on failure `last_error` and the interrupted
// status "SYNC INTERRUPTED — {msg}"; on success the running swarm gets `seeding`.
// Does not touch `sync_busy`.
[[nodiscard]] asio::awaitable<void> run_window_sync(SyncOptions options, std::shared_ptr<UiSharedState> shared,
                                                    bool seeding);

// A window sync that owns `sync_busy` and gives it back at the end.
[[nodiscard]] asio::awaitable<void> sync_task(SyncOptions options, std::shared_ptr<UiSharedState> shared,
                                              SyncBusy sync_busy, bool seeding);

// The self-update (soft, current version "2.2.12") then the sync; owns `sync_busy`.
// After an update that relaunched the new executable it closes the window and ends the
// process with code 0.
[[nodiscard]] asio::awaitable<void> update_then_sync_task(SyncOptions options, std::shared_ptr<UiSharedState> shared,
                                                          GuiContext gui, SelfUpdateNotice notice, SyncBusy sync_busy,
                                                          bool no_relaunch, bool seeding);

}  // namespace orv
