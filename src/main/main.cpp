// The program's entry: clean-up after an earlier self-update, the relaunch-child exit,
// the console, the command line, then exactly one of the four modes.
#include <cstdio>
#include <exception>
#include <thread>

#include "core/constants.h"
#include "main/cli.h"
#include "main/headless_self_update.h"
#include "main/headless_sync.h"
#include "main/modes.h"
#include "main/startup.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace orv {

SyncOptions prepare_sync_options(const CliArgs& args, const LauncherUserConfig& config) {
  SyncOptions o;
  o.server_url = args.server_url;
  o.udp_addr_explicit = args.udp_addr.has_value();
  o.udp_addr = args.udp_addr ? *args.udp_addr : std::string(kOfficialUdpRelayAddr);
  o.install_dir = platform::path_from_utf8(config.install_dir);
  o.pinned_pubkey_hex = args.pinned_pubkey_hex;
  o.upload_cap_kbps = config.upload_cap_kbps;
  o.p2p_port = args.p2p_port;
  o.disable_p2p = args.disable_p2p;
  return o;
}

namespace {

Result<std::shared_ptr<net::Runtime>> build_runtime(std::size_t workers) {
  try {
    return std::make_shared<net::Runtime>(workers);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status run_sync_modes(const CliArgs& args) {
  // The TLS library reads its configuration and registers its algorithms as the HTTP
  // library starts: a few milliseconds, spent while the settings are read, the runtime
  // starts and the sync sets out instead of before; the sync's HTTP client waits for it
  // if it is not done by then. Joined when the mode returns (nothing after the command line
  // ends the process through exit(), which would race the library's exit handlers).
  const std::jthread warm_up([] { (void)net::init_http_library(); });
  const LauncherUserConfig config = apply_command_line_overrides(load_launcher_config(), args);
  SyncOptions options = prepare_sync_options(args, config);
  auto runtime = ORV_TRY(build_runtime(4));
  if (args.headless_sync) return run_headless_sync(options, args.seed_seconds, args.report_out, runtime);
  return run_window_mode(WindowModeInputs{std::move(options), config, args.self_updated_from,
                                          args.skip_self_update, args.no_relaunch, std::move(runtime)});
}

// The process's exit code, or the error that ends it with code 1.
Result<int> launcher_main(int argc, char** argv) {
  cleanup_stale_launcher_files();
  if (is_relaunch_cleanup_child()) return 0;
  if (platform::should_attach_parent_console(argc, platform::stdout_usable())) platform::attach_parent_console();
  CliArgs args = parse_cli(argc, argv);
  args.server_url = strip_trailing_slashes(std::move(args.server_url));
  if (args.self_update_only) return run_headless_self_update(args);
  Status outcome = args.render_preview_png ? run_showcase_mode(args.server_url, *args.render_preview_png)
                                           : run_sync_modes(args);
  if (!outcome) return tl::unexpected(std::move(outcome).error());
  return 0;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  orv::platform::init_process();
  const orv::Result<int> outcome = orv::launcher_main(argc, argv);
  if (outcome) return *outcome;
  std::fflush(stdout);
  std::fputs(outcome.error().process_report().c_str(), stderr);
  return 1;
}
