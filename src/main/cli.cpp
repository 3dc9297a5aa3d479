/*
 * Declares the launcher's options on a CLI11 app, each bound to a field of CliArgs, then parses a
 * reversed copy of the arguments and turns help, version and every parse failure into a CliExit
 * rather than ending the process. parse_cli prints that exit's text and ends the process;
 * otherwise the filled record goes on, and apply_command_line_overrides lays two of its fields
 * over the loaded settings. augment_args must run before parse, since the options write straight
 * into the record's fields.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <sstream>

#include "core/constants.h"
#include "core/encoding.h"
#include "platform/platform.h"

namespace orv {

namespace {

// The description CLI11 prints at the top of the help text.
constexpr const char* kAbout =
    "Halvorn: Remastered \xE2\x80\x94 Standalone Orvane Hybrid P2P + VU8 WebSeed Launcher";

// Text values must be valid Unicode; paths are taken as the operating system gives them.
const CLI::Validator& unicode_text() {
  // Built once on first call and shared by every text option; an empty result accepts the value
  // and any other text is the rejection message, while the empty description keeps it out of the
  // help.
  static const CLI::Validator v(
      [](std::string& s) { return is_valid_utf8(s) ? std::string() : std::string("invalid UTF-8 was detected"); },
      "", "UTF8");
  return v;
}

template <typename T>
CLI::Option* once(CLI::Option* opt) {
  // A second occurrence of the same option becomes a parse error (exit code 2) instead of the last
  // value silently winning.
  return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// The number inside an optional option.
template <typename T>
struct number_type {
  using type = T;
};
// Strips std::optional so that numeric_limits sees the number inside, e.g. optional<uint32_t>
// gives the range 0 to 4294967295.
template <typename T>
struct number_type<std::optional<T>> {
  using type = T;
};

}  // namespace

void CliArgs::augment_args(CLI::App& app) {
  // Works for both std::string and std::optional<std::string> fields; the UTF-8 check runs on
  // every value the option receives.
  auto text = [&](const char* names, auto& field, const char* help, const char* value_name) {
    return once<void>(app.add_option(names, field, help)->type_name(value_name)->check(unicode_text()));
  };
  // A path is taken as text and made a path from UTF-8, which the arguments are on every
  // system (path(std::string) would read the bytes in the code page on Windows).
  auto path = [&](const char* names, std::optional<std::filesystem::path>& field, const char* help,
                  const char* value_name) {
    // The callback runs only when the option is given, so the field stays nullopt when it is
    // absent.
    const auto take = [&field](const std::string& text) { field = platform::path_from_utf8(text); };
    return once<void>(app.add_option_function<std::string>(names, take, help)->type_name(value_name));
  };
  // A whole number: an out-of-range or malformed value names the range it must lie in
  // ("Value 65536 not in range 0 to 65535") instead of a bare conversion failure.
  auto number = [&](const char* names, auto& field, const char* help, const char* value_name) {
    using T = std::remove_cvref_t<decltype(field)>;
    using N = typename number_type<T>::type;
    // The range comes from the field's own type, so p2p_port (uint16_t) rejects 65536 while
    // seed_seconds accepts any uint64_t.
    return once<void>(app.add_option(names, field, help)
                          ->type_name(value_name)
                          ->check(CLI::Range(std::numeric_limits<N>::min(), std::numeric_limits<N>::max())
                                     .description("")));  // the help lists no range
  };
  auto flag = [&](const char* name, bool& field, const char* help) {
    // default_str changes only what the help shows; the field's initial value is the real default.
    return once<void>(app.add_flag(name, field, help)->default_str("false"));
  };

  // server_url is preset to the official URL before this call, so capture_default_str shows that
  // URL in the help, and HV_SERVER_URL is used when the option is not given.
  text("--server-url,--backend-url", server_url,
       "Override official VU8 distribution & swarm server URL", "SERVER_URL")
      ->envname("HV_SERVER_URL")
      ->capture_default_str();
  // Stays nullopt when neither the option nor HV_UDP_ADDR is given, which prepare_sync_options
  // reads as "not explicit".
  text("--udp-addr,--relay-addr", udp_addr,
       "Override UDP STUN & Swarm Hole-Punch endpoint (`host:port`)", "UDP_ADDR")
      ->envname("HV_UDP_ADDR");
  path("--install-dir", install_dir, "Target game installation directory", "INSTALL_DIR");
  // The "0" default exists only in the help text; the field itself starts at 0.
  number("--p2p-port", p2p_port, "Local TCP/UDP port for P2P swarm (`0` = ephemeral OS port)", "P2P_PORT")
      ->default_str("0");
  // No default: an absent cap leaves the optional empty, so the saved setting stays in force.
  number("--upload-cap-kbps", upload_cap_kbps,
       "Outbound P2P upload bandwidth cap in KiB/s (`0` = unlimited, `10240` = 10 MB/s)", "UPLOAD_CAP_KBPS");
  flag("--disable-p2p", disable_p2p, "Disable P2P swarm and download strictly from VU8 HTTPS WebSeed");
  text("--pinned-pubkey-hex,--pubkey-hex", pinned_pubkey_hex,
       "Optional pinned 64-hex Ed25519 public key override", "PINNED_PUBKEY_HEX")
      ->envname("HV_PINNED_PUBKEY_HEX");
  flag("--skip-self-update", skip_self_update, "Skip automatic Launcher binary self-update check on startup");
  // When present, the headless self-update mode makes no request and only reports the running
  // executable.
  text("--self-updated-from", self_updated_from,
       "Internal handoff marker set after atomic self-update relaunch (`--self-updated-from <ver>`)",
       "SELF_UPDATED_FROM");
  // launcher_main tests this flag before all the others, so it overrides --headless-sync and
  // --render-preview-png.
  flag("--self-update-only", self_update_only,
       "Run headless Ed25519-verified Launcher self-update check/swap and emit forensic JSON report");
  flag("--no-relaunch", no_relaunch, "Skip spawning the updated Launcher process after an atomic self-update swap");
  flag("--headless-sync", headless_sync,
       "Run full manifest verify + FastCDC delta scan + hybrid P2P/WebSeed sync in headless CLI mode");
  number("--seed-seconds,--seed-sec", seed_seconds, "Seconds to continue seeding after headless sync completes",
       "SEED_SECONDS")
      ->default_str("0");
  path("--report-out,--report", report_out, "Output path for JSON sync or self-update telemetry report",
       "REPORT_OUT");
  // Takes precedence over both sync modes in launcher_main.
  path("--render-preview-png", render_preview_png,
       "Render crisp 1920x1080 Orvane Launcher UI showcase PNG and exit 0", "RENDER_PREVIEW_PNG");
}

std::variant<CliArgs, CliExit> parse_cli_args(const std::vector<std::string>& args) {
  CliArgs parsed;
  // Set before augment_args so that the help captures it and it survives when neither the option
  // nor the variable is given.
  parsed.server_url = kOfficialServerUrl;
  CLI::App app(kAbout, "HalvornLauncher");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("HalvornLauncher ") + kLauncherVersion, "Print version");
  parsed.augment_args(app);

  // CLI11 wants the arguments without the program name, last one first.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  // Example: {"HalvornLauncher","--disable-p2p","--p2p-port","9"} becomes
  // {"9","--p2p-port","--disable-p2p"}.
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // Help and version are thrown by CLI11 as exceptions; both end with code 0 and print nothing
    // on standard error.
    return CliExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion&) {
    return CliExit{0, std::string("HalvornLauncher ") + kLauncherVersion + "\n", {}};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // exit writes the parser's message and hint into the two streams; the code returned here is
    // always 2.
    app.exit(e, out, err);
    return CliExit{2, out.str(), err.str()};
  }
  return parsed;
}

CliArgs parse_cli(int argc, char** argv) {
  auto result = parse_cli_args(platform::main_arguments(argc, argv));
  // Only a CliExit ends the process; a parsed record falls through.
  if (auto* exit_req = std::get_if<CliExit>(&result)) {
    std::fputs(exit_req->out.c_str(), stdout);
    std::fputs(exit_req->err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit_req->exit_code);
  }
  return std::get<CliArgs>(std::move(result));
}

LauncherUserConfig apply_command_line_overrides(LauncherUserConfig config, const CliArgs& args) {
  // config arrives by value, so the caller's settings are left unchanged and the override lasts
  // for this run only.
  if (args.install_dir) config.install_dir = path_to_text(*args.install_dir);
  if (args.upload_cap_kbps) config.upload_cap_kbps = *args.upload_cap_kbps;
  return config;
}

}  // namespace orv
