// The entry points of the launcher's four modes, as start-up dispatches them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "downloader/sync_options.h"
#include "main/cli.h"
#include "net/runtime.h"
#include "settings/settings.h"

namespace orv {

// Everything the window needs from start-up.
struct WindowModeInputs {
  SyncOptions options;
  LauncherUserConfig config;
  std::optional<std::string> self_updated_from;
  bool skip_self_update = false;
  bool no_relaunch = false;
  std::shared_ptr<net::Runtime> runtime;
};

[[nodiscard]] Status run_window_mode(WindowModeInputs inputs);
[[nodiscard]] Status run_showcase_mode(const std::string& server_url, const std::filesystem::path& png);

// Builds the SyncOptions of the two sync modes from the parsed command line and the
// settings after their overrides.
[[nodiscard]] SyncOptions prepare_sync_options(const CliArgs& args, const LauncherUserConfig& config);

}  // namespace orv
