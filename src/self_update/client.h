// The HTTP client both self-update requests go through.
#pragma once

#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/error.h"
#include "net/http_client.h"

namespace orv {

// "HalvornLauncher/{version} (Orvane-SelfUpdater)".
[[nodiscard]] std::string self_update_user_agent();

// Whether `server_url` names the local machine ("://127.0.0.1", "://localhost" or
// "://[::1]" anywhere in its ASCII-lower-cased text): such a server is reached without
// any proxy.
[[nodiscard]] bool is_loopback_server_url(std::string_view server_url);

// A client on `ex` with the self-update user agent, a 5 s connect limit, a 90 s limit
// per request that covers the whole body, TCP no-delay, and no proxy for a loopback
// server (the system's proxy settings otherwise). Error: "Failed building HTTP client
// for Launcher self-updater" (cause: the client's error).
[[nodiscard]] Result<net::Client> build_self_update_client(const asio::any_io_executor& ex,
                                                           std::string_view server_url);

}  // namespace orv
