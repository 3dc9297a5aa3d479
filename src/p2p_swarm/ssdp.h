// The SSDP probe: one search for an Internet gateway device, sent when a swarm starts.
//
// Fire-and-forget: the request goes once to the SSDP multicast group
// 239.255.255.250:1900 and nothing is read back; no port mapping is asked for. The
// target is fixed here on purpose: this code never sends anywhere else.
//
// `ssdp_search_text` is pure. `ssdp_probe` is a coroutine for the runtime (spawned once
// per swarm); it never fails and never reports anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace orv {

inline constexpr std::string_view kSsdpMulticastAddress = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
// Time allowed for the one send.
inline constexpr std::chrono::milliseconds kSsdpSendLimit{250};

// The M-SEARCH request naming `tcp_port` in its user-agent line: six lines and an empty
// one, each ended by CR LF.
[[nodiscard]] std::string ssdp_search_text(std::uint16_t tcp_port);

// Binds a UDP socket on 0.0.0.0 port 0, sends `ssdp_search_text(tcp_port)` once to the
// SSDP multicast group within kSsdpSendLimit, and closes the socket. Every failure (bind,
// send, time limit) ends it silently.
[[nodiscard]] asio::awaitable<void> ssdp_probe(std::uint16_t tcp_port);

}  // namespace orv
