// Starting the freshly installed launcher after a self-update swap.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv {

// Environment variable that marks the relaunched process as the cleanup child: it only
// removes the update's leftovers and ends.
inline constexpr const char* kRelaunchChildEnv = "HV_SELF_UPDATE_RELAUNCH_CHILD";
// Test-only override of the launcher's own version; never passed on to a relaunch.
inline constexpr const char* kVersionOverrideEnv = "HV_TEST_OVERRIDE_LAUNCHER_VERSION";

// The arguments for the relaunch: `own_args` (the process's arguments without the
// program name) without any "--self-updated-from" (with the argument after it) or
// "--self-updated-from=..." argument, followed by "--self-updated-from" and
// `old_version`. Arguments are compared with invalid UTF-8 replaced, and passed on
// unchanged. Pure.
[[nodiscard]] std::vector<std::string> relaunch_arguments(const std::vector<std::string>& own_args,
                                                          std::string_view old_version);

// Starts `exe_path` with relaunch_arguments() of this process's own arguments, standard
// input from the null device, standard output and error inherited, the environment
// inherited without HV_TEST_OVERRIDE_LAUNCHER_VERSION and, when `mark_child`, with
// HV_SELF_UPDATE_RELAUNCH_CHILD=1. Does not wait for the child. Blocking, any thread.
// Error: "Failed spawning updated launcher {exe_path}" (cause: the system error).
[[nodiscard]] Status relaunch_updated_launcher(const std::filesystem::path& exe_path, std::string_view old_version,
                                               bool mark_child);

}  // namespace orv
