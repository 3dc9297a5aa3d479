// The launcher's command line.
//
// `parse_cli` declares the program's options (CliArgs::augment_args) and parses the
// process's arguments. It never returns an error: help and version print to standard
// output and end the process with code 0; every other rejection prints the parser's
// message with a usage hint to standard error and ends the process with code 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "settings/settings.h"

namespace CLI {
class App;
}

namespace orv {

struct CliArgs {
  std::string server_url;
  std::optional<std::string> udp_addr;
  std::optional<std::filesystem::path> install_dir;
  std::uint16_t p2p_port = 0;
  std::optional<std::uint32_t> upload_cap_kbps;
  bool disable_p2p = false;
  std::optional<std::string> pinned_pubkey_hex;
  bool skip_self_update = false;
  std::optional<std::string> self_updated_from;
  bool self_update_only = false;
  bool no_relaunch = false;
  bool headless_sync = false;
  std::uint64_t seed_seconds = 0;
  std::optional<std::filesystem::path> report_out;
  std::optional<std::filesystem::path> render_preview_png;

  // Declares the fifteen options, in field order, on `app`, bound to this record.
  void augment_args(CLI::App& app);
};

// Outcome of a parse that did not succeed: the process must end with `exit_code`
// after `out` went to standard output and `err` to standard error.
struct CliExit {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Parses `args` (program name first). Pure: writes nothing and does not exit, so it can
// be tested; `parse_cli` below is what main uses.
[[nodiscard]] std::variant<CliArgs, CliExit> parse_cli_args(const std::vector<std::string>& args);

// Parses the process's arguments; ends the process on help, version or rejection.
[[nodiscard]] CliArgs parse_cli(int argc, char** argv);

// `--install-dir` and `--upload-cap-kbps` replace their values for this run only.
[[nodiscard]] LauncherUserConfig apply_command_line_overrides(LauncherUserConfig config, const CliArgs& args);

}  // namespace orv
