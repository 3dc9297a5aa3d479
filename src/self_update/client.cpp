/*
 * Builds the HTTP client for the launcher's self-update requests, with a fixed user agent, connect
 * and whole-request time limits, and a proxy choice that depends on whether the server URL points
 * at the local machine.
 */
#include "self_update/client.h"

#include <array>
#include <chrono>

#include "core/constants.h"
#include "core/encoding.h"

namespace orv {

std::string self_update_user_agent() {
  return std::string("HalvornLauncher/") + kLauncherVersion + " (Orvane-SelfUpdater)";
}

bool is_loopback_server_url(std::string_view server_url) {
  // A plain substring test on purpose: it also covers hosts such as 127.0.0.10.
  const std::string lower = ascii_lower(server_url);
  constexpr std::array<std::string_view, 3> kLoopback{"://127.0.0.1", "://localhost", "://[::1]"};
  for (std::string_view marker : kLoopback) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

Result<net::Client> build_self_update_client(const asio::any_io_executor& ex, std::string_view server_url) {
  net::ClientOptions options;
  options.user_agent = self_update_user_agent();
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = std::chrono::seconds(90);
  options.stall_timeout = std::chrono::milliseconds(0);  // the 90 s total limit governs
  options.tcp_nodelay = true;
  // A loopback server is always reached directly; any other server goes through whatever proxy the
  // environment names.
  options.proxy = is_loopback_server_url(server_url) ? net::ProxyMode::None : net::ProxyMode::FromEnvironment;
  auto client = net::Client::build(ex, std::move(options));
  if (!client) return fail("Failed building HTTP client for Launcher self-updater", std::move(client).error());
  return client;
}

}  // namespace orv
