/*
 * Builds the argument list and environment for starting the newly installed launcher, then spawns
 * it detached. Any earlier "--self-updated-from" marker is replaced with one carrying the version
 * that was just replaced.
 */
#include "self_update/relaunch.h"

#include "chunk_store/file_io.h"
#include "core/encoding.h"
#include "platform/platform.h"

namespace orv {

namespace {

constexpr std::string_view kSelfUpdatedFrom = "--self-updated-from";

}  // namespace


std::vector<std::string> relaunch_arguments(const std::vector<std::string>& own_args, std::string_view old_version) {
  std::vector<std::string> out;
  // Example: for {"-x", "--self-updated-from", "1.0.0", "--self-updated-from=0.9",
  // "--self-updated-fromX"} and old version "1.2.0", the result is {"-x", "--self-updated-fromX",
  // "--self-updated-from", "1.2.0"}. A bare marker given as the last argument simply ends the
  // loop.
  for (std::size_t i = 0; i < own_args.size(); ++i) {
    const std::string text = utf8_lossy(own_args[i]);
    if (text == kSelfUpdatedFrom) {
      ++i;  // drop its value too, whatever it is
      continue;
    }
    if (text.size() > kSelfUpdatedFrom.size() && text.starts_with(kSelfUpdatedFrom) &&
        text[kSelfUpdatedFrom.size()] == '=') {
      continue;
    }
    out.push_back(own_args[i]);
  }
  out.emplace_back(kSelfUpdatedFrom);
  out.emplace_back(old_version);
  return out;
}

Status relaunch_updated_launcher(const std::filesystem::path& exe_path, std::string_view old_version, bool mark_child) {
  platform::SpawnOptions options;
  options.args = relaunch_arguments(platform::process_arguments(), old_version);
  options.env_remove.emplace_back(kVersionOverrideEnv);
  // Without `mark_child`, the variable is left as this process inherited it.
  if (mark_child) options.env_set.emplace(kRelaunchChildEnv, "1");
  if (auto s = platform::spawn_detached(exe_path, options); !s) {
    return fail("Failed spawning updated launcher " + path_text(exe_path), std::move(s).error());
  }
  return {};
}

}  // namespace orv
