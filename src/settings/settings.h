// The user's persistent settings, `launcher_config.json` beside the executable.
//
// Read once when a sync mode starts; the window writes the whole record whenever a
// value changes. Neither reading nor writing ever reports a failure: an unusable file
// yields the defaults for all three fields together, and a failed write leaves the
// values in effect in memory. Called from the main (UI) thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>


namespace orv {

struct LauncherUserConfig {
  std::string install_dir;      // "installDir"
  bool seeding_enabled = true;  // "seedingEnabled"
  std::uint32_t upload_cap_kbps = 10240;  // "uploadCapKbps"
  bool operator==(const LauncherUserConfig&) const = default;
};

// The directory of the running executable joined with "launcher_config.json", or the
// bare name when the executable's path or its directory is unknown.
[[nodiscard]] std::filesystem::path launcher_config_path();

// The game's folder when the launcher sits in it or one folder below it (where
// "UEHalvorn.exe" is a file), else the "Game" folder beside the launcher; "./Game"
// when the executable's path is unknown.
[[nodiscard]] std::filesystem::path default_install_dir();
// Same rule for a given executable path (testable without moving the test binary).
[[nodiscard]] std::filesystem::path default_install_dir_for(const std::optional<std::filesystem::path>& exe);

// The defaults, all together.
[[nodiscard]] LauncherUserConfig default_launcher_config();
// The record read from `bytes`, or none when the text is not exactly one valid record.
[[nodiscard]] std::optional<LauncherUserConfig> parse_launcher_config(std::string_view bytes);
// The exact text written by save_launcher_config.
[[nodiscard]] std::string render_launcher_config(const LauncherUserConfig& config);

[[nodiscard]] LauncherUserConfig load_launcher_config();
[[nodiscard]] LauncherUserConfig load_launcher_config_from(const std::filesystem::path& file);
void save_launcher_config(const LauncherUserConfig& config);
void save_launcher_config_to(const LauncherUserConfig& config, const std::filesystem::path& file);

// A path as Unicode text, invalid parts replaced by U+FFFD.
[[nodiscard]] std::string path_to_text(const std::filesystem::path& path);

}  // namespace orv
