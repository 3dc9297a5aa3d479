// dist_test_server: the distribution server that integration tests, scripts/demo and
// scripts/bench run the launcher against. Listens on 127.0.0.1 only.
//
// Usage: dist_test_server [options]
//   --port N                   port to listen on (default 0: any free port)
//   --key-file FILE            Ed25519 seed as 64 hex digits; created when absent
//                              (default: a fresh key that is not saved)
//   --release-dir DIR          publish this directory before listening
//   --version TEXT             release version (default "1.0.0")
//   --channel TEXT             release channel (default "stable")
//   --exe-rel-path TEXT        game executable in the release (default "UEHalvorn.exe")
//   --patch-note TEXT          a release-note line (repeatable)
//   --published-at N           publication time (default: now, Unix seconds)
//   --webseed-max-mbps X       advertised webseed rate (default 50.0)
//   --no-unsigned-copy         leave the unsigned "manifest" copy out of the envelope
//   --chunk-dir DIR            keep compressed chunks in DIR instead of memory
//   --launcher-file FILE       announce this launcher file ...
//   --launcher-version TEXT    ... as this version (both needed)
//   --launcher-download-path P download path (default "/download/HalvornLauncher.exe")
//   --health JSON              fields merged into the health reply
//   --fault ENDPOINT=JSON      a fault (or array of faults) for one endpoint; repeatable.
//                              Endpoints and fault keys: support/faults.h
//   --chunk-upload-mibps X     pace all chunk replies together to X MiB/s (default 0:
//                              unpaced)
//   --threads N                requests served at once (default 64; each keep-alive
//                              connection holds one while it is open)
//   --verbose                  log every request on standard error
//
// When ready it prints "LISTENING <port>" on standard output (flushed) and nothing else
// there. It runs until SIGTERM or SIGINT (Windows: a console stop, or until its process
// is ended) and then exits with code 0. The control
// channel (GET/POST /__control) is described in support/server_control.h.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "support/dist_server.h"
#include "support/server_control.h"

namespace {

using orv::test::DistServer;

struct Args {
  std::uint16_t port = 0;
  std::string key_file;
  std::string release_dir;
  orv::test::PublishOptions publish;
  std::optional<std::uint64_t> published_at;
  bool no_copy = false;
  std::string chunk_dir;
  std::string launcher_file;
  std::string launcher_version;
  std::string launcher_path = orv::test::kDefaultDownloadPath;
  std::string health;
  std::vector<std::string> faults;
  double chunk_upload_mibps = 0;
  int threads = 64;
  bool verbose = false;
};

void add_options(CLI::App& app, Args& a) {
  app.add_option("--port", a.port, "Port on 127.0.0.1 (0: any free port)");
  app.add_option("--key-file", a.key_file, "Ed25519 seed file (64 hex digits), created when absent");
  app.add_option("--release-dir", a.release_dir, "Directory to publish before listening");
  app.add_option("--version", a.publish.version, "Release version");
  app.add_option("--channel", a.publish.channel, "Release channel");
  app.add_option("--exe-rel-path", a.publish.exe_rel_path, "Game executable inside the release");
  app.add_option("--patch-note", a.publish.patch_notes, "Release-note line (repeatable)")->allow_extra_args(false);
  app.add_option("--published-at", a.published_at, "Publication time in Unix seconds");
  app.add_option("--webseed-max-mbps", a.publish.webseed_max_mbps, "Advertised webseed rate");
  app.add_flag("--no-unsigned-copy", a.no_copy, "Leave the unsigned manifest copy out");
  app.add_option("--chunk-dir", a.chunk_dir, "Keep compressed chunks here instead of memory");
  app.add_option("--launcher-file", a.launcher_file, "Launcher file to announce");
  app.add_option("--launcher-version", a.launcher_version, "Version of the announced launcher");
  app.add_option("--launcher-download-path", a.launcher_path, "Download path of the launcher");
  app.add_option("--health", a.health, "JSON fields merged into the health reply");
  app.add_option("--fault", a.faults, "ENDPOINT=JSON fault (repeatable)")->allow_extra_args(false);
  app.add_option("--chunk-upload-mibps", a.chunk_upload_mibps, "Total chunk upload rate in MiB/s (0: unpaced)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--threads", a.threads, "Requests served at once")->check(CLI::Range(1, 4096));
  app.add_flag("--verbose", a.verbose, "Log every request on standard error");
}

// Builds the start-up control request from the command line.
orv::Result<nlohmann::json> startup_request(const Args& a) {
  nlohmann::json req = nlohmann::json::object();
  try {
    if (!a.health.empty()) req["health"] = nlohmann::json::parse(a.health);
    for (const auto& f : a.faults) {
      const auto eq = f.find('=');
      if (eq == std::string::npos) return orv::fail("--fault wants ENDPOINT=JSON, got '" + f + "'");
      req["faults"][f.substr(0, eq)] = nlohmann::json::parse(f.substr(eq + 1));
    }
  } catch (const nlohmann::json::exception& e) {
    return orv::fail(std::string("Invalid JSON on the command line: ") + e.what());
  }
  if (!a.launcher_file.empty() || !a.launcher_version.empty()) {
    if (a.launcher_file.empty() || a.launcher_version.empty())
      return orv::fail("--launcher-file and --launcher-version go together");
    req["launcher"] = {{"file", a.launcher_file}, {"version", a.launcher_version}, {"downloadPath", a.launcher_path}};
  }
  return req;
}

orv::Result<orv::test::SigningKey> load_key(const std::string& file) {
  if (file.empty()) return orv::test::SigningKey::generate();
  return orv::test::SigningKey::load_or_create(file);
}

#ifdef _WIN32
// Windows: a console stop (Ctrl+C, Ctrl+Break, closing the console) ends the server
// cleanly; the tests end it with its job.
HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_stop(DWORD) {
  SetEvent(g_stop_event);
  return TRUE;
}

void block_stop_signals() {
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_stop, TRUE);
}

void wait_for_stop() {
  WaitForSingleObject(g_stop_event, INFINITE);
}
#else
// Blocked before any thread starts, so that only sigwait sees them.
void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
}
#endif

int run(const Args& a) {
  auto key = load_key(a.key_file);
  if (!key) return std::fprintf(stderr, "dist_test_server: %s\n", key.error().chain().c_str()), 2;
  DistServer server(*key, {a.port, a.verbose, a.threads, a.chunk_upload_mibps * 1024 * 1024});
  auto req = startup_request(a);
  auto applied = req ? server.control(*req) : orv::Result<nlohmann::json>(orv::fail(req.error()));
  if (!applied) return std::fprintf(stderr, "dist_test_server: %s\n", applied.error().chain().c_str()), 2;
  if (!a.release_dir.empty()) {
    auto options = a.publish;
    options.published_at = a.published_at;
    options.include_unsigned_copy = !a.no_copy;
    options.chunk_dir = a.chunk_dir;
    auto st = server.publish(a.release_dir, options);
    if (!st) return std::fprintf(stderr, "dist_test_server: %s\n", st.error().chain().c_str()), 2;
  }
  auto port = server.start();
  if (!port) return std::fprintf(stderr, "dist_test_server: %s\n", port.error().chain().c_str()), 2;
  std::printf("LISTENING %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  wait_for_stop();
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  block_stop_signals();

  CLI::App app("Test distribution server for the launcher (127.0.0.1 only)");
  Args args;
  add_options(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return run(args);
}
