/*
 * Locates, reads and writes launcher_config.json and derives the default install folder from where
 * the executable sits. Loading opens the file, reads it whole and parses it with read_record over
 * the three named fields. Any failure along the way returns default_launcher_config(). Saving
 * renders the three keys in a fixed order with json_pretty and truncates the file before writing.
 */
#include "settings/settings.h"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/encoding.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "platform/platform.h"

namespace orv {

namespace fs = std::filesystem;

namespace {
constexpr const char* kConfigName = "launcher_config.json";
constexpr const char* kGameExe = "UEHalvorn.exe";

std::optional<fs::path> exe_path() {
  auto p = platform::current_exe_path();
  if (!p) return std::nullopt;
  return *p;
}

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

std::string path_to_text(const fs::path& path) { return platform::path_utf8(path); }

fs::path launcher_config_path() {
  auto exe = exe_path();
  if (!exe || !exe->has_parent_path()) return fs::path(kConfigName);
  return exe->parent_path() / kConfigName;
}

fs::path default_install_dir_for(const std::optional<fs::path>& exe) {
  if (!exe || !exe->has_parent_path()) return fs::path("./Game");
  const fs::path dir = exe->parent_path();
  // The executable's own folder is tried first, then its parent. Example: with the exe at
  // C:/G/Launcher/l.exe and C:/G/UEHalvorn.exe present, the result is C:/G; with neither file
  // present it is C:/G/Launcher/Game.
  if (is_existing_file(dir / kGameExe)) return dir;
  // The inequality stops at a root, whose parent is the root itself.
  if (dir.has_parent_path() && dir.parent_path() != dir && is_existing_file(dir.parent_path() / kGameExe))
    return dir.parent_path();
  return dir / "Game";
}

fs::path default_install_dir() { return default_install_dir_for(exe_path()); }

LauncherUserConfig default_launcher_config() {
  // The install folder is recomputed on every call from the executable's location.
  return LauncherUserConfig{path_to_text(default_install_dir()), true, 10240};
}

std::optional<LauncherUserConfig> parse_launcher_config(std::string_view bytes) {
  auto parsed = read_json_text<LauncherUserConfig>(bytes, [](JsonReader& r) -> Result<LauncherUserConfig> {
    LauncherUserConfig c;
    const std::array<JsonField, 3> fields{{
        {"installDir", true, [&](JsonReader& rr) -> Status { c.install_dir = ORV_TRY(rr.read_string()); return {}; }},
        {"seedingEnabled", true, [&](JsonReader& rr) -> Status { c.seeding_enabled = ORV_TRY(rr.read_bool()); return {}; }},
        {"uploadCapKbps", true, [&](JsonReader& rr) -> Status { c.upload_cap_kbps = ORV_TRY(rr.read_u32()); return {}; }},
    }};
    if (auto s = read_record(r, "struct LauncherUserConfig", "struct LauncherUserConfig with 3 elements", fields); !s)
      return tl::unexpected(s.error());
    return c;
  });
  // The parse error is dropped; callers only see that no record came back.
  if (!parsed) return std::nullopt;
  return *parsed;
}

LauncherUserConfig load_launcher_config_from(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  // A directory is refused as well as a file that cannot be opened.
  if (!in || fs::is_directory(file, ec)) return default_launcher_config();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() marks a real read error; reaching the end of the file only sets eof and fail, which are
  // expected here.
  if (in.bad()) return default_launcher_config();
  if (auto c = parse_launcher_config(bytes)) return *c;
  return default_launcher_config();
}

LauncherUserConfig load_launcher_config() { return load_launcher_config_from(launcher_config_path()); }

std::string render_launcher_config(const LauncherUserConfig& config) {
  OrderedJson j;
  j["installDir"] = config.install_dir;
  j["seedingEnabled"] = config.seeding_enabled;
  j["uploadCapKbps"] = config.upload_cap_kbps;
  return json_pretty(j);
}

void save_launcher_config_to(const LauncherUserConfig& config, const fs::path& file) {
  // Written in place: the file is tiny and a torn write only costs the defaults.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // A file that cannot be opened is ignored, and nothing is written.
  if (!out) return;
  out << render_launcher_config(config);
}

void save_launcher_config(const LauncherUserConfig& config) { save_launcher_config_to(config, launcher_config_path()); }

}  // namespace orv
