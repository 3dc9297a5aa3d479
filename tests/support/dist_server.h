// The test distribution server: serves a published release, launcher metadata and the
// launcher download over HTTP on 127.0.0.1, with fault injection and request counters.
//
// Endpoints (GET unless noted):
//   /api/v1/health                  the health record (defaults below, changeable)
//   /api/v1/dist/manifest.json      the signed manifest envelope of the current release
//   /api/v1/dist/chunks/{hash}      one chunk's zstd frame (application/octet-stream);
//                                   404 for a hash that is not in the current release
//   /api/v1/dist/launcher-meta.json the signed launcher metadata envelope
//   <downloadPath>                  the launcher file named by the metadata
//   /api/v1/dist/swarm/announce     POST: the tracker (support/swarm_tracker.h); a body
//                                   it cannot read is answered 400
//   /__control (GET, POST)          the test's control channel (see server_control.h)
// Every other GET is counted as "other" and answered 404.
//
// Thread-safety: every public member may be called from any thread while the server
// runs; requests are served by a pool of threads. The server owns copies of everything
// it serves (files are read when published). Errors are returned as values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/faults.h"
#include "support/publisher.h"
#include "support/signing.h"
#include "support/swarm_tracker.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orv::test {

inline constexpr const char* kDefaultDownloadPath = "/download/HalvornLauncher.exe";

// The launcher file that the metadata announces.
struct LauncherSpec {
  std::filesystem::path file;
  std::string version;
  std::string download_path = kDefaultDownloadPath;
  bool include_copy = true;  // the envelope's unsigned "launcherMeta" copy
};

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  bool verbose = false;    // one line per request on standard error
  int threads = 64;        // held replies (silent, stall) each keep one busy
  // Total rate of chunk replies in bytes per second, shared by every connection (0:
  // unpaced): each 64 KiB piece of a chunk body waits for its turn on one timeline,
  // as if all replies left through one uplink of that speed.
  double chunk_upload_bytes_per_s = 0;
};

class DistServer {
 public:
  DistServer(SigningKey key, ServerOptions options);
  ~DistServer();  // stops the server
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a background thread. Returns the port.
  // Errors: the port cannot be bound, or the server was started before.
  [[nodiscard]] Result<std::uint16_t> start();
  // Stops serving and ends held replies. Idempotent.
  void stop();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;
  [[nodiscard]] const SigningKey& key() const { return key_; }

  // Publishes `dir` and serves it from now on (the previous release is dropped).
  [[nodiscard]] Status publish(const std::filesystem::path& dir, const PublishOptions& options);
  // Serves an already published release (none: no release, the manifest is a 404).
  void set_release(std::shared_ptr<const PublishedRelease> release);
  [[nodiscard]] std::shared_ptr<const PublishedRelease> release() const;
  // Reads and announces a launcher file (none: no launcher, the metadata is a 404).
  // Errors: the file cannot be read.
  [[nodiscard]] Status set_launcher(const std::optional<LauncherSpec>& spec);
  // Merges fields into the health record: each key replaces the field, a null value
  // removes it. A null `fields` restores the defaults: status "ok", zero counts,
  // publicKeyHex of the server's key, relayHost "", relayUdpPort 0,
  // minClientVersion "", latestClientVersion "", webseedMaxMbps 50.0.
  void merge_health(const nlohmann::json& fields);

  FaultTable& faults() { return faults_; }
  SwarmTracker& tracker() { return tracker_; }
  // Requests per endpoint since the start or the last reset.
  [[nodiscard]] std::uint64_t count(Endpoint e) const;
  // Requests for one chunk (64 lowercase hex digits).
  [[nodiscard]] std::uint64_t chunk_count(const std::string& hash) const;
  // Body bytes of the chunk replies with status 200 (the server's chunk egress).
  [[nodiscard]] std::uint64_t chunk_bytes_served() const;
  void reset_counters();

  // The control channel: applies a control request and returns the state, as POST
  // /__control does (see server_control.h for the JSON). Errors: a malformed request
  // (nothing after the malformed part is applied) or a failed publish.
  [[nodiscard]] Result<nlohmann::json> control(const nlohmann::json& request);
  [[nodiscard]] nlohmann::json state() const;

 private:
  struct Launcher;
  struct Reply;

  void install_routes();
  void handle_get(const httplib::Request& req, httplib::Response& res);
  void handle_announce(const httplib::Request& req, httplib::Response& res);
  // Counts the request, applies the endpoint's fault and sends `normal(fault)` unless
  // the fault replaces it.
  void serve(Endpoint e, const std::string& hash, httplib::Response& res,
             const std::function<Reply(const Fault&)>& normal);
  void handle_control(const httplib::Request& req, httplib::Response& res);
  void count_request(Endpoint e, const std::string& hash);
  [[nodiscard]] Reply normal_reply(Endpoint e, const std::string& hash, const Fault& fault) const;
  [[nodiscard]] Reply manifest_reply(EnvelopeFault envelope) const;
  [[nodiscard]] Reply launcher_meta_reply(EnvelopeFault envelope) const;
  void deliver(httplib::Response& res, Reply reply, const Fault& fault);
  // Sends a chunk body in pieces at the shared chunk upload rate.
  void deliver_paced(httplib::Response& res, Reply reply);
  // Waits for the turn of a piece of `bytes` on the shared timeline; true when the
  // server is stopping.
  bool wait_for_upload_turn(std::size_t bytes);
  // Waits up to `ms` or until stop(); true when the server is stopping.
  bool wait_or_stop(std::uint32_t ms);

  const SigningKey key_;
  const ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  std::atomic<std::uint16_t> port_{0};

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::shared_ptr<const PublishedRelease> release_;
  std::shared_ptr<const Launcher> launcher_;
  nlohmann::ordered_json health_;
  std::map<Endpoint, std::uint64_t> counters_;
  std::map<std::string, std::uint64_t> chunk_counters_;
  std::uint64_t chunk_bytes_ = 0;
  std::chrono::steady_clock::time_point upload_free_at_{};  // when the paced uplink is free

  FaultTable faults_;
  SwarmTracker tracker_;
};

}  // namespace orv::test
