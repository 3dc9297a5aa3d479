/*
 * Fetches the server's health reply over HTTP, parses it, and turns it into the relay address and
 * pinned key a sync uses. read_server_health binds each JSON key to a field and lets the shared
 * record reader fill them. health_probe fetches and parses. probe_health_within_limit wraps it and
 * turns every error or timeout into no reply. apply_health then writes the reply's counters into
 * the status record.
 */
#include "downloader/health.h"

#include <array>

#include "net/time_limit.h"

namespace orv {

Result<ServerHealthInfo> read_server_health(JsonReader& reader) {
  ServerHealthInfo info;
  const std::array fields{
      json_field("status", false, info.status),
      json_field("onlinePlayers", false, info.online_players),
      json_field("activeRooms", false, info.active_rooms),
      json_field("activeSeeders", false, info.active_seeders),
      json_field("publicKeyHex", false, info.public_key_hex),
      json_field("relayHost", false, info.relay_host),
      json_field("relayUdpPort", false, info.relay_udp_port),
      json_field("minClientVersion", false, info.min_client_version),
      json_field("latestClientVersion", false, info.latest_client_version),
      json_field("webseedMaxMbps", false, info.webseed_max_mbps),
  };
  // The two names are the reader's expected-type texts in its errors; keep "10 elements" in step
  // with the fields array.
  if (auto s = read_record(reader, "struct ServerHealthInfo", "struct ServerHealthInfo with 10 elements", fields); !s) {
    return fail(s.error());
  }
  return info;
}

Result<ServerHealthInfo> parse_server_health(std::string_view text) {
  return read_json_text<ServerHealthInfo>(text, read_server_health);
}

asio::awaitable<Result<ServerHealthInfo>> health_probe(net::Client client, std::string server_url) {
  const std::string url = net::trim_trailing_slashes(server_url) + "/api/v1/health";
  Result<net::Response> response = co_await client.get(url);
  if (!response) co_return fail(response.error());
  if (!response->is_success()) co_return fail("Health check returned HTTP " + response->status_text());
  Result<std::string> body = co_await response->text(net::kSmallReplyLimit);
  if (!body) co_return fail(body.error());
  co_return parse_server_health(*body);
}

asio::awaitable<std::optional<ServerHealthInfo>> probe_health_within_limit(net::Client client, std::string server_url) {
  std::optional<Result<ServerHealthInfo>> outcome =
      co_await net::with_timeout(kHealthProbeLimit, health_probe(std::move(client), std::move(server_url)));
  // An empty outcome means the limit passed first; an empty inner result means the probe failed.
  // Both collapse to no reply.
  if (!outcome || !*outcome) co_return std::nullopt;
  co_return std::move(**outcome);
}

HealthDecision apply_health(const std::optional<ServerHealthInfo>& reply, const SyncOptions& options,
                            UiSharedState& state) {
  HealthDecision decision{options.udp_addr, std::nullopt};
  if (reply) {
    state.server_online.store(1);
    state.operators.store(reply->online_players);
    state.seeders.store(reply->active_seeders);
    // A host "h" with port 9000 gives "h:9000"; an explicit UDP address always wins over the
    // server's relay.
    if (!options.udp_addr_explicit && !reply->relay_host.empty() && reply->relay_udp_port != 0) {
      decision.relay_addr = reply->relay_host + ":" + std::to_string(reply->relay_udp_port);
    }
  }
  // A pinned key from the options overrides whatever key the server reports.
  if (options.pinned_pubkey_hex) {
    decision.pinned_key = options.pinned_pubkey_hex;
  } else if (reply && !reply->public_key_hex.empty()) {
    decision.pinned_key = reply->public_key_hex;
  }
  return decision;
}

}  // namespace orv
