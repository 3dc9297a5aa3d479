/*
 * Starts the test distribution server as a child process and talks to its JSON control endpoint
 * over HTTP on 127.0.0.1. start finds the binary and creates a signing key in a private TempDir.
 * It launches the binary with port 0 and reads the "LISTENING <port>" line. The directory, child,
 * key and port are then moved into the TestServer. Each control helper builds a small JSON
 * request, sends it through a new httplib client, and turns transport errors, invalid JSON or
 * non-200 replies into failures through control_reply.
 */
#include "support/test_server.h"

#include <cstdlib>

#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/process.h"

namespace orv::test {

namespace {

using nlohmann::json;

// Parses a control reply; a non-200 status carries {"error": ...}.
Result<json> control_reply(const httplib::Result& res, const char* what) {
  if (!res) return fail(std::string(what) + " failed: " + httplib::to_string(res.error()));
  json body;
  try {
    // The body is parsed before the status is checked, so a non-200 reply whose body is not JSON
    // is reported as invalid JSON rather than as rejected.
    body = json::parse(res->body);
  } catch (const json::exception& e) {
    return fail(std::string(what) + " replied with invalid JSON: " + e.what());
  }
  // The server's "error" field is used when present; otherwise the raw body is.
  if (res->status != 200) return fail(std::string(what) + " rejected: " + body.value("error", res->body));
  return body;
}

httplib::Client control_client(std::uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(600, 0);  // publishing a large tree takes a while
  return c;
}

Result<std::uint16_t> parse_listening(const std::string& line) {
  constexpr std::string_view kPrefix = "LISTENING ";
  // rfind at position 0 only matches at the start, so this is a prefix test.
  if (line.rfind(kPrefix, 0) != 0) return fail("unexpected first line from the server: '" + line + "'");
  // atoi reads the leading digits and gives 0 when there are none. "LISTENING 8080" yields 8080,
  // while "LISTENING x" yields 0 and is rejected below.
  const int port = std::atoi(line.c_str() + kPrefix.size());
  if (port <= 0 || port > 65535) return fail("bad port in '" + line + "'");
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<std::filesystem::path> test_server_binary() {
  const char* env = std::getenv("ORV_TEST_SERVER_BIN");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  std::error_code ec;
#ifdef _WIN32
  // The Windows tests start the server built for Windows beside them: a Linux program
  // started from under wine would be no Windows process, with no handle to wait on or
  // end, and its pipes would not be ours.
  std::wstring self(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  // n equal to the buffer size means the path was truncated.
  if (n == 0 || n >= self.size()) return fail("cannot find the path of the test executable");
  self.resize(n);
  const auto beside = std::filesystem::path(self).parent_path() / "dist_test_server.exe";
#else
  const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "dist_test_server";
#endif
  // If read_symlink failed, ec is already set and the exists check is skipped.
  if (!ec && std::filesystem::exists(beside, ec)) return beside;
  return fail("ORV_TEST_SERVER_BIN is not set and no dist_test_server beside the test executable");
}

Result<TestServer> TestServer::start(const TestServerOptions& options) {
  const auto bin = ORV_TRY(test_server_binary()).string();
  // The key file lives in this directory, which moves into the TestServer, so the file exists as
  // long as the server does. On any early return it is removed.
  TempDir dir("orv-server");
  const auto key_file = dir / "server.key";
  auto key = ORV_TRY(SigningKey::load_or_create(key_file));
  // Port 0 lets the server pick a free port, which it then reports on its first output line.
  std::vector<std::string> argv = {bin, "--port", "0", "--key-file", key_file.string()};
  if (!options.release_dir.empty()) {
    argv.insert(argv.end(), {"--release-dir", options.release_dir.string(), "--version", options.version});
  }
  if (!options.launcher_file.empty()) {
    argv.insert(argv.end(),
                {"--launcher-file", options.launcher_file.string(), "--launcher-version", options.launcher_version});
  }
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  SpawnOptions spawn;
  spawn.err = Stream::Inherit;
  auto child = ORV_TRY(ChildProcess::spawn(argv, spawn));
  auto line = child.read_stdout_line(options.start_timeout);
  if (!line) {
    // The child is stopped with a one-second limit so that its exit code and signal can go into
    // the error.
    const auto status = child.terminate(std::chrono::seconds(1));
    return fail("dist_test_server did not start (exit code " + std::to_string(status.exit_code) + ", signal " +
                    std::to_string(status.signal) + ")",
                line.error());
  }
  const auto port = ORV_TRY(parse_listening(*line));
  return TestServer(std::move(dir), std::move(child), std::move(key), port);
}

TestServer::~TestServer() {
  // Stops the program with a three-second limit whenever a port was recorded.
  if (port_ != 0) child_.terminate(std::chrono::seconds(3));
}

std::string TestServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

Result<json> TestServer::control(const json& request) {
  auto client = control_client(port_);
  return control_reply(client.Post("/__control", request.dump(), "application/json"), "POST /__control");
}

Result<json> TestServer::state() {
  auto client = control_client(port_);
  return control_reply(client.Get("/__control"), "GET /__control");
}

Status TestServer::call(const json& request) {
  auto r = control(request);
  // The state in the reply is dropped; only success or failure matters to the setters.
  if (!r) return fail(r.error());
  return {};
}

Status TestServer::set_fault(Endpoint e, const Fault& fault) {
  // Sends {"faults": {"<endpoint>": <fault>}}. set_faults sends a list in the same place, and an
  // empty list means no faults.
  return call({{"faults", {{std::string(endpoint_name(e)), fault_to_json(fault)}}}});
}

Status TestServer::set_faults(Endpoint e, const std::vector<Fault>& faults) {
  json list = json::array();
  for (const auto& f : faults) list.push_back(fault_to_json(f));
  return call({{"faults", {{std::string(endpoint_name(e)), list}}}});
}

Status TestServer::clear_faults() {
  return call({{"clearFaults", true}});
}

Status TestServer::publish(const std::filesystem::path& dir, const std::string& version, const json& extra) {
  // releaseDir and version are written after copying `extra`, so they override the same keys in
  // it.
  json p = extra;
  p["releaseDir"] = dir.string();
  p["version"] = version;
  return call({{"publish", p}});
}

Status TestServer::set_health(const json& fields) {
  return call({{"health", fields}});
}

Status TestServer::set_launcher(const std::filesystem::path& file, const std::string& version, const json& extra) {
  json l = extra;
  l["file"] = file.string();
  l["version"] = version;
  return call({{"launcher", l}});
}

Status TestServer::reset_counters() {
  return call({{"resetCounters", true}});
}

Result<std::uint64_t> TestServer::count(Endpoint e) {
  const auto s = ORV_TRY(state());
  // A counter missing from the state reads as 0.
  return s["counters"].value(std::string(endpoint_name(e)), std::uint64_t{0});
}

Result<std::uint64_t> TestServer::chunk_requests(const std::string& hash) {
  const auto s = ORV_TRY(state());
  return s["chunkRequests"].value(hash, std::uint64_t{0});
}

Result<std::unique_ptr<TestServer>> serve_release(const std::filesystem::path& release_dir) {
  TestServerOptions options;
  options.release_dir = release_dir;
  auto server = ORV_TRY(TestServer::start(options));
  return std::make_unique<TestServer>(std::move(server));
}

std::vector<std::string> webseed_sync_args(const TestServer& server, const std::filesystem::path& install,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv = launcher_command();
  argv.insert(argv.end(), {"--headless-sync", "--disable-p2p", "--server-url", server.url(), "--udp-addr", "127.0.0.1:9",
                           "--install-dir", launcher_path(install)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace orv::test
