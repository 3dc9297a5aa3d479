// A test's handle on a running test distribution server program.
//
// TestServer::start runs the program named by test_server_binary() on a free port of
// 127.0.0.1 with a signing key in a private temporary directory, waits for its
// "LISTENING <port>" line, and offers typed calls to its control channel
// (server_control.h). The destructor stops the program. Its standard error goes to the
// test's standard error. One thread at a time per handle; movable, not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace orv::test {

// The server program: $ORV_TEST_SERVER_BIN, else dist_test_server beside the running
// executable (tests and the server are built into the same directory). Errors: neither
// exists.
[[nodiscard]] Result<std::filesystem::path> test_server_binary();

struct TestServerOptions {
  std::filesystem::path release_dir;  // published at start when not empty
  std::string version = "1.0.0";
  std::filesystem::path launcher_file;  // announced at start when not empty
  std::string launcher_version = "2.2.13";
  std::vector<std::string> extra_args;  // further flags, e.g. {"--fault", "health={...}"}
  std::chrono::milliseconds start_timeout = std::chrono::seconds(120);
};

class TestServer {
 public:
  // Errors: the program is not found, fails to start or to report its
  // port in time (its exit status and output are in the message).
  [[nodiscard]] static Result<TestServer> start(const TestServerOptions& options = {});

  TestServer(TestServer&&) noexcept = default;
  TestServer& operator=(TestServer&&) noexcept = default;
  ~TestServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;
  [[nodiscard]] const SigningKey& key() const { return key_; }
  [[nodiscard]] std::string public_key_hex() const { return key_.public_key_hex(); }
  [[nodiscard]] ChildProcess& process() { return child_; }

  // POST /__control with `request`; returns the server's state.
  // Errors: transport failures or the server's 400 message.
  [[nodiscard]] Result<nlohmann::json> control(const nlohmann::json& request);
  // GET /__control.
  [[nodiscard]] Result<nlohmann::json> state();

  [[nodiscard]] Status set_fault(Endpoint e, const Fault& fault);
  [[nodiscard]] Status set_faults(Endpoint e, const std::vector<Fault>& faults);  // empty: none
  [[nodiscard]] Status clear_faults();
  // Publishes `dir` as `version`; `extra` adds publish keys (channel, patchNotes, ...).
  [[nodiscard]] Status publish(const std::filesystem::path& dir, const std::string& version,
                               const nlohmann::json& extra = nlohmann::json::object());
  // Merges fields into the health reply (null: back to the defaults).
  [[nodiscard]] Status set_health(const nlohmann::json& fields);
  // Announces a launcher file; `extra` adds launcher keys (downloadPath, includeCopy).
  [[nodiscard]] Status set_launcher(const std::filesystem::path& file, const std::string& version,
                                    const nlohmann::json& extra = nlohmann::json::object());
  [[nodiscard]] Status reset_counters();
  // Requests to one endpoint since the start or the last reset.
  [[nodiscard]] Result<std::uint64_t> count(Endpoint e);
  // Requests for one chunk (64 lowercase hex digits).
  [[nodiscard]] Result<std::uint64_t> chunk_requests(const std::string& hash);

 private:
  TestServer(TempDir dir, ChildProcess child, SigningKey key, std::uint16_t port)
      : dir_(std::move(dir)), child_(std::move(child)), key_(std::move(key)), port_(port) {}
  [[nodiscard]] Status call(const nlohmann::json& request);

  TempDir dir_;
  ChildProcess child_;
  SigningKey key_;
  std::uint16_t port_ = 0;
};

// Starts a server that publishes the release in `release_dir`, held through a pointer so
// that a test fixture can own it from its set-up on.
[[nodiscard]] Result<std::unique_ptr<TestServer>> serve_release(const std::filesystem::path& release_dir);

// The launcher under test, syncing `install` from `server`'s webseed alone (the swarm
// off, the relay a closed loopback port), then `extra`.
[[nodiscard]] std::vector<std::string> webseed_sync_args(const TestServer& server, const std::filesystem::path& install,
                                                         const std::vector<std::string>& extra = {});

}  // namespace orv::test
