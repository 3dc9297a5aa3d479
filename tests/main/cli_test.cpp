/*
 * Tests parse_cli_args, which returns either CliArgs on success or CliExit with an exit code and
 * separate out and err text, through a helper that supplies the program name. The tests cover
 * defaults, exit codes for malformed input, range messages, aliases, environment fallbacks, help
 * and version text, and how options are applied over a saved config. The HV_* variables are
 * process-wide state shared by every test. NoArgumentsGivesDefaults clears them first and the
 * environment test clears them when it ends, so test order does not leak values between them.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/env.h"

namespace orv {
namespace {

// parse_cli_args takes argv-style input whose first element is the program name, so each case
// lists only the options after it.
std::variant<CliArgs, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "HalvornLauncher");
  return parse_cli_args(args);
}

// Successful parses map to -1 so they share one int column with the real exit codes 0 (help or
// version) and 2 (usage error).
int exit_code(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  if (auto* e = std::get_if<CliExit>(&r)) return e->exit_code;
  return -1;  // parsed
}

TEST(Cli, NoArgumentsGivesDefaults) {
  // A set variable would become the default, as the environment test shows, so it is cleared
  // before defaults are checked.
  test::unset_env("HV_SERVER_URL");
  test::unset_env("HV_UDP_ADDR");
  test::unset_env("HV_PINNED_PUBKEY_HEX");
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(r));
  const auto& a = std::get<CliArgs>(r);
  EXPECT_EQ(a.server_url, "https://dist.halvorn.example");
  EXPECT_EQ(a.p2p_port, 0);
  EXPECT_EQ(a.seed_seconds, 0u);
  EXPECT_FALSE(a.udp_addr || a.install_dir || a.upload_cap_kbps || a.pinned_pubkey_hex || a.self_updated_from ||
               a.report_out || a.render_preview_png);
  EXPECT_FALSE(a.disable_p2p || a.skip_self_update || a.self_update_only || a.no_relaunch || a.headless_sync);
}

TEST(Cli, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;  // -1: parsed
  };
  // Boundaries are checked on both sides: 65535, 4294967295 and 18446744073709551615 are the
  // largest accepted values. A repeated flag or option is an error. Bytes that are not valid UTF-8
  // are refused in a URL but accepted in an install path.
  const Case cases[] = {
      {{"--p2p-port", "65535"}, -1},
      {{"--p2p-port", "65536"}, 2},
      {{"--p2p-port", "-1"}, 2},
      {{"--upload-cap-kbps", "4294967295"}, -1},
      {{"--upload-cap-kbps", "4294967296"}, 2},
      {{"--seed-seconds", "18446744073709551615"}, -1},
      {{"--seed-seconds", "x"}, 2},
      {{"--no-such-option"}, 2},
      {{"positional"}, 2},
      {{"--server-url"}, 2},
      {{"--headless-sync", "--headless-sync"}, 2},
      {{"--install-dir", "a", "--install-dir", "b"}, 2},
      {{"--server-url", "\xff\xfe"}, 2},
      {{"--install-dir", "\xff\xfe"}, -1},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"-V"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments are printed with a failing case so the row can be found.
    for (const auto& s : c.args) joined += s + " ";
    EXPECT_EQ(exit_code(c.args), c.code) << joined;
  }
}

// A number outside its type's range is refused with the range in the message, not a
// bare conversion failure.
TEST(Cli, OutOfRangeNumbersNameTheRange) {
  // A non-number such as "x" still gets the range message, not a conversion error.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--p2p-port", "65536"}, "--p2p-port: Value 65536 not in range 0 to 65535"},
      {{"--p2p-port", "-1"}, "--p2p-port: Value -1 not in range 0 to 65535"},
      {{"--upload-cap-kbps", "4294967296"}, "--upload-cap-kbps: Value 4294967296 not in range 0 to 4294967295"},
      {{"--seed-seconds", "x"}, "--seed-seconds: Value x not in range 0 to 18446744073709551615"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << message;
    const CliExit& e = std::get<CliExit>(r);
    EXPECT_EQ(e.exit_code, 2);
    EXPECT_NE(e.err.find(message), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("Could not convert"), std::string::npos) << e.err;
  }
}

TEST(Cli, AliasesAndEqualsForm) {
  // The first argument uses the name=value form, and the other options use aliases that fill the
  // canonical fields.
  auto r = parse({"--backend-url=http://127.0.0.1:9/", "--relay-addr", "127.0.0.1:1", "--pubkey-hex", "ab",
                  "--seed-sec", "30", "--report", "out.json", "--disable-p2p", "--self-updated-from", "2.2.11"});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(r));
  const auto& a = std::get<CliArgs>(r);
  EXPECT_EQ(a.server_url, "http://127.0.0.1:9/");
  EXPECT_EQ(a.udp_addr, "127.0.0.1:1");
  EXPECT_EQ(a.pinned_pubkey_hex, "ab");
  EXPECT_EQ(a.seed_seconds, 30u);
  EXPECT_EQ(a.report_out, std::filesystem::path("out.json"));
  EXPECT_TRUE(a.disable_p2p);
  EXPECT_EQ(a.self_updated_from, "2.2.11");
}

TEST(Cli, EnvironmentFallbacksAndCommandLineWins) {
  test::set_env("HV_SERVER_URL", "http://env.example");
  test::set_env("HV_UDP_ADDR", "127.0.0.1:5");
  test::set_env("HV_PINNED_PUBKEY_HEX", "cd");
  // std::get throws if the parse produced a CliExit instead, which fails the test.
  auto from_env = std::get<CliArgs>(parse({}));
  EXPECT_EQ(from_env.server_url, "http://env.example");
  EXPECT_EQ(from_env.udp_addr, "127.0.0.1:5");
  EXPECT_EQ(from_env.pinned_pubkey_hex, "cd");
  // The command-line value replaces HV_SERVER_URL for this parse only; the other variables still
  // apply.
  auto from_cli = std::get<CliArgs>(parse({"--backend-url", "http://cli.example"}));
  EXPECT_EQ(from_cli.server_url, "http://cli.example");
  test::unset_env("HV_SERVER_URL");
  test::unset_env("HV_UDP_ADDR");
  test::unset_env("HV_PINNED_PUBKEY_HEX");
}

TEST(Cli, VersionAndHelpText) {
  auto v = std::get<CliExit>(parse({"-V"}));
  EXPECT_EQ(v.out, "HalvornLauncher 2.2.12\n");
  auto h = std::get<CliExit>(parse({"--help"}));
  EXPECT_NE(h.out.find("Halvorn: Remastered \xE2\x80\x94 Standalone Orvane Hybrid P2P + VU8 WebSeed Launcher"),
            std::string::npos);
  // Options appear in declaration order with their aliases and environment variables.
  const char* order[] = {"--server-url", "--udp-addr", "--install-dir", "--p2p-port", "--upload-cap-kbps",
                         "--disable-p2p", "--pinned-pubkey-hex", "--skip-self-update", "--self-updated-from",
                         "--self-update-only", "--no-relaunch", "--headless-sync", "--seed-seconds",
                         "--report-out", "--render-preview-png"};
  // Each search starts at the previous match, so a name found only earlier in the text fails the
  // order check.
  std::size_t pos = 0;
  for (const char* name : order) {
    auto at = h.out.find(name, pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at;
  }
  for (const char* text : {"--backend-url", "--relay-addr", "--pubkey-hex", "--seed-sec", "--report",
                           "HV_SERVER_URL", "HV_UDP_ADDR", "HV_PINNED_PUBKEY_HEX", "Print help", "Print version"})
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
  // A usage error writes only to err, leaving out empty.
  auto bad = std::get<CliExit>(parse({"--bogus"}));
  EXPECT_FALSE(bad.err.empty());
  EXPECT_TRUE(bad.out.empty());
}

// Only fields set in CliArgs replace the config's fields, and an explicit 0 upload cap still
// counts as set. An empty CliArgs returns the config unchanged.
TEST(Cli, CommandLineOverridesOnlyForTheRun) {
  CliArgs args;
  args.install_dir = "/x/y";
  args.upload_cap_kbps = 0;
  auto c = apply_command_line_overrides(LauncherUserConfig{"a", false, 5}, args);
  EXPECT_EQ(c, (LauncherUserConfig{"/x/y", false, 0}));
  EXPECT_EQ(apply_command_line_overrides(LauncherUserConfig{"a", true, 5}, CliArgs{}), (LauncherUserConfig{"a", true, 5}));
}

}  // namespace
}  // namespace orv
