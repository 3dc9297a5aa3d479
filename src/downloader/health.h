// The server health probe that starts every sync.
//
// `health_probe` GETs "{server}/api/v1/health" and reads the reply as one
// `ServerHealthInfo`. The pipeline runs it through `probe_health_within_limit`
// (1.8 s for everything: connection, request, head, body and JSON); any failure or
// the time limit means "no health data" and the sync goes on. `apply_health` then
// copies the reply's counters into the status record and decides the relay address
// and the pinned key for the manifest check.
//
// `parse_server_health` is pure. The probe functions are coroutines run in the sync
// task; they hold no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json_reader.h"
#include "downloader/sync_options.h"
#include "net/http_client.h"
#include "sync_state/status.h"

namespace orv {

// The health endpoint's reply; every field optional (defaults below).
struct ServerHealthInfo {
  std::string status;                 // "status" (not used)
  std::uint32_t online_players = 0;   // "onlinePlayers"
  std::uint32_t active_rooms = 0;     // "activeRooms" (not used)
  std::uint32_t active_seeders = 0;   // "activeSeeders"
  std::string public_key_hex;         // "publicKeyHex"
  std::string relay_host;             // "relayHost"
  std::uint16_t relay_udp_port = 0;   // "relayUdpPort"
  std::string min_client_version;     // "minClientVersion" (not used)
  std::string latest_client_version;  // "latestClientVersion" (not used)
  double webseed_max_mbps = 0.0;      // "webseedMaxMbps" (not used)
  bool operator==(const ServerHealthInfo&) const = default;
};

// Time allowed for the whole probe.
inline constexpr std::chrono::milliseconds kHealthProbeLimit{1800};

// One `ServerHealthInfo` at the reader's position, as an object or an array of at most
// ten values in declaration order. Errors: the JSON reader's ("duplicate field `{}`",
// "invalid type: ..., expected struct ServerHealthInfo", out-of-range numbers, ...).
[[nodiscard]] Result<ServerHealthInfo> read_server_health(JsonReader& reader);
// The whole `text` as one `ServerHealthInfo`; only white space may follow.
[[nodiscard]] Result<ServerHealthInfo> parse_server_health(std::string_view text);

// GET "{server_url without trailing '/'}/api/v1/health" and read the reply. Errors:
// the client's error; "Health check returned HTTP {}" (status and reason phrase) for a
// status outside 2xx; the body's read or JSON error.
[[nodiscard]] asio::awaitable<Result<ServerHealthInfo>> health_probe(net::Client client, std::string server_url);

// `health_probe` under kHealthProbeLimit: the reply, or none on any failure or when the
// limit passed first (the error is dropped).
[[nodiscard]] asio::awaitable<std::optional<ServerHealthInfo>> probe_health_within_limit(net::Client client,
                                                                                         std::string server_url);

// What the health stage hands on inside the sync.
struct HealthDecision {
  std::string relay_addr;                 // for the swarm start
  std::optional<std::string> pinned_key;  // for the manifest check
  bool operator==(const HealthDecision&) const = default;
};

// With a reply: `server_online` = 1, `operators` = onlinePlayers, `seeders` =
// activeSeeders, and the relay address becomes "{relayHost}:{relayUdpPort}" unless the
// UDP address was explicit or the reply names no host or port 0. Without a reply
// nothing is written and the relay address is `udp_addr`. The pinned key is the
// option's (even when blank), else a non-empty key of the reply, else none.
[[nodiscard]] HealthDecision apply_health(const std::optional<ServerHealthInfo>& reply, const SyncOptions& options,
                                          UiSharedState& state);

}  // namespace orv
