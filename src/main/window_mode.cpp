// The window mode: hands the start-up values to the launcher window.
#include <utility>

#include "main/modes.h"
#include "settings/settings.h"
#include "ui/window.h"

namespace orv {

// Moves each start-up value, including the shared runtime, into the window's input record.
Status run_window_mode(WindowModeInputs inputs) {
  LauncherAppInputs app_inputs;
  app_inputs.sync_options = std::move(inputs.options);
  app_inputs.config = std::move(inputs.config);
  app_inputs.self_updated_from = std::move(inputs.self_updated_from);
  app_inputs.skip_self_update = inputs.skip_self_update;
  app_inputs.no_relaunch = inputs.no_relaunch;
  app_inputs.runtime = std::move(inputs.runtime);
  AppServices services;
  // The window saves settings only through this callback, which writes them with
  // save_launcher_config.
  services.save_config = [](const LauncherUserConfig& config) { save_launcher_config(config); };
  return run_launcher_window(std::move(app_inputs), std::move(services));
}

}  // namespace orv
