/*
 * An in-process HTTP server for tests. It serves a published release, signed launcher metadata and
 * the launcher file, with per-endpoint fault injection, request counters and an optional shared
 * upload rate for chunk replies. Every GET and announce request passes through serve, which counts
 * it, takes any fault set for its endpoint and hash, builds the normal or the fault reply and
 * hands it to deliver or deliver_paced. The release, launcher, health record, counters,
 * paced-uplink clock and stopping flag are guarded by mu_. stop() sets stopping_ and signals
 * stop_cv_, which wakes every held reply.
 */
#include "support/dist_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <httplib.h>

#include "core/sha256.h"
#include "support/release_tree.h"

namespace orv::test {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kOctets = "application/octet-stream";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kChunkPrefix = "/api/v1/dist/chunks/";
// The unit in which bodies are written to the socket, and in which paced chunk replies wait for
// their turn.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

// Everything needed to serve one launcher file, computed once in set_launcher and then never
// changed: the file bytes, the metadata fields derived from them and the payload text that gets
// signed.
struct DistServer::Launcher {
  LauncherSpec spec;
  std::shared_ptr<const std::string> bytes;
  LauncherMetaFields fields;
  std::string payload;
};

struct DistServer::Reply {
  int status = 200;
  std::string body;
  std::string type;
};

DistServer::DistServer(SigningKey key, ServerOptions options) : key_(std::move(key)), options_(options) {
  // A null argument makes merge_health install the default health record.
  merge_health(nullptr);
}

DistServer::~DistServer() {
  stop();
}

std::string DistServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_.load());
}

Result<std::uint16_t> DistServer::start() {
  if (http_) return fail("The server was started already");
  http_ = std::make_unique<httplib::Server>();
  // The pool size comes from the threads option. Each reply held by a delay, silent or stall fault
  // occupies one worker for the whole hold.
  http_->new_task_queue = [n = options_.threads] { return new httplib::ThreadPool(static_cast<size_t>(n)); };
  http_->set_keep_alive_max_count(1000);
  http_->set_keep_alive_timeout(30);
  http_->set_read_timeout(30, 0);
  http_->set_write_timeout(60, 0);
  // Replies go out in pieces: without this the last small piece of each one waits for
  // the client's delayed acknowledgement, tens of milliseconds per request.
  http_->set_tcp_nodelay(true);
  install_routes();
  // A fixed port yields itself, or -1 if it cannot be bound. Port 0 lets httplib choose any free
  // loopback port. A result of 0 or less is treated as failure.
  const int port = options_.port != 0 ? (http_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                                      : http_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("Cannot bind 127.0.0.1:" + std::to_string(options_.port));
  port_ = static_cast<std::uint16_t>(port);
  // The accept loop runs on the listener thread until stop() ends it.
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for it (bounded).
  for (int i = 0; i < 500 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_.load();
}

void DistServer::stop() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under the lock, so a waiter checking its predicate cannot miss the
    // notification.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The null check makes stop() before start() do nothing. The listener is joined only after
  // httplib has been told to stop.
  if (http_) http_->stop();
  if (listener_.joinable()) listener_.join();
}

bool DistServer::wait_or_stop(std::uint32_t ms) {
  std::unique_lock lock(mu_);
  // Returns true as soon as stopping_ is set, even when already set on entry. With ms 0 it only
  // reports the flag.
  return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void DistServer::install_routes() {
  http_->Get("/__control",
             [this](const httplib::Request&, httplib::Response& res) { res.set_content(state().dump(), kJson); });
  http_->Post("/__control", [this](const httplib::Request& req, httplib::Response& res) { handle_control(req, res); });
  http_->Post("/api/v1/dist/swarm/announce",
              [this](const httplib::Request& req, httplib::Response& res) { handle_announce(req, res); });
  // The pattern matches every GET path. handle_get sorts each one into an endpoint and answers
  // unknown paths with 404.
  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle_get(req, res); });
  if (options_.verbose) {
    http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "dist_test_server: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }
}

void DistServer::handle_control(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json request;
  try {
    // A body that is not valid JSON makes the parser throw. The error becomes a 400 with the
    // parser's message, and nothing is applied.
    request = nlohmann::json::parse(req.body);
  } catch (const nlohmann::json::exception& e) {
    res.status = 400;
    res.set_content(nlohmann::json{{"error", std::string("Invalid control JSON: ") + e.what()}}.dump(), kJson);
    return;
  }
  auto result = control(request);
  if (!result) {
    res.status = 400;
    res.set_content(nlohmann::json{{"error", result.error().chain()}}.dump(), kJson);
    return;
  }
  res.set_content(result->dump(), kJson);
}

void DistServer::count_request(Endpoint e, const std::string& hash) {
  std::lock_guard lock(mu_);
  // Each request adds one to its endpoint. Chunk requests also add one to their own hash.
  ++counters_[e];
  if (e == Endpoint::Chunks) ++chunk_counters_[hash];
}

std::uint64_t DistServer::count(Endpoint e) const {
  std::lock_guard lock(mu_);
  const auto it = counters_.find(e);
  // find rather than operator[] keeps the method const and reports 0 for an endpoint never
  // requested.
  return it == counters_.end() ? 0 : it->second;
}

std::uint64_t DistServer::chunk_count(const std::string& hash) const {
  std::lock_guard lock(mu_);
  const auto it = chunk_counters_.find(hash);
  return it == chunk_counters_.end() ? 0 : it->second;
}

std::uint64_t DistServer::chunk_bytes_served() const {
  std::lock_guard lock(mu_);
  return chunk_bytes_;
}

void DistServer::reset_counters() {
  std::lock_guard lock(mu_);
  counters_.clear();
  chunk_counters_.clear();
  // upload_free_at_ is left as it is, so pacing continues on the same timeline after a reset.
  chunk_bytes_ = 0;
}

void DistServer::handle_get(const httplib::Request& req, httplib::Response& res) {
  Endpoint endpoint = Endpoint::Other;
  std::string hash;
  const std::string& path = req.path;
  if (path == "/api/v1/health")
    endpoint = Endpoint::Health;
  else if (path == "/api/v1/dist/manifest.json")
    endpoint = Endpoint::Manifest;
  else if (path == "/api/v1/dist/launcher-meta.json")
    endpoint = Endpoint::LauncherMeta;
  else if (path.rfind(kChunkPrefix, 0) == 0) {
    endpoint = Endpoint::Chunks;
    // The hash is lower-cased, so a request in either case of hex digits hits the same counter and
    // the same fault key.
    hash = ascii_lower(std::string_view(path).substr(std::string_view(kChunkPrefix).size()));
  } else {
    std::lock_guard lock(mu_);
    // launcher_ can be replaced by set_launcher at any time, so the download path is compared
    // under the lock. A path matching nothing stays Other and gets a 404.
    if (launcher_ && path == launcher_->fields.download_path) endpoint = Endpoint::Download;
  }
  // The normal reply is built only if no fault status replaces it.
  serve(endpoint, hash, res, [&](const Fault& fault) { return normal_reply(endpoint, hash, fault); });
}

void DistServer::handle_announce(const httplib::Request& req, httplib::Response& res) {
  // The normal reply ignores the fault, but delays, silence, statuses and delivery faults still
  // apply through serve. A body the tracker rejects becomes a 400 with a JSON error.
  serve(Endpoint::Announce, {}, res, [&](const Fault&) -> Reply {
    auto reply = tracker_.announce(req.body, req.remote_addr);
    if (!reply) return {400, nlohmann::json{{"error", reply.error().chain()}}.dump(), kJson};
    return {200, std::move(*reply), kJson};
  });
}

void DistServer::serve(Endpoint endpoint, const std::string& hash, httplib::Response& res,
                       const std::function<Reply(const Fault&)>& normal) {
  // Counted before any fault acts, so delayed, silent and failing requests are still counted.
  count_request(endpoint, hash);
  // With no fault set for this endpoint and hash, a default-constructed Fault is used.
  const Fault fault = faults_.take(endpoint, hash).value_or(Fault{});
  // If stop() arrives during the delay, the reply is a bare 503. Otherwise the request continues
  // normally once the delay ends.
  if (fault.delay_ms > 0 && wait_or_stop(fault.delay_ms)) {
    res.status = 503;
    return;
  }
  // A silent fault never sends the real reply. It holds for hold_ms or until stop, then answers
  // 504 with an HTML error page.
  if (fault.silent) {
    wait_or_stop(fault.hold_ms);
    res.status = 504;
    res.set_content(error_page(504), kHtml);
    return;
  }
  // A fault status replaces the whole reply: the fault's body or a generated error page, and its
  // content type or HTML. For example, status 500 with no body gives error_page(500).
  Reply reply = fault.status != 0 ? Reply{fault.status, fault.body.value_or(error_page(fault.status)),
                                          fault.content_type.empty() ? kHtml : fault.content_type}
                                  : normal(fault);
  // Body faults apply to fault replies and normal replies alike.
  reply.body = apply_body_faults(fault, std::move(reply.body));
  if (endpoint == Endpoint::Chunks && reply.status == 200) {
    std::lock_guard lock(mu_);
    // Counted once the body is final, not as bytes leave the socket. A connection cut mid-body
    // still adds the full size.
    chunk_bytes_ += reply.body.size();
  }
  // Pacing applies only to a 200 chunk reply when a rate is set and no delivery fault or declared
  // length is in force. Anything else goes through deliver unpaced.
  const bool paced = endpoint == Endpoint::Chunks && reply.status == 200 && options_.chunk_upload_bytes_per_s > 0 &&
                     fault.delivery == Delivery::Normal && !fault.content_length;
  if (paced) return deliver_paced(res, std::move(reply));
  deliver(res, std::move(reply), fault);
}

bool DistServer::wait_for_upload_turn(std::size_t bytes) {
  using namespace std::chrono;
  // The time this piece occupies the uplink. For example, 65536 bytes at 1048576 bytes/s take 62.5
  // ms.
  const auto piece = duration_cast<steady_clock::duration>(
      duration<double>(static_cast<double>(bytes) / options_.chunk_upload_bytes_per_s));
  std::unique_lock lock(mu_);
  // One timeline shared by every connection. A piece starts when the uplink is free or now,
  // whichever is later. Two 62.5 ms pieces requested together get turns ending 62.5 ms and 125 ms
  // from now.
  upload_free_at_ = std::max(upload_free_at_, steady_clock::now()) + piece;
  const auto turn_ends = upload_free_at_;
  // Waits until this piece's own turn ends, or returns true early if the server stops.
  return stop_cv_.wait_until(lock, turn_ends, [this] { return stopping_; });
}

void DistServer::deliver_paced(httplib::Response& res, Reply reply) {
  res.status = reply.status;
  // Shared ownership keeps the body alive for as long as httplib holds the provider, after this
  // function has returned.
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  res.set_content_provider(body->size(), reply.type,
                           [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                             // A piece is at most 64 KiB, the rest of the body, and the length
                             // httplib asks for.
                             const auto n = std::min<std::size_t>({kPiece, body->size() - offset, length});
                             // Returning false on stop ends the connection instead of finishing
                             // the body.
                             if (wait_for_upload_turn(n)) return false;
                             return sink.write(body->data() + offset, n);
                           });
}

DistServer::Reply DistServer::normal_reply(Endpoint e, const std::string& hash, const Fault& fault) const {
  switch (e) {
    case Endpoint::Health: {
      std::lock_guard lock(mu_);
      return {200, health_.dump(), kJson};
    }
    case Endpoint::Manifest:
      return manifest_reply(fault.envelope);
    case Endpoint::LauncherMeta:
      return launcher_meta_reply(fault.envelope);
    case Endpoint::Chunks: {
      // A snapshot taken under the lock. The shared_ptr keeps the release alive while the chunk is
      // read, even if it is replaced meanwhile.
      const auto rel = release();
      if (!rel) return {404, "no release published", "text/plain"};
      // Three outcomes: a read error (500), no chunk with that hash (404), or the chunk's bytes
      // (200).
      auto body = rel->chunk_body(hash);
      if (!body) return {500, body.error().chain(), "text/plain"};
      if (!*body) return {404, "unknown chunk", "text/plain"};
      return {200, std::move(**body), kOctets};
    }
    case Endpoint::Download: {
      std::lock_guard lock(mu_);
      if (!launcher_) return {404, "no launcher", "text/plain"};
      // The launcher bytes are copied into the reply while the lock is held.
      return {200, *launcher_->bytes, kOctets};
    }
    case Endpoint::Announce:  // POST only; see handle_announce
    case Endpoint::Other:
      break;
  }
  return {404, "not found", "text/plain"};
}

DistServer::Reply DistServer::manifest_reply(EnvelopeFault envelope) const {
  const auto rel = release();
  if (!rel) return {404, "no release published", "text/plain"};
  // Without an envelope fault, the envelope built at publish time is served unchanged. The fault
  // cases below re-sign the payload on every request.
  if (envelope == EnvelopeFault::None) return {200, rel->envelope, kJson};
  ManifestEnvelopeOptions opts;
  // The unsigned copy is included only when the release was published with one.
  if (rel->unsigned_copy) opts.copy_json = rel->payload;
  opts.webseed_max_mbps = rel->webseed_max_mbps;
  if (envelope == EnvelopeFault::BadSignature) opts.corrupt_signature = true;
  if (envelope == EnvelopeFault::SignSegment) opts.sign_over = SignOver::SegmentText;
  if (envelope == EnvelopeFault::OmitCopy) opts.copy_json.reset();
  // The unsigned copy gets a version ending in "-unsigned", so it disagrees with the signed
  // payload.
  if (envelope == EnvelopeFault::Diverge) {
    auto copy = rel->manifest();
    copy["version"] = rel->version + "-unsigned";
    opts.copy_json = manifest_payload(copy);
  }
  return {200, manifest_envelope(rel->payload, key_, opts), kJson};
}

DistServer::Reply DistServer::launcher_meta_reply(EnvelopeFault envelope) const {
  // The launcher is read under the lock, and the envelope is built after the lock is released.
  std::shared_ptr<const Launcher> l;
  {
    std::lock_guard lock(mu_);
    l = launcher_;
  }
  if (!l) return {404, "no launcher", "text/plain"};
  EnvelopeParts parts{"launcherMeta", std::nullopt, {}, key_.public_key_hex(), std::nullopt};
  if (l->spec.include_copy) parts.copy_json = l->payload;
  // SignSegment signs over the segment text instead of the payload bytes.
  parts.signed_token = make_signed_token(
      l->payload, key_, envelope == EnvelopeFault::SignSegment ? SignOver::SegmentText : SignOver::PayloadBytes);
  // The token is signed correctly first, and only then is its signature corrupted.
  if (envelope == EnvelopeFault::BadSignature) parts.signed_token = corrupt_token_signature(parts.signed_token);
  if (envelope == EnvelopeFault::OmitCopy) parts.copy_json.reset();
  if (envelope == EnvelopeFault::Diverge) {
    auto fields = l->fields;
    // The unsigned copy announces a size one byte larger than the signed one.
    ++fields.size;
    parts.copy_json = launcher_meta_payload(fields);
  }
  return {200, envelope_json(parts), kJson};
}

// Delivery faults choose how the body is sent. Chunked sends it with chunked encoding. Endless
// follows the body with filler until the hold time ends. Any other delivery, or a declared
// Content-Length, goes through a length provider that can cut the body short.
void DistServer::deliver(httplib::Response& res, Reply reply, const Fault& fault) {
  res.status = reply.status;
  if (fault.delivery == Delivery::Normal && !fault.content_length) {
    // The whole reply in one write after its head: served in 64 KiB pieces, each
    // piece is a wait for the socket and a send of its own.
    res.body = std::move(reply.body);  // set_content would copy it
    res.set_header("Content-Type", reply.type);
    return;
  }
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  if (fault.delivery == Delivery::Chunked) {
    res.set_chunked_content_provider(reply.type, [body](size_t offset, httplib::DataSink& sink) {
      // Once the offset passes the end, the chunked stream is closed normally.
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return sink.write(body->data() + offset, std::min(kPiece, body->size() - offset));
    });
    return;
  }
  if (fault.delivery == Delivery::Endless) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.hold_ms);
    // 64 KiB of spaces, sent over and over after the body.
    auto filler = std::make_shared<const std::string>(kPiece, ' ');
    res.set_chunked_content_provider(reply.type, [this, body, filler, until](size_t offset, httplib::DataSink& sink) {
      // Bounded by the hold time and the server's stop; a client that goes ends it too.
      if (wait_or_stop(0) || std::chrono::steady_clock::now() > until) return false;
      if (offset < body->size()) return sink.write(body->data() + offset, std::min(kPiece, body->size() - offset));
      return sink.write(filler->data(), filler->size());
    });
    return;
  }
  // The declared length is the fault's content_length, or otherwise the real size. The body sent
  // is never longer than the declared length, and a larger declared length leaves the client
  // waiting for bytes that never arrive.
  const std::uint64_t declared = fault.content_length.value_or(body->size());
  if (declared == 0) {
    // A declared length of 0 sends an empty body whatever the reply held.
    res.set_content(std::string(), reply.type);
    return;
  }
  std::uint64_t limit = std::min<std::uint64_t>(body->size(), declared);
  const bool cut = fault.delivery == Delivery::Truncate || fault.delivery == Delivery::Stall;
  // Truncate and Stall send half of what would otherwise go out. For example, a 1000-byte body
  // declared as 1000 sends 500 bytes, then ends the connection.
  if (cut) limit /= 2;
  const bool stall = fault.delivery == Delivery::Stall;
  const std::uint32_t hold = fault.hold_ms;
  res.set_content_provider(static_cast<size_t>(declared), reply.type,
                           [this, body, limit, stall, hold](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset < limit) {
                               // Each write is bounded by 64 KiB, the remaining limit and the
                               // length httplib asks for.
                               const auto n = std::min<std::uint64_t>({kPiece, limit - offset, length});
                               return sink.write(body->data() + offset, static_cast<size_t>(n));
                             }
                             // The declared length is not reached: hold (stall) and then drop the connection.
                             if (stall) wait_or_stop(hold);
                             return false;
                           });
}

std::shared_ptr<const PublishedRelease> DistServer::release() const {
  std::lock_guard lock(mu_);
  // The caller receives its own shared_ptr copy, which stays valid after the release is replaced.
  return release_;
}

void DistServer::set_release(std::shared_ptr<const PublishedRelease> release) {
  std::lock_guard lock(mu_);
  release_ = std::move(release);
}

Status DistServer::publish(const std::filesystem::path& dir, const PublishOptions& options) {
  auto rel = publish_release(dir, options, key_);
  // On failure the previous release keeps being served.
  if (!rel) return fail("Publishing " + dir.string() + " failed", rel.error());
  set_release(std::make_shared<const PublishedRelease>(std::move(*rel)));
  return {};
}

Status DistServer::set_launcher(const std::optional<LauncherSpec>& spec) {
  std::shared_ptr<Launcher> l;
  // Without a spec, l stays null, so the metadata and the download both answer 404 from now on.
  if (spec) {
    auto bytes = read_file(spec->file);
    if (!bytes) return fail("Cannot read launcher file", bytes.error());
    l = std::make_shared<Launcher>();
    l->spec = *spec;
    l->fields.launcher_version = spec->version;
    l->fields.size = bytes->size();
    // Size and hash come from the bytes read here, so later changes to the file are not seen.
    l->fields.sha256 = to_hex(sha256(*bytes));
    l->fields.download_path = spec->download_path;
    l->payload = launcher_meta_payload(l->fields);
    l->bytes = std::make_shared<const std::string>(std::move(*bytes));
  }
  std::lock_guard lock(mu_);
  // The swap happens under the lock. Replies already holding the old launcher finish with it.
  launcher_ = std::move(l);
  return {};
}

void DistServer::merge_health(const nlohmann::json& fields) {
  std::lock_guard lock(mu_);
  if (fields.is_null()) {
    // ordered_json keeps this key order in every health reply.
    health_ = nlohmann::ordered_json{{"status", "ok"},
                                     {"onlinePlayers", 0},
                                     {"activeRooms", 0},
                                     {"activeSeeders", 0},
                                     {"publicKeyHex", key_.public_key_hex()},
                                     {"relayHost", ""},
                                     {"relayUdpPort", 0},
                                     {"minClientVersion", ""},
                                     {"latestClientVersion", ""},
                                     {"webseedMaxMbps", 50.0}};
    return;
  }
  // Each key adds or replaces its field, and a null value removes the field.
  for (const auto& [k, v] : fields.items()) {
    if (v.is_null())
      health_.erase(k);
    else
      health_[k] = v;
  }
}

nlohmann::json DistServer::state() const {
  using nlohmann::json;
  json s;
  // port_ is atomic and key_ is const, so both are read before the lock is taken.
  s["port"] = port_.load();
  s["publicKeyHex"] = key_.public_key_hex();
  std::lock_guard lock(mu_);
  auto& counters = s["counters"] = json::object();
  // Every endpoint appears, with 0 when it was never requested, so the counters object always has
  // the same keys.
  for (const auto e : kAllEndpoints) {
    const auto it = counters_.find(e);
    counters[std::string(endpoint_name(e))] = it == counters_.end() ? 0 : it->second;
  }
  s["chunkRequests"] = chunk_counters_;
  s["chunkBytesServed"] = chunk_bytes_;
  s["release"] = nullptr;
  if (release_) {
    json hashes = json::array();
    // Only the chunk hashes are listed, not the chunk data.
    for (const auto& [hash, c] : release_->chunks) hashes.push_back(hash);
    s["release"] = {{"version", release_->version},
                    {"files", release_->file_count},
                    {"chunks", release_->chunks.size()},
                    {"totalBytes", release_->total_bytes},
                    {"totalZstdBytes", release_->total_zstd_bytes},
                    {"chunkHashes", std::move(hashes)}};
  }
  s["launcher"] = nullptr;
  if (launcher_) {
    s["launcher"] = {{"version", launcher_->fields.launcher_version},
                     {"size", launcher_->fields.size},
                     {"sha256", launcher_->fields.sha256},
                     {"downloadPath", launcher_->fields.download_path}};
  }
  s["health"] = health_;
  // Faults and swarm state are dumped while mu_ is held.
  s["faults"] = faults_.to_json();
  s["swarm"] = tracker_.to_json();
  return s;
}

}  // namespace orv::test
